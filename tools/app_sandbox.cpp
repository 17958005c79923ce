// app-sandbox: runs a program under the system-call filter that an Android app process lives
// under, so that a call outside the app allowlist kills it with SIGSYS here as it would on a
// phone. The allowlist is a file of "name number" lines for this machine's architecture
// (# starts a comment); --without NAME removes one call, for older releases' lists.
//
//   app-sandbox --allow FILE [--without NAME]... -- PROGRAM [ARG]...
//
// The filter is installed in this process and then PROGRAM replaces it, so PROGRAM keeps this
// process's parent, descriptors and environment. Exit status 125 means the sandbox could not
// be set up; otherwise it is PROGRAM's own.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int SETUP_FAILED = 125;

struct allowedCall {
  std::string name;
  int number;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "app-sandbox: %s\n", what.c_str());
  std::exit(SETUP_FAILED);
}

std::vector<allowedCall> readAllowlist(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path + ": " + std::strerror(errno));
  std::vector<allowedCall> calls;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    lineNo++;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    allowedCall c;
    if (!(fields >> c.name)) continue;
    std::string extra;
    if (!(fields >> c.number) || c.number < 0 || (fields >> extra)) {
      fail(path + ":" + std::to_string(lineNo) + ": expected a name and a number");
    }
    calls.push_back(c);
  }
  if (calls.empty()) fail(path + ": no system calls listed");
  return calls;
}

// A list written for another architecture would allow the wrong calls by number: where the
// seccomp library knows a name, it must have the number the list gives.
void checkNumbers(const std::vector<allowedCall>& calls, const std::string& path) {
  for (const auto& c : calls) {
    int known = seccomp_syscall_resolve_name(c.name.c_str());
    if (known >= 0 && known != c.number) {
      fail(path + ": " + c.name + " is " + std::to_string(c.number) + " in the list but " +
           std::to_string(known) + " on this architecture");
    }
  }
}

void installFilter(const std::vector<allowedCall>& calls, const std::set<std::string>& without) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  if (!ctx) fail("seccomp_init failed");
  for (const auto& c : calls) {
    if (without.count(c.name)) continue;
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, c.number, 0); rc != 0) {
      fail("allowing " + c.name + ": " + std::strerror(-rc));
    }
  }
  // Filters need no_new_privs unless the caller is privileged; an app always has it set.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1); rc != 0) {
    fail(std::string("no_new_privs: ") + std::strerror(-rc));
  }
  if (int rc = seccomp_load(ctx); rc != 0) fail(std::string("seccomp_load: ") + std::strerror(-rc));
  seccomp_release(ctx);
}

void usage() {
  std::fprintf(stderr, "usage: app-sandbox --allow FILE [--without NAME]... -- PROGRAM [ARG]...\n");
  std::exit(SETUP_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
  std::string allowPath;
  std::set<std::string> without;
  int i = 1;
  for (; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--") {
      i++;
      break;
    }
    if ((arg == "--allow" || arg == "--without") && i + 1 < argc) {
      if (arg == "--allow") {
        allowPath = argv[++i];
      } else {
        without.insert(argv[++i]);
      }
      continue;
    }
    usage();
  }
  if (allowPath.empty() || i >= argc) usage();
  auto calls = readAllowlist(allowPath);
  for (const auto& name : without) {
    bool listed = false;
    for (const auto& c : calls) listed = listed || c.name == name;
    if (!listed) fail("--without " + name + ": not in " + allowPath);
  }
  checkNumbers(calls, allowPath);
  installFilter(calls, without);
  execv(argv[i], argv + i);
  // execve itself is on every list, so this is an ordinary failure to start the program.
  fail(std::string("cannot run ") + argv[i] + ": " + std::strerror(errno));
}
