// Runs the client test helper (or another program) as a child process with its standard output
// and standard error on pipes of their own, and reads them with deadlines, so a test never hangs
// on a misbehaving child.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace testhelper {

using std::chrono::milliseconds;

// The helper program built beside the test programs.
inline std::string helperPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "orvane_client_helper";
}

// A child with its standard output and standard error kept apart, in this process's own
// environment. out() and err() hold what the last read saw.
class Child {
 public:
  // Starts the helper with `args`.
  explicit Child(const std::vector<std::string>& args) : Child(helperPath(), args) {}
  // Starts the program at `path` with `args`, in the working directory `cwd` when not empty.
  Child(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = "")
      : p_(path, args, options(cwd)), pid_(p_.Pid()) {}

  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads both pipes until `needle` shows in the chosen one, both reach end of stream, or the
  // timeout passes. Returns whether the needle was seen.
  // With `line`, the whole line around the needle's first byte goes there.
  bool ReadUntil(bool fromErr, std::string_view needle, milliseconds timeout,
                 std::string* line = nullptr) {
    const bool seen = p_.WaitForText(fromErr, needle, timeout, line);
    outText_ = p_.Text();
    errText_ = p_.ErrText();
    return seen;
  }
  // Reads both pipes to their end (or the timeout).
  void ReadAll(milliseconds timeout) { ReadUntil(false, "", timeout); }

  // Waits for the child to end; its wait status, or -1 after the timeout.
  int Wait(milliseconds timeout) { return p_.Reap(timeout) ? p_.WaitStatus() : -1; }

  // Waits for any child of this process (or one adopted as its subreaper).
  static int waitPid(pid_t pid, milliseconds timeout, bool* reaped = nullptr) {
    return testsupport::waitPid(pid, timeout, reaped);
  }

 private:
  static testsupport::spawnOptions options(const std::string& cwd) {
    testsupport::spawnOptions o;
    o.inheritEnv = true;
    o.cwd = cwd;
    o.separateStderr = true;
    return o;
  }

  testsupport::process p_;
  pid_t pid_;  // kept after the exit, for signals the test sends to it on purpose
  std::string outText_, errText_;
};

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace testhelper
