// The orvane program as a process: options, environment, JSON file, log lines, exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

struct Outcome {
  int status = -1;       // exit status, or -1 when the test stopped it
  std::string output;    // standard error and standard output, interleaved
  // The text after "label " on the first line holding the label, or "<missing>".
  std::string value(const std::string& label) const {
    // Takes the first match anywhere in the output, not only at the start of a line, because log
    // lines carry a prefix.
    size_t at = output.find(label + " ");
    if (at == std::string::npos) {
      // A label directly followed by the line's end has an empty value, which differs from
      // "<missing>".
      at = output.find(label + "\n");
      if (at == std::string::npos) return "<missing>";
      return "";
    }
    // Skips the label and one space: in "conn: 4" the label has 5 characters, so the value starts
    // 6 after it.
    size_t start = at + label.size() + 1;
    // Without a final newline, find returns npos; the length is then larger than what is left, and
    // substr stops at the end of the output.
    return output.substr(start, output.find('\n', start) - start);
  }
  // Returns the whole line around the first match, with the log prefix that value() leaves out.
  std::string line(const std::string& label) const {
    size_t at = output.find(label);
    if (at == std::string::npos) return "<missing>";
    size_t start = output.rfind('\n', at);
    // No newline before the match means it is on the first line, which starts at 0.
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, output.find('\n', at) - start);
  }
};

// Runs orvane with args and extra environment entries ("NAME=value"; "-NAME" removes one).
// A program that keeps running is stopped once `until` has appeared (or after a few seconds).
Outcome runOrvane(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& until = "vpn:") {
  testsupport::spawnOptions opts;
  opts.inheritEnv = true;
  // The child inherits this process's environment, so host settings or a key present there would
  // change the values the tests expect.
  for (const char* v : {"LM_REMOTE_HOST", "LM_REMOTE_PORT", "LM_LOCAL_HOST", "LM_LOCAL_PORT",
                        "LM_PLUGIN_OPTIONS", "ORVANE_KEY"})
    opts.env.push_back(std::string("-") + v);
  // A test's own entries follow the removals, so it can set a variable that was just taken out.
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  testsupport::process p(ORVANE_BIN, args, opts);
  // A whole line holding `until`, or the end of the output.
  if (until.empty()) {
    // For runs expected to end by themselves: waits for the end of the output, not for a certain
    // text.
    p.WaitForText(false, "", std::chrono::seconds(5));
  } else {
    p.WaitFor(until, std::chrono::seconds(5));
  }
  p.Stop(SIGTERM);
  p.WaitForText(false, "", std::chrono::hours(1));  // the rest of the output, to its end
  Outcome r;
  r.output = p.Text();
  // Death by the SIGTERM above gives -1, so -1 means the program was still running when it was
  // stopped, and any other value is its own exit status.
  r.status = WIFEXITED(p.WaitStatus()) ? WEXITSTATUS(p.WaitStatus()) : -1;
  return r;
}

std::string tempFile(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

// Port 0 lets the system choose a free port, so runs do not clash with each other or with other
// programs.
const std::vector<std::string> LOCAL = {"-l", "127.0.0.1:0"};

std::vector<std::string> with(std::vector<std::string> a) {
  // The listening address goes in front, so the caller's options follow it on the command line.
  a.insert(a.begin(), LOCAL.begin(), LOCAL.end());
  return a;
}

TEST(Startup, ParameterLinesInOrderWithDefaults) {
  Outcome r = runOrvane(LOCAL);
  EXPECT_EQ(r.status, -1) << r.output;  // still serving when stopped
  const char* labels[] = {"version:", "listening on:", "encryption:", "nodelay parameters:",
                          "remote address:", "sndwnd:", "compression:", "mtu:", "datashard:",
                          "acknodelay:", "thinrepair:", "dscp:", "sockbuf:", "keepalive:", "conn:",
                          "autoexpire:",
                          "scavengettl:", "snmplog:", "snmpperiod:", "vpn:"};
  size_t last = 0;
  for (const char* l : labels) {
    // Each search starts at the previous label's position, so a label printed too early is not
    // found and the test fails.
    size_t at = r.output.find(std::string(l) + " ", last);
    ASSERT_NE(at, std::string::npos) << l << "\n" << r.output;
    last = at;
  }
  EXPECT_EQ(r.value("version:"), "SELFBUILD");
  EXPECT_NE(r.value("listening on:").find("127.0.0.1:"), std::string::npos);
  // The line must show the port actually bound, not the 0 that was asked for.
  EXPECT_NE(r.value("listening on:"), "127.0.0.1:0");
  EXPECT_EQ(r.value("encryption:"), "aes");
  EXPECT_EQ(r.value("nodelay parameters:"), "0 30 2 1");
  EXPECT_EQ(r.value("remote address:"), "vps:29900");
  // Two parameters share this line, and value() returns everything after the first label, second
  // label included.
  EXPECT_EQ(r.value("sndwnd:"), "128 rcvwnd: 512");
  EXPECT_EQ(r.value("compression:"), "true");
  EXPECT_EQ(r.value("datashard:"), "10 parityshard: 3");
  EXPECT_EQ(r.value("thinrepair:"), "4");
  EXPECT_EQ(r.value("sockbuf:"), "4194304");
  EXPECT_EQ(r.value("vpn:"), "false");
  // The self-built version carries the source location on every line.
  EXPECT_NE(r.line("version:").find(".cpp:"), std::string::npos) << r.line("version:");
  // The output must not show this passphrase, the same text that the packet key test derives a key
  // from.
  EXPECT_EQ(r.output.find("it's a secrect"), std::string::npos);
}

TEST(Startup, HelpVersionAndUsageErrorsExitZero) {
  // An empty `until` is passed because these runs end by themselves.
  Outcome help = runOrvane({"-h"}, {}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("-remoteaddr"), std::string::npos);
  Outcome version = runOrvane({"--version"}, {}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.output.find("SELFBUILD"), std::string::npos);
  Outcome bad = runOrvane({"-nosuchflag"}, {}, "");
  // Even an unknown option exits with 0, unlike the fatal errors below, which give 255.
  EXPECT_EQ(bad.status, 0);
  // The run stops at the option error, before the first parameter line.
  EXPECT_EQ(bad.output.find("version:"), std::string::npos);
}

TEST(Startup, FatalErrorsExit255) {
  // Each case pairs its arguments with a piece of the expected message, so a run that fails for
  // another reason does not pass. The two -conn values, 0 and 65536, must both be refused.
  struct {
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {with({"-c", "/nonexistent/orvane.json"}), "no such file"},
      {with({"-c", tempFile("bad_type.json", R"({"conn": "four"})")}), "conn"},
      {with({"-c", tempFile("bad_json.json", "{nope")}), "json"},
      {with({"-log", "/nonexistent/dir/orvane.log"}), "no such file"},
      {{"-l", "no-port-here"}, "missing port"},
      {{"-l", "256.256.256.256:1"}, "lookup"},
      {with({"-conn", "0"}), "conn:"},
      {with({"-conn", "65536"}), "conn:"},
      {with({"-snmplog", "x.log", "-snmpperiod", "-1"}), "snmpperiod:"},
  };
  for (auto& c : cases) {
    Outcome r = runOrvane(c.args, {}, "");
    EXPECT_EQ(r.status, 255) << c.args.back() << "\n" << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
    // The error has to come before the listener is announced, so a bad setup never looks started.
    EXPECT_EQ(r.output.find("listening on:"), std::string::npos) << r.output;
  }
}

TEST(Startup, ListenerInUseIsFatal) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the system picks a free port, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A bound socket alone might still let another one bind with address reuse; a listening one
  // keeps the port taken.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is in network byte order and needs ntohs. The socket is closed only after this run,
  // so the port stays taken throughout.
  Outcome r = runOrvane({"-l", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, {}, "");
  ::close(fd);
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("address already in use"), std::string::npos) << r.output;
}

TEST(Startup, PrecedenceCommandLineJsonHostProfile) {
  std::string json = tempFile("prec.json", R"({"conn": 4, "mtu": 1200, "mode": "manual",
                                             "nodelay": 1, "interval": 15})");
  // JSON overrides the command line; absent keys leave the command line's values.
  Outcome r = runOrvane(with({"-conn", "2", "-mtu", "1000", "-sndwnd", "64", "-c", json}));
  // The command line says 2 and the JSON file 4: the file wins.
  EXPECT_EQ(r.value("conn:"), "4");
  EXPECT_EQ(r.value("mtu:"), "1200");
  // The JSON file has no sndwnd, so the 64 from the command line stays.
  EXPECT_EQ(r.value("sndwnd:"), "64 rcvwnd: 512");
  // The first two numbers are the file's nodelay and interval; the other two are given nowhere and
  // show 0.
  EXPECT_EQ(r.value("nodelay parameters:"), "1 15 0 0");  // manual: the given values

  // The host overrides JSON; the profile overrides the tuning values.
  Outcome h = runOrvane({"-c", json},
                    {"LM_REMOTE_HOST=2001:db8::1", "LM_REMOTE_PORT=443", "LM_LOCAL_HOST=127.0.0.1",
                     "LM_LOCAL_PORT=", "LM_PLUGIN_OPTIONS=mode=fast2;nocomp;crypt=none;conn=6"});
  // A host that is an IPv6 address gets brackets, so its colons stay apart from the one before the
  // port.
  EXPECT_EQ(h.value("remote address:"), "[2001:db8::1]:443");
  // The plugin options' 6 beats the 4 in the JSON file.
  EXPECT_EQ(h.value("conn:"), "6");
  // nocomp stands without a value and still switches compression off.
  EXPECT_EQ(h.value("compression:"), "false");
  EXPECT_EQ(h.value("encryption:"), "none");
  // mode=fast2 replaces the file's manual mode, so its interval of 15 gives way to the profile's
  // 20.
  EXPECT_EQ(h.value("nodelay parameters:"), "1 20 2 1");
  EXPECT_NE(h.value("listening on:").find("127.0.0.1:"), std::string::npos) << h.output;

  // nodelay given with mode fast still runs the fast profile.
  Outcome f = runOrvane(with({"-nodelay", "1", "-interval", "5"}));
  // The given 1 and 5 are dropped in favour of the profile's 0 and 30.
  EXPECT_EQ(f.value("nodelay parameters:"), "0 30 2 1");
}

TEST(Startup, BrokenPluginOptionsApplyNothingFromTheHost) {
  // A backslash with nothing after it, an empty entry at the front and an empty entry in the
  // middle each break the whole string.
  for (const char* opts : {"conn=5;key=abc\\", ";conn=5", "conn=5;;mode=fast2"}) {
    Outcome r = runOrvane(with({}), {"LM_REMOTE_HOST=192.0.2.1", "LM_REMOTE_PORT=443",
                                 "LM_LOCAL_HOST=127.0.0.1", "LM_LOCAL_PORT=1",
                                 std::string("LM_PLUGIN_OPTIONS=") + opts});
    // The remote host and port come from variables that are fine in themselves, yet they are
    // dropped too: the host's settings apply as a whole or not at all.
    EXPECT_EQ(r.value("remote address:"), "vps:29900") << opts;
    // conn=5 is readable in each string, but it must not be applied, even where it comes before
    // the broken part.
    EXPECT_EQ(r.value("conn:"), "1") << opts;
  }
  Outcome first = runOrvane(with({}), {"LM_REMOTE_HOST=h", "LM_REMOTE_PORT=1", "LM_LOCAL_HOST=127.0.0.1",
                                   "LM_LOCAL_PORT=0", "LM_PLUGIN_OPTIONS=mode=fast;mode=normal;V=yes;conn=x;fast-open"});
  // This string is well formed, so its entries are read one by one. Of the two mode entries the
  // first counts, giving the fast profile.
  EXPECT_EQ(first.value("nodelay parameters:"), "0 30 2 1");
  EXPECT_EQ(first.value("vpn:"), "false");
  // "x" is not a number, so the entry is passed over and conn stays 1.
  EXPECT_EQ(first.value("conn:"), "1");
}

TEST(Startup, UnknownCryptBecomesAesAndLogFileAppends) {
  std::string log = testing::TempDir() + "/orvane_startup.log";
  // A file left by an earlier run would hold old lines, so the test starts from a fresh one.
  std::remove(log.c_str());
  { std::ofstream(log) << "earlier line\n"; }
  Outcome r = runOrvane(with({"-crypt", "AES", "-log", log}));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old line must still be at the very start: opening the log appends and does not truncate.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("version: SELFBUILD"), std::string::npos) << text;
  // After the system-log writer is installed, the parameter lines go there, not to the file.
  EXPECT_NE(r.output.find("encryption: aes"), std::string::npos) << r.output;
  std::remove(log.c_str());
}

}  // namespace
