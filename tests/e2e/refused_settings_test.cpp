// Settings that cannot work end start-up in both programs: status 255, one line naming the
// option and its value, and nothing opened. Whatever the source of the value (command line,
// JSON file, plugin options), the values a program runs with are ones that work.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

enum : unsigned { CLIENT = 1, SERVER = 2, BOTH = 3 };

struct refusal {
  unsigned programs;
  std::vector<std::string> args;
  std::string line;  // what the refusal line says, from the option's name on
};

const refusal REFUSALS[] = {
    {CLIENT, {"-conn", "-1"}, "conn: -1 is out of range: it takes 1 to 1024"},
    {CLIENT, {"-conn", "0"}, "conn: 0 is out of range"},
    {CLIENT, {"-conn", "100000"}, "conn: 100000 is out of range"},
    {BOTH, {"-mtu", "10"}, "mtu: 10 is out of range: it takes 70 to 1500"},
    {BOTH, {"-mtu", "100000"}, "mtu: 100000 is out of range"},
    {BOTH, {"-mtu", "75"}, "mtu: 75 is out of range: it takes 78 to 1500 with FEC"},
    {BOTH, {"-sndwnd", "0"}, "sndwnd: 0 is out of range: it takes 1 to 65535"},
    {BOTH, {"-rcvwnd", "0"}, "rcvwnd: 0 is out of range"},
    {BOTH, {"-rcvwnd", "70000"}, "rcvwnd: 70000 is out of range"},
    {CLIENT, {"-autoexpire", "-5"}, "autoexpire: -5 is out of range: it takes 0 or more"},
    {CLIENT, {"-scavengettl", "-2"}, "scavengettl: -2 is out of range"},
    {SERVER, {"-framewait", "-1"}, "framewait: -1 is out of range"},
    {SERVER, {"-maxsessions", "-1"}, "maxsessions: -1 is out of range"},
    {BOTH, {"-keepalive", "31"}, "keepalive: 31 is out of range: it takes 1 to 30"},
    {BOTH, {"-keepalive", "0"}, "keepalive: 0 is out of range"},
    {BOTH, {"-dscp", "64"}, "dscp: 64 is out of range"},
    {BOTH, {"-ds", "200", "-ps", "100"}, "parityshard: 100 is out of range"},
    {BOTH, {"-mode", "manual", "-interval", "0"}, "interval: 0 is out of range"},
    {BOTH, {"-sockbuf", "0"}, "sockbuf: 0 is out of range"},
    {CLIENT, {"-r", "vps"}, "remoteaddr: vps: missing port in address"},
    {CLIENT, {"-r", "127.0.0.1:"}, "remoteaddr: 127.0.0.1:: missing port in address"},
    {CLIENT, {"-l", "127.0.0.1"}, "localaddr: 127.0.0.1: missing port in address"},
    {SERVER, {"-l", "127.0.0.1"}, "listen: 127.0.0.1: missing port in address"},
    {SERVER, {"-t", "127.0.0.1"}, "target: 127.0.0.1: missing port in address"},
};

// The program's status and output when it exits within a few seconds; -1 when it kept
// running (and was killed).
std::pair<int, std::string> run(const std::string& bin, const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}) {
  process p(bin, args, 0, env);
  const int status = p.Reap(5s) ? p.Status() : -1;
  if (status == -1) p.Stop(SIGKILL);
  p.WaitForText(false, "", 5s);  // the rest of the output, to its end
  return {status, p.Log()};
}

std::vector<std::string> withBase(bool client, const std::vector<std::string>& args) {
  std::vector<std::string> all =
      client ? std::vector<std::string>{"-l", "127.0.0.1:0", "-r", "127.0.0.1:9"}
             : std::vector<std::string>{"-listen", "127.0.0.1:0", "-target", "127.0.0.1:9"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(RefusedSettings, EachWrongValueEndsStartUpWithALineNamingIt) {
  for (const refusal& r : REFUSALS) {
    for (unsigned prog : {CLIENT, SERVER}) {
      if (!(r.programs & prog)) continue;
      const bool client = prog == CLIENT;
      SCOPED_TRACE((client ? "orvane " : "orvane-server ") + r.args[0] + " " + r.args.back());
      auto [status, log] = run(client ? ORVANE_BIN : ORVANE_SERVER_BIN, withBase(client, r.args));
      EXPECT_EQ(status, 255) << log;
      EXPECT_NE(log.find(r.line), std::string::npos) << log;
      EXPECT_EQ(log.find("listening on:"), std::string::npos) << log;
    }
  }
}

// The same checks hold for values from the JSON file and the host's plugin options.
TEST(RefusedSettings, ValuesFromTheJsonFileAndThePluginOptionsToo) {
  const std::string json = testing::TempDir() + "/refused_" + std::to_string(::getpid()) + ".json";
  std::ofstream(json) << R"({"mtu": 10})";
  auto [status, log] = run(ORVANE_BIN, withBase(true, {"-c", json}));
  std::remove(json.c_str());
  EXPECT_EQ(status, 255) << log;
  EXPECT_NE(log.find("mtu: 10 is out of range"), std::string::npos) << log;

  auto [hostStatus, hostLog] =
      run(ORVANE_BIN, {},
          {"LM_REMOTE_HOST=127.0.0.1", "LM_REMOTE_PORT=9", "LM_LOCAL_HOST=127.0.0.1",
           "LM_LOCAL_PORT=0", "LM_PLUGIN_OPTIONS=conn=-1"});
  EXPECT_EQ(hostStatus, 255) << hostLog;
  EXPECT_NE(hostLog.find("conn: -1 is out of range"), std::string::npos) << hostLog;
}

// The bounds themselves are taken, and logged as the values in effect.
TEST(RefusedSettings, BoundsAreTaken) {
  process c(ORVANE_BIN, withBase(true, {"-mtu", "1500", "-sndwnd", "65535", "-keepalive", "30",
                                        "-autoexpire", "0", "-scavengettl", "-1"}));
  for (const char* line : {"mtu: 1500", "sndwnd: 65535 rcvwnd: 512", "keepalive: 30",
                           "pacerate: true",  // always paced at such a window, so logged
                           "autoexpire: 0", "scavengettl: -1"}) {
    EXPECT_NE(c.WaitFor(line), "") << line << "\n" << c.Log();
  }
  process s(ORVANE_SERVER_BIN, withBase(false, {"-mtu", "78", "-keepalive", "30"}));
  EXPECT_NE(s.WaitFor("mtu: 78"), "") << s.Log();
  EXPECT_NE(s.WaitFor("keepalive: 30"), "") << s.Log();
}

// A malformed command line gets the client's answer from the server too: its usage text on
// standard output and status 0, nothing started.
TEST(RefusedSettings, MalformedCommandLinesAreAnsweredAlike) {
  for (const char* bin : {ORVANE_BIN, ORVANE_SERVER_BIN}) {
    const std::string name = std::string(bin).substr(std::string(bin).rfind('/') + 1);
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-nosuchflag"}, {"-mtu", "x"}, {"-nocomp=maybe"}}) {
      SCOPED_TRACE(name + " " + args[0]);
      auto [status, log] = run(bin, args);
      EXPECT_EQ(status, 0) << log;
      EXPECT_NE(log.find("Run '" + name + " -help' to list the options."), std::string::npos)
          << log;
      EXPECT_EQ(log.find("version:"), std::string::npos) << log;
    }
    // Both take the same switch values.
    process p(bin, withBase(name == "orvane", {"-nocomp=T", "-acknodelay=TRUE"}));
    EXPECT_NE(p.WaitFor("compression: false"), "") << p.Log();
    EXPECT_NE(p.WaitFor("acknodelay: true"), "") << p.Log();
  }
}

}  // namespace
}  // namespace e2e
