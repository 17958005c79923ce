// The host's settings: the plugin-options grammar, escapes, the environment variables, and
// how values convert into the Config.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "client/args.h"
#include "client/config.h"
#include "tunnel/settings.h"

using client::Args;

namespace {

// One input with what it must give: either the exact error text, in which case want is not looked
// at, or the parsed keys.
struct PluginCase {
  const char* input;
  const char* error;  // nullptr when it parses
  // Each key with all its values in the order given, since a repeated key collects values instead
  // of replacing the first.
  std::vector<std::pair<std::string, std::vector<std::string>>> want;
};

class PluginOptions : public testing::TestWithParam<PluginCase> {};

TEST_P(PluginOptions, Parse) {
  const PluginCase& c = GetParam();
  auto [args, err] = client::parsePluginOptions(c.input);
  if (c.error) {
    ASSERT_TRUE(err) << c.input;
    EXPECT_EQ(err.Text(), c.error);
    // A failed parse hands back nothing at all, not even the good pairs before the fault, such as
    // mode=fast ahead of a key that ends in a backslash.
    EXPECT_TRUE(args.Empty());
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  // As a map, the order in which a case lists its keys does not matter; the order of values within
  // one key still does.
  std::map<std::string, std::vector<std::string>> want(c.want.begin(), c.want.end());
  EXPECT_EQ(args.All(), want) << c.input;
}

// The C++ literals double each backslash: the parser sees key=a\;b, where the escaped semicolon
// belongs to the value. A bare key gets the value 1, and a second = is part of the value. One
// semicolon at the end is accepted, while an empty part at the start or in the middle is an empty
// key.
INSTANTIATE_TEST_SUITE_P(
    Grammar, PluginOptions,
    testing::Values(
        PluginCase{"", nullptr, {}},
        PluginCase{"mode=fast2;nocomp;crypt=none", nullptr,
                   {{"mode", {"fast2"}}, {"nocomp", {"1"}}, {"crypt", {"none"}}}},
        PluginCase{"key=a\\;b", nullptr, {{"key", {"a;b"}}}},
        PluginCase{"key=a\\\\b\\=c", nullptr, {{"key", {"a\\b=c"}}}},
        PluginCase{"k\\=x=v", nullptr, {{"k=x", {"v"}}}},
        PluginCase{"key=a=b", nullptr, {{"key", {"a=b"}}}},
        PluginCase{"mode=fast;mode=normal", nullptr, {{"mode", {"fast", "normal"}}}},
        PluginCase{"conn=2;", nullptr, {{"conn", {"2"}}}},
        PluginCase{"key=", nullptr, {{"key", {""}}}},
        PluginCase{"key=\xc3\xa9t\xc3\xa9", nullptr, {{"key", {"\xc3\xa9t\xc3\xa9"}}}},
        PluginCase{";mode=fast", "empty key in \"\"", {}},
        PluginCase{"mode=fast;;nocomp", "empty key in \"\"", {}},
        PluginCase{"=fast", "empty key in \"\"", {}},
        PluginCase{"mode=fast;key=abc\\", "nothing following final escape in \"abc\\\\\"", {}},
        PluginCase{"abc\\", "nothing following final escape in \"abc\\\\\"", {}}));

TEST(IndexUnescaped, OffsetAndText) {
  auto r = client::indexUnescaped("a\\;b;c", ";");
  EXPECT_FALSE(r.err);
  // The offset counts the raw input, backslash included, so a\;b takes 4 characters while the
  // text, with the escape resolved, has 3. A caller can go on from the offset without undoing any
  // escapes.
  EXPECT_EQ(r.offset, 4u);
  EXPECT_EQ(r.text, "a;b");
  r = client::indexUnescaped("abc", "=;");
  // With no terminator in the input the offset is its full length, and that is not an error.
  EXPECT_EQ(r.offset, 3u);
  EXPECT_EQ(r.text, "abc");
}

TEST(Quote, EscapesLikeTheErrorMessagesShowThem) {
  EXPECT_EQ(client::quote(""), "\"\"");
  EXPECT_EQ(client::quote("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(client::quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  // The byte 0xff cannot occur in UTF-8 and is shown as an escape, whereas the valid two-byte
  // sequence in the next check passes through unchanged.
  EXPECT_EQ(client::quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(client::quote("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(IsIPv6, LiteralsOnly) {
  EXPECT_TRUE(client::isIPv6("2001:db8::1"));
  EXPECT_TRUE(client::isIPv6("::1"));
  EXPECT_FALSE(client::isIPv6("192.0.2.1"));
  EXPECT_FALSE(client::isIPv6("example.com"));
  // The brackets belong to the form with a port, not to the literal.
  EXPECT_FALSE(client::isIPv6("[::1]"));
}

// Sets the host variables for one test and clears them afterwards.
class HostEnv : public testing::Test {
 protected:
  // Clearing beforehand as well keeps variables of the surrounding environment out of the first
  // test.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : {"LM_REMOTE_HOST", "LM_REMOTE_PORT", "LM_LOCAL_HOST", "LM_LOCAL_PORT",
                          "LM_PLUGIN_OPTIONS"})
      unsetenv(v);
  }
  // Without opts, LM_PLUGIN_OPTIONS is left as it is, not cleared, so a value from an earlier call
  // in the same test would still apply.
  static void set(const char* rh, const char* rp, const char* lh, const char* lp,
                  const char* opts = nullptr) {
    setenv("LM_REMOTE_HOST", rh, 1);
    setenv("LM_REMOTE_PORT", rp, 1);
    setenv("LM_LOCAL_HOST", lh, 1);
    setenv("LM_LOCAL_PORT", lp, 1);
    if (opts) setenv("LM_PLUGIN_OPTIONS", opts, 1);
  }
};

TEST_F(HostEnv, AddressesFromHostAndPort) {
  struct {
    const char* host;
    const char* want;
  } cases[] = {{"2001:db8::1", "[2001:db8::1]:443"},
               {"192.0.2.1", "192.0.2.1:443"},
               {"example.com", "example.com:443"}};
  for (auto& c : cases) {
    set(c.host, "443", "127.0.0.1", "1080");
    auto [args, err] = client::parseEnv();
    ASSERT_FALSE(err);
    // Only the IPv6 literal gets brackets; without them its own colons could not be told from the
    // one before the port.
    EXPECT_EQ(args.Get("remoteaddr").first, c.want);
    EXPECT_EQ(args.Get("localaddr").first, "127.0.0.1:1080");
  }
}

TEST_F(HostEnv, EmptyHostVariableAppliesNothing) {
  // Empties the remote host, the remote port and the local host in turn. Any one of them is enough
  // to drop everything, even the valid mode=fast2, and without an error.
  for (int which = 0; which < 3; which++) {
    set(which == 0 ? "" : "h", which == 1 ? "" : "1", which == 2 ? "" : "l", "2", "mode=fast2");
    auto [args, err] = client::parseEnv();
    EXPECT_FALSE(err);
    EXPECT_TRUE(args.Empty()) << which;
  }
}

TEST_F(HostEnv, EmptyLocalPortLeavesBareColon) {
  set("h", "1", "127.0.0.1", "");
  auto [args, err] = client::parseEnv();
  // An empty local port, unlike the three variables above, does not stop the rest from applying:
  // the address is still put together and simply ends in its colon.
  EXPECT_EQ(args.Get("localaddr").first, "127.0.0.1:");
}

TEST_F(HostEnv, PluginOptionsReplaceAddressesAndBadOptionsDropEverything) {
  set("h", "1", "l", "2", "remoteaddr=r:9;conn=3");
  auto [args, err] = client::parseEnv();
  ASSERT_FALSE(err);
  // Compares the whole list, since Get gives a single value: the option must replace the address
  // from the host variables, not be added behind it.
  EXPECT_EQ(args.All().at("remoteaddr"), std::vector<std::string>{"r:9"});
  EXPECT_EQ(args.Get("localaddr").first, "l:2");

  set("h", "1", "l", "2", "conn=3;key=x\\");
  // The options now end in a lone backslash. Their error takes the addresses down too, though the
  // host variables are good.
  auto [bad, badErr] = client::parseEnv();
  EXPECT_TRUE(badErr);
  EXPECT_TRUE(bad.Empty());
}

TEST(ApplyArgs, ConvertsByKindAndKeepsUnconvertible) {
  client::Config c;
  // Set to something other than zero so that a failed conversion of "many" that still wrote a zero
  // would be noticed.
  c.Conn = 7;
  c.Vpn = false;
  c.NoComp = false;
  Args a;
  a.Add("conn", "many");
  a.Add("V", "yes");
  a.Add("nocomp", "1");
  // Conversion checks no range: a negative MTU is stored as it is.
  a.Add("mtu", "-1200");
  // Too large for int64_t, whose maximum is about 9.2e18, so the field must keep its 0 rather than
  // take a clamped value.
  a.Add("sndwnd", "99999999999999999999");
  a.Add("acknodelay", "True");
  a.Add("crypt", "none");
  a.Add("mode", "fast");
  // A second value for the same key: the first one, fast, is the one applied.
  a.Add("mode", "normal");
  a.Add("c", "ignored.json");
  client::applyArgs(c, a);
  EXPECT_EQ(c.Conn, 7);
  EXPECT_FALSE(c.Vpn);
  EXPECT_TRUE(c.NoComp);
  EXPECT_EQ(c.MTU, -1200);
  EXPECT_EQ(c.SndWnd, 0);
  EXPECT_TRUE(c.AckNodelay);
  EXPECT_EQ(c.Crypt, "none");
  EXPECT_EQ(c.Mode, "fast");
}

class JsonFile : public testing::Test {
 protected:
  // One file per process: ctest runs the tests of this fixture at the same time.
  std::string path =
      testing::TempDir() + "/orvane_config_test_" + std::to_string(::getpid()) + ".json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a test has it parsed.
  void write(const std::string& text) { std::ofstream(path) << text; }
  void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(JsonFile, OnlyPresentKeysChangeCaseInsensitiveUnknownIgnored) {
  client::Config c;
  c.Conn = 1;
  c.MTU = 1350;
  write(R"({"CONN": 4, "Crypt": "none", "unknown": [1, 2], "nocomp": true, "sndwnd": null})"
        "\n{\"mtu\": 9}");
  // The function returns an error, so false means success. The array under the unknown key has to
  // be skipped whole for the keys after it to be read.
  ASSERT_FALSE(client::parseJSONConfig(c, path));
  EXPECT_EQ(c.Conn, 4);
  EXPECT_EQ(c.Crypt, "none");
  EXPECT_TRUE(c.NoComp);
  EXPECT_EQ(c.MTU, 1350);  // only the first value of the file is read
}

TEST_F(JsonFile, WrongTypesAndBadFilesFail) {
  // The first four give a value of the wrong type for its field: no text for a number, no
  // fraction, no number for a switch or a text. Then come a top level that is no object, a cut
  // object, an empty file and 2^64 - 1, which does not fit int64_t.
  const char* bad[] = {R"({"conn": "4"})", R"({"conn": 4.5})", R"({"nocomp": 1})",
                       R"({"key": 12})",    R"([1, 2])",        "{\"conn\": ",
                       "",                  R"({"conn": 18446744073709551615})"};
  for (const char* text : bad) {
    write(text);
    client::Config c;
    EXPECT_TRUE(client::parseJSONConfig(c, path)) << text;
  }
  client::Config c;
  auto err = client::parseJSONConfig(c, path + ".missing");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no such file"), std::string::npos) << err.Text();
}

// Every option with a JSON key or a plugin key reaches its own field through it, and no
// other field; the field's value is told apart by kind.
TEST_F(JsonFile, EveryKeyOfTheTableSetsItsField) {
  // Gives one value in two spellings, as JSON and as the plain text of a plugin option. Text
  // values carry the option's own name, so a value that lands in another text field can be
  // recognised.
  auto probe = [](const tunnel::Option& o) -> std::pair<std::string, std::string> {
    switch (o.kind) {
      case tunnel::Kind::Text: return {"\"set-" + std::string(o.name) + "\"", "set-" + std::string(o.name)};
      case tunnel::Kind::Int: return {"77", "77"};
      case tunnel::Kind::Switch: return {"true", "true"};
    }
    return {};
  };
  // Reads a field through its member pointer and returns it as text, comparable with what probe
  // gave.
  auto shown = [](const client::Config& c, const tunnel::Field& f) {
    return std::visit(
        [&](auto m) -> std::string {
          using M = decltype(m);
          // An option without a field holds monostate. The branches must be if constexpr, because
          // c.*m does not compile for that type.
          if constexpr (std::is_same_v<M, std::monostate>) {
            return "";
          } else if constexpr (std::is_same_v<M, bool tunnel::Settings::*>) {
            return c.*m ? "true" : "false";
          } else if constexpr (std::is_same_v<M, int64_t tunnel::Settings::*>) {
            return std::to_string(c.*m);
          } else {
            return c.*m;
          }
        },
        f);
  };
  int keys = 0;
  for (const tunnel::Option& o : tunnel::options()) {
    auto [json, text] = probe(o);
    for (bool viaJson : {true, false}) {
      const char* key = viaJson ? o.jsonKey : o.pluginKey;
      // An option may lack one of the two keys; such a gap is skipped and not counted.
      if (key == nullptr) continue;
      SCOPED_TRACE(std::string(key) + (viaJson ? " (JSON)" : " (plugin)"));
      keys++;
      // Kept unchanged beside the copy that is set, so that every other field can be compared with
      // its default afterwards.
      const client::Config before = tunnel::defaults(tunnel::CLIENT);
      client::Config c = before;
      if (viaJson) {
        write("{\"" + std::string(key) + "\": " + json + "}");
        ASSERT_FALSE(client::parseJSONConfig(c, path));
      } else {
        Args a;
        a.Add(key, text);
        client::applyArgs(c, a);
      }
      EXPECT_EQ(shown(c, o.field), text);
      for (const tunnel::Option& other : tunnel::options()) {
        // Options are told apart by address, which relies on options() giving the same table on
        // each call. Two options sharing one field would fail the comparison that follows.
        if (&other == &o) continue;
        EXPECT_EQ(shown(c, other.field), shown(before, other.field)) << other.name;
      }
    }
  }
  // Keeps the test from passing with an empty or shortened table, where the loops would check
  // little or nothing: at least 56 keys must have been tried.
  EXPECT_GE(keys, 2 * 28);  // at least the client's 28 settings, each with both keys
}

TEST(CommandLine, DashesValuesSwitchesAndErrors) {
  std::ostringstream out;
  // One dash or two mean the same, and a value comes after = or as the next argument. A bare
  // switch is true, and it does not swallow what follows: -pacerate stands right before -c.
  auto cl = tunnel::parseCommandLine(tunnel::CLIENT, {"--localaddr=127.0.0.1:1", "-r", "h:2", "-ds", "4", "--ps=1",
                                      "-nocomp", "-acknodelay=false", "-V=true", "-fast-open",
                                      "-pacerate",
                                      "-c", "f.json", "-conn", "-3"},
                                     out);
  ASSERT_TRUE(cl.run) << out.str();
  EXPECT_EQ(cl.settings.LocalAddr, "127.0.0.1:1");
  EXPECT_EQ(cl.settings.RemoteAddr, "h:2");
  EXPECT_EQ(cl.settings.DataShard, 4);
  EXPECT_EQ(cl.settings.ParityShard, 1);
  EXPECT_TRUE(cl.settings.NoComp);
  EXPECT_FALSE(cl.settings.AckNodelay);
  EXPECT_TRUE(cl.settings.PaceRate);
  EXPECT_TRUE(cl.settings.Vpn);
  EXPECT_EQ(cl.jsonPath, "f.json");
  // The -3 was taken as the value of -conn although it starts with a dash like an option.
  EXPECT_EQ(cl.settings.Conn, -3);
  EXPECT_TRUE(out.str().empty());

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-bogus"}, {"-conn"}, {"-conn", "x"}, {"-nocomp=maybe"}, {"-help"}, {"-v"}}) {
    std::ostringstream o;
    // Requests for help or the version end the same way as mistakes: run is false and something
    // has been printed.
    EXPECT_FALSE(tunnel::parseCommandLine(tunnel::CLIENT, args, o).run) << args[0];
    EXPECT_FALSE(o.str().empty()) << args[0];
  }
}

TEST(CommandLine, DefaultsAndHelpHideTheKey) {
  // A key in the environment takes the place of the default, so it has to be gone before the
  // defaults are checked.
  unsetenv("ORVANE_KEY");
  std::ostringstream out;
  auto cl = tunnel::parseCommandLine(tunnel::CLIENT, {}, out);
  const client::Config& c = cl.settings;
  EXPECT_EQ(c.LocalAddr, ":12948");
  EXPECT_EQ(c.RemoteAddr, "vps:29900");
  EXPECT_EQ(c.Key, "it's a secrect");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(c.Conn, 1);
  EXPECT_EQ(c.AutoExpire, 60);
  EXPECT_EQ(c.ScavengeTTL, 600);
  EXPECT_EQ(c.MTU, 1350);
  EXPECT_EQ(c.SndWnd, 128);
  EXPECT_EQ(c.RcvWnd, 512);
  EXPECT_EQ(c.DataShard, 10);
  EXPECT_EQ(c.ParityShard, 3);
  EXPECT_EQ(c.ThinRepair, 4);
  // An explicit 0 must stay 0 and not be taken for a missing value, which would give the default
  // of 4.
  EXPECT_EQ(tunnel::parseCommandLine(tunnel::CLIENT, {"-thinrepair", "0"}, out).settings.ThinRepair, 0);
  EXPECT_EQ(c.Interval, 50);
  EXPECT_EQ(c.SockBuf, 4194304);
  EXPECT_EQ(c.KeepAlive, 10);
  EXPECT_EQ(c.SnmpPeriod, 60);

  setenv("ORVANE_KEY", "", 1);
  // A variable that is set but empty still counts, so the key is empty and not the default. The
  // next check shows that -key wins over the variable.
  EXPECT_EQ(tunnel::parseCommandLine(tunnel::CLIENT, {}, out).settings.Key, "");
  EXPECT_EQ(tunnel::parseCommandLine(tunnel::CLIENT, {"-key", "k2"}, out).settings.Key, "k2");
  unsetenv("ORVANE_KEY");

  std::string help = tunnel::helpText(tunnel::CLIENT);
  EXPECT_EQ(help.find("it's a secrect"), std::string::npos);
  EXPECT_NE(help.find("-datashard"), std::string::npos);
  // These can be left out of the help and still work: -acknodelay was parsed in the test above.
  // The space in "-nc " keeps the search from matching a longer name with the same start.
  for (const char* hidden : {"-acknodelay", "-nodelay", "-interval", "-resend", "-nc ", "-sockbuf",
                             "-keepalive"})
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
}

}  // namespace
