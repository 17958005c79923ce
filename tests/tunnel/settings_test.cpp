// The settings table: every option's names, defaults, keys and range as users and stored
// files know them, the bounds of every range taken and refused, the checks that span two
// settings, and the parser both programs share.
#include "tunnel/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace {

using tunnel::CLIENT;
using tunnel::NO_MAX;
using tunnel::NO_MIN;
using tunnel::SERVER;

struct Want {
  const char* name;
  const char* alias;
  const char* client;  // default, nullptr when the client lacks the option
  const char* server;
  const char* json;
  const char* plugin;
  int64_t min = NO_MIN;
  int64_t max = NO_MAX;
};

// What the table must say, in the order of the client's help. Text and switch options take
// any value of their kind (the addresses are checked for their form elsewhere).
const Want WANT[] = {
    {"localaddr", "l", ":12948", nullptr, "localaddr", "localaddr"},
    {"remoteaddr", "r", "vps:29900", nullptr, "remoteaddr", "remoteaddr"},
    {"listen", "l", nullptr, ":29900", nullptr, nullptr},
    {"target", "t", nullptr, "127.0.0.1:12948", nullptr, nullptr},
    {"key", "", "", "", "key", "key"},
    {"crypt", "", "aes", "aes", "crypt", "crypt"},
    {"mode", "", "fast", "manual", "mode", "mode"},
    {"conn", "", "1", nullptr, "conn", "conn", 1, 1024},
    {"autoexpire", "", "60", nullptr, "autoexpire", "autoexpire", 0},
    {"scavengettl", "", "600", nullptr, "scavengettl", "scavengettl", -1},
    {"maxsessions", "", nullptr, "1024", nullptr, nullptr, 0},
    {"maxperhost", "", nullptr, "64", nullptr, nullptr, 0},
    {"framewait", "", nullptr, "15", nullptr, nullptr, 0},
    {"maxstreams", "", nullptr, "-1", nullptr, nullptr, -1},
    {"maxpersession", "", nullptr, "1024", nullptr, nullptr, 0},
    {"mtu", "", "1350", "1350", "mtu", "mtu", 70, 1500},
    {"sndwnd", "", "128", "1024", "sndwnd", "sndwnd", 1, 65535},
    {"rcvwnd", "", "512", "1024", "rcvwnd", "rcvwnd", 1, 65535},
    {"datashard", "ds", "10", "10", "datashard", "datashard", 0, 255},
    {"parityshard", "ps", "3", "3", "parityshard", "parityshard", 0, 255},
    {"dscp", "", "0", "0", "dscp", "dscp", 0, 63},
    {"nocomp", "", "false", "false", "nocomp", "nocomp"},
    {"acknodelay", "", "false", "false", "acknodelay", "acknodelay"},
    {"thinrepair", "", "4", "4", "thinrepair", "thinrepair", 0, 2147483647},
    {"pacerate", "", "false", "false", "pacerate", "pacerate"},
    {"nodelay", "", "0", "0", "nodelay", "nodelay", 0, 1},
    {"interval", "", "50", "10", "interval", "interval", 10, 5000},
    {"resend", "", "0", "2", "resend", "resend", 0, 2147483647},
    {"nc", "", "0", "1", "nc", "nc", 0, 1},
    {"sockbuf", "", "4194304", "4194304", "sockbuf", "sockbuf", 1, 2147483647},
    {"keepalive", "", "10", "10", "keepalive", "keepalive", 1, 30},
    {"answerwait", "", "10", nullptr, nullptr, nullptr, 0, 86400},
    {"snmplog", "", "", nullptr, "snmplog", "snmplog"},
    {"snmpperiod", "", "60", nullptr, "snmpperiod", "snmpperiod", 0},
    {"log", "", "", "", "log", "log"},
    {"c", "", "", nullptr, nullptr, nullptr},
    {"fast-open", "", "false", nullptr, nullptr, nullptr},
    {"V", "", "false", nullptr, "vpn", "V"},
};

std::string text(const char* s) { return s ? s : "(none)"; }

TEST(SettingsTable, EveryOptionsNamesDefaultsKeysAndRange) {
  auto table = tunnel::options();
  ASSERT_EQ(table.size(), std::size(WANT));
  for (size_t i = 0; i < table.size(); i++) {
    const tunnel::Option& o = table[i];
    const Want& w = WANT[i];
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(o.name, w.name);
    EXPECT_STREQ(o.alias, w.alias);
    // The key's default is built in and shown as such; the others as written.
    if (!o.builtInDefault) {
      EXPECT_EQ(text(o.clientDefault), text(w.client));
      EXPECT_EQ(text(o.serverDefault), text(w.server));
    }
    EXPECT_EQ(o.OfferedBy(CLIENT), w.client != nullptr);
    EXPECT_EQ(o.OfferedBy(SERVER), w.server != nullptr);
    EXPECT_EQ(text(o.jsonKey), text(w.json));
    EXPECT_EQ(text(o.pluginKey), text(w.plugin));
    EXPECT_EQ(o.min, w.min);
    EXPECT_EQ(o.max, w.max);
  }
}

// Each program's defaults, read through the field each option sets, pass the check, and
// every bound of every range is taken while one beyond it is refused with a line that
// names the option.
TEST(SettingsTable, DefaultsPassAndEveryBoundIsExact) {
  unsetenv("ORVANE_KEY");
  for (tunnel::Program p : {CLIENT, SERVER}) {
    const tunnel::Settings base = tunnel::defaults(p);
    EXPECT_FALSE(tunnel::checkSettings(base, p)) << tunnel::checkSettings(base, p).Text();
    for (const tunnel::Option& o : tunnel::options()) {
      auto* field = std::get_if<int64_t tunnel::Settings::*>(&o.field);
      if (!o.OfferedBy(p) || field == nullptr) continue;
      SCOPED_TRACE(std::string(o.name) + (p == CLIENT ? " (client)" : " (server)"));
      EXPECT_EQ(std::to_string(base.**field), o.DefaultFor(p));
      // Without FEC, so that no check spanning two settings joins in (those are below).
      tunnel::Settings s = base;
      s.DataShard = 0;
      s.ParityShard = 0;
      for (int64_t v : {o.min, o.max}) {
        tunnel::Settings t = s;
        t.** field = v;
        EXPECT_FALSE(tunnel::checkSettings(t, p))
            << v << ": " << tunnel::checkSettings(t, p).Text();
      }
      for (int64_t v :
           {o.min == NO_MIN ? NO_MIN : o.min - 1, o.max == NO_MAX ? NO_MAX : o.max + 1}) {
        if (v == NO_MIN || v == NO_MAX) continue;  // no bound on that side
        tunnel::Settings t = s;
        t.** field = v;
        base::Error err = tunnel::checkSettings(t, p);
        ASSERT_TRUE(err) << v;
        EXPECT_EQ(err.Text().rfind(std::string(o.name) + ": " + std::to_string(v) + " ", 0), 0u)
            << err.Text();
      }
    }
  }
}

TEST(SettingsCheck, ChecksThatSpanTwoSettings) {
  struct Case {
    int64_t ds, ps, mtu;
    const char* refused;  // the option the line names, nullptr when accepted
  } cases[] = {
      {10, 3, 78, nullptr},
      {10, 3, 77, "mtu: 77 "},
      {0, 3, 70, nullptr},
      {10, 0, 70, nullptr},
      {0, 0, 69, "mtu: 69 "},
      {200, 56, 1350, nullptr},
      {200, 57, 1350, "parityshard: 57 "},
      {255, 0, 1350, nullptr},
  };
  for (const Case& c : cases) {
    tunnel::Settings s = tunnel::defaults(CLIENT);
    s.DataShard = c.ds;
    s.ParityShard = c.ps;
    s.MTU = c.mtu;
    base::Error err = tunnel::checkSettings(s, CLIENT);
    SCOPED_TRACE(std::to_string(c.ds) + "+" + std::to_string(c.ps) + " mtu " +
                 std::to_string(c.mtu));
    if (c.refused == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind(c.refused, 0), 0u) << err.Text();
    }
  }
}

TEST(SettingsCheck, AddressesNeedAUsablePort) {
  struct Case {
    const char* option;
    const char* addr;
    const char* cause;  // nullptr when accepted
  } cases[] = {
      {"remoteaddr", "vps", "missing port in address"},
      {"remoteaddr", "vps:", "missing port in address"},
      {"remoteaddr", "vps:0", "port 0 cannot be reached"},
      {"remoteaddr", "vps:70000", "invalid port"},
      {"remoteaddr", "[2001:db8::1]:443", nullptr},
      {"remoteaddr", "vps:https", nullptr},
      {"localaddr", "no-port-here", "missing port in address"},
      {"localaddr", "127.0.0.1:", nullptr},  // any free port, as an empty LM_LOCAL_PORT gives
      {"localaddr", ":0", nullptr},
      {"localaddr", "::1:80", "too many colons in address"},
      {"listen", "127.0.0.1:70000", "invalid port"},
      {"listen", ":29900", nullptr},
      {"target", "127.0.0.1", "missing port in address"},
      {"target", "127.0.0.1:12948", nullptr},
  };
  for (const Case& c : cases) {
    tunnel::Program p =
        std::string(c.option) == "listen" || std::string(c.option) == "target" ? SERVER : CLIENT;
    tunnel::Settings s = tunnel::defaults(p);
    const tunnel::Option* o = tunnel::findOption(p, c.option);
    ASSERT_NE(o, nullptr) << c.option;
    ASSERT_TRUE(tunnel::storeText(s, *o, c.addr));
    base::Error err = tunnel::checkSettings(s, p);
    if (c.cause == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), std::string(c.option) + ": " + c.addr + ": " + c.cause);
    }
  }  // A value from outside cannot break the refusal line: control bytes are shown escaped.
  tunnel::Settings s = tunnel::defaults(CLIENT);
  s.RemoteAddr = "h\nconn: 1\x7f";
  EXPECT_EQ(tunnel::checkSettings(s, CLIENT).Text(),
            "remoteaddr: h\\x0aconn: 1\\x7f: invalid port");
}

// The server takes what the client takes, and a malformed command line gets the same
// answer from both, each under its own name.
TEST(CommandLine, BothProgramsParseAlike) {
  for (tunnel::Program p : {CLIENT, SERVER}) {
    const std::string name = tunnel::identity(p).name;
    SCOPED_TRACE(name);
    for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
      std::ostringstream out;
      auto cl = tunnel::parseCommandLine(p, {std::string("-nocomp=") + on}, out);
      EXPECT_TRUE(cl.run && cl.settings.NoComp) << on << out.str();
    }
    for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
      std::ostringstream out;
      auto cl = tunnel::parseCommandLine(p, {"-nocomp", std::string("--nocomp=") + off}, out);
      EXPECT_TRUE(cl.run && !cl.settings.NoComp) << off << out.str();
    }
    struct {
      std::vector<std::string> args;
      std::string message;
    } bad[] = {
        {{"-bogus"}, "flag provided but not defined: -bogus"},
        {{"-mtu"}, "flag needs an argument: -mtu"},
        {{"-mtu", "x"}, "invalid value \"x\" for flag -mtu: not an integer"},
        {{"-nocomp=yes"}, "invalid boolean value \"yes\" for flag -nocomp"},
    };
    for (auto& b : bad) {
      std::ostringstream out;
      EXPECT_FALSE(tunnel::parseCommandLine(p, b.args, out).run);
      EXPECT_EQ(out.str(),
                name + ": " + b.message + "\nRun '" + name + " -help' to list the options.\n");
    }
    // Options end at the first argument that is not one, in both.
    std::ostringstream out;
    auto cl = tunnel::parseCommandLine(p, {"-mtu", "1200", "extra", "-mtu", "9"}, out);
    EXPECT_TRUE(cl.run);
    EXPECT_EQ(cl.settings.MTU, 1200);
  }
  // Each program knows only its own options.
  std::ostringstream out;
  EXPECT_FALSE(tunnel::parseCommandLine(SERVER, {"-conn", "2"}, out).run);
  EXPECT_FALSE(tunnel::parseCommandLine(CLIENT, {"-target", "h:1"}, out).run);
}

TEST(Settle, ProfileAndPacingAreTheValuesInEffect) {
  tunnel::Settings s = tunnel::defaults(CLIENT);
  s.Interval = 5;  // replaced by the fast profile, so not refused
  tunnel::settle(s);
  EXPECT_EQ(s.Interval, 30);
  EXPECT_FALSE(s.PaceRate);
  EXPECT_FALSE(tunnel::checkSettings(s, CLIENT));
  s.SndWnd = 1024;
  tunnel::settle(s);
  EXPECT_TRUE(s.PaceRate);  // always paced at such windows, and logged so
  s.Mode = "manual";
  s.Interval = 5;
  tunnel::settle(s);
  EXPECT_EQ(tunnel::checkSettings(s, CLIENT).Text().rfind("interval: 5 ", 0), 0u);
}

}  // namespace
