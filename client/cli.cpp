#include "client/cli.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

#include "protocol_constants.h"

namespace client {
namespace {

// Decides how an option gets its value: Text and Int need one, attached or as the next argument,
// while Switch takes only an attached one.
enum class Kind { Text, Int, Switch };

// The strings are held as bare pointers, so whatever they point to must outlive the table. A null
// defaultText means the default does not come from the table; an empty one is a real default.
struct Option {
  const char* name;
  const char* shortName;  // empty when none
  Kind kind;
  const char* defaultText;
  bool hidden;
  const char* usage;
  // Stores a parsed value: text options get the raw text, integers and switches are
  // converted by the parser first.
  std::function<void(CommandLine&, const std::string&, int64_t, bool)> set;
};

// The table keeps a pointer into this string, so it has to stay unmodified, and options() must not
// be called before this constant is initialised.
const std::string DEFAULT_REMOTE = std::string(ORVANE_DEFAULT_HOST) + ":29900";

// These three build setters that use one of the value parameters and ignore the other two. The
// macro has to match the row's Kind: an INT_FIELD on a Text row would receive 0 whatever the user
// typed.
#define TEXT_FIELD(f) [](CommandLine& c, const std::string& v, int64_t, bool) { c.config.f = v; }
#define INT_FIELD(f) [](CommandLine& c, const std::string&, int64_t n, bool) { c.config.f = n; }
#define BOOL_FIELD(f) [](CommandLine& c, const std::string&, int64_t, bool b) { c.config.f = b; }

const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"localaddr", "l", Kind::Text, ":12948", false, "local listen address", TEXT_FIELD(LocalAddr)},
      {"remoteaddr", "r", Kind::Text, DEFAULT_REMOTE.c_str(), false, "kcp server address",
       TEXT_FIELD(RemoteAddr)},
      {"key", "", Kind::Text, nullptr, false, "pre-shared secret between client and server",
       TEXT_FIELD(Key)},
      {"crypt", "", Kind::Text, "aes", false,
       "aes, aes-128, aes-192, salsa20, blowfish, twofish, cast5, 3des, tea, xtea, xor, none",
       TEXT_FIELD(Crypt)},
      {"mode", "", Kind::Text, "fast", false, "profiles: fast3, fast2, fast, normal, manual",
       TEXT_FIELD(Mode)},
      {"conn", "", Kind::Int, "1", false, "set num of UDP connections to server", INT_FIELD(Conn)},
      {"autoexpire", "", Kind::Int, "60", false,
       "set auto expiration time(in seconds) for a single UDP connection, 0 to disable",
       INT_FIELD(AutoExpire)},
      {"scavengettl", "", Kind::Int, "600", false,
       "set how long an expired connection can live(in sec), -1 to disable", INT_FIELD(ScavengeTTL)},
      {"mtu", "", Kind::Int, "1350", false, "set maximum transmission unit for UDP packets",
       INT_FIELD(MTU)},
      {"sndwnd", "", Kind::Int, "128", false, "set send window size(num of packets)", INT_FIELD(SndWnd)},
      {"rcvwnd", "", Kind::Int, "512", false, "set receive window size(num of packets)",
       INT_FIELD(RcvWnd)},
      {"datashard", "ds", Kind::Int, "10", false, "set reed-solomon erasure coding - datashard",
       INT_FIELD(DataShard)},
      {"parityshard", "ps", Kind::Int, "3", false, "set reed-solomon erasure coding - parityshard",
       INT_FIELD(ParityShard)},
      {"dscp", "", Kind::Int, "0", false, "set DSCP(6bit)", INT_FIELD(DSCP)},
      {"nocomp", "", Kind::Switch, "false", false, "disable compression", BOOL_FIELD(NoComp)},
      {"acknodelay", "", Kind::Switch, "false", true, "flush ack immediately when a packet is received",
       BOOL_FIELD(AckNodelay)},
      {"thinrepair", "", Kind::Int, "4", false,
       "send each segment of a flow with at most this many in flight once more, and each resend while nothing is queued, 0 to disable",
       INT_FIELD(ThinRepair)},
      {"pacerate", "", Kind::Switch, "false", false,
       "pace sending at the measured delivery rate rather than a window per round trip (always with -sndwnd 1024 and more)",
       BOOL_FIELD(PaceRate)},
      {"nodelay", "", Kind::Int, "0", true, "", INT_FIELD(NoDelay)},
      {"interval", "", Kind::Int, "50", true, "", INT_FIELD(Interval)},
      {"resend", "", Kind::Int, "0", true, "", INT_FIELD(Resend)},
      {"nc", "", Kind::Int, "0", true, "", INT_FIELD(NoCongestion)},
      {"sockbuf", "", Kind::Int, "4194304", true, "", INT_FIELD(SockBuf)},
      {"keepalive", "", Kind::Int, "10", true, "", INT_FIELD(KeepAlive)},
      {"answerwait", "", Kind::Int, "10", true, "", INT_FIELD(AnswerWait)},
      {"snmplog", "", Kind::Text, "", false,
       "collect transport statistics to this file; its name is a time layout, like "
       "./snmp-20060102.log (one file per day)",
       TEXT_FIELD(SnmpLog)},
      {"snmpperiod", "", Kind::Int, "60", false, "snmp collect period, in seconds",
       INT_FIELD(SnmpPeriod)},
      {"log", "", Kind::Text, "", false, "specify a log file to output, default goes to stderr",
       TEXT_FIELD(Log)},
      {"c", "", Kind::Text, "", false, "config from json file, which will override the command from shell",
       [](CommandLine& c, const std::string& v, int64_t, bool) { c.jsonPath = v; }},
      {"fast-open", "", Kind::Switch, "false", false, "Dummy flag, doesn't really do anything",
       [](CommandLine&, const std::string&, int64_t, bool) {}},
      {"V", "", Kind::Switch, "false", false, "Enable VPN mode for lumora-android", BOOL_FIELD(Vpn)},
  };
  return table;
}

// Takes an optional sign and decimal digits, with no blanks or suffixes, and leaves out unchanged
// on failure. "9223372036854775808" is all digits but one too large for int64_t: strtoll reports
// ERANGE and it is refused.
bool parseDecimal(const std::string& v, int64_t& out) {
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  if (i >= v.size()) return false;
  for (size_t k = i; k < v.size(); k++) {
    if (v[k] < '0' || v[k] > '9') return false;
  }
  errno = 0;
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = n;
  return true;
}

// The empty result means "not a boolean" and must be kept apart from false, so callers test the
// optional before the value. Mixed spellings such as "tRUE" are refused, and so is an empty text.
std::optional<bool> parseSwitch(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

const Option* findOption(const std::string& name) {
  for (const Option& o : options()) {
    // The shortName[0] test keeps an empty name, as in "-=x", from matching the first row that has
    // no short name. The comparison is case-sensitive.
    if (name == o.name || (o.shortName[0] && name == o.shortName)) return &o;
  }
  return nullptr;
}

void setDefaults(CommandLine& c) {
  for (const Option& o : options()) {
    // Only the key has no default in the table; calling its setter with null would build a
    // std::string from a null pointer.
    if (o.defaultText == nullptr) continue;
    int64_t n = 0;
    // Switches need no conversion: the setter gets false for each of them, in line with the
    // "false" in their rows.
    if (o.kind == Kind::Int) parseDecimal(o.defaultText, n);
    o.set(c, o.defaultText, n, false);
  }
  // The key's default is built in unless the environment provides one, even an empty one.
  const char* envKey = std::getenv("ORVANE_KEY");
  // Runs before the arguments are parsed, so a -key option still overrides the environment.
  c.config.Key = envKey ? envKey : ORVANE_DEFAULT_KEY;
}

// Returns false in every case so that parseOne can report and fail in one statement;
// parseCommandLine then stops with run still false.
bool usageError(std::ostream& out, const std::string& message) {
  out << "orvane: " << message << "\nRun 'orvane -help' to list the options.\n";
  return false;
}

// Parses one argument (and possibly the next); returns false on a usage error.
bool parseOne(CommandLine& c, const std::vector<std::string>& args, size_t& i, std::ostream& out,
              bool& handled) {
  // Needs an argument of at least two characters that starts with "-", which parseCommandLine
  // checks first; arg[1] is read without a further test.
  std::string arg = args[i];
  std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
  std::optional<std::string> value;
  // Splits at the first "=" only, so "-key=a=b" gives the name "key" and the value "a=b". An
  // attached empty value, as in "-log=", still counts as a value and does not pull in the next
  // argument.
  if (auto eq = body.find('='); eq != std::string::npos) {
    value = body.substr(eq + 1);
    body.resize(eq);
  }
  // Help and version have no row in the table, so they are matched ahead of the lookup. "-v"
  // prints the version, while "-V" goes on to the table as an ordinary switch.
  if (body == "help" || body == "h") {
    out << helpText();
    handled = true;
    return true;
  }
  if (body == "version" || body == "v") {
    out << "orvane version " << ORVANE_VERSION << "\n";
    handled = true;
    return true;
  }
  const Option* o = findOption(body);
  if (o == nullptr) return usageError(out, "flag provided but not defined: -" + body);
  // A switch never takes the next argument. In "-nocomp false" it is turned on, and "false" then
  // ends the options because it has no dash.
  if (o->kind == Kind::Switch) {
    bool on = true;
    if (value) {
      auto b = parseSwitch(*value);
      if (!b) return usageError(out, "invalid boolean value \"" + *value + "\" for flag -" + body);
      on = *b;
    }
    o->set(c, "", 0, on);
    return true;
  }
  if (!value) {
    if (i + 1 >= args.size()) return usageError(out, "flag needs an argument: -" + body);
    // Moves the caller's index, so the loop in parseCommandLine skips the value. A leading dash is
    // not examined, which lets "-scavengettl -1" work.
    value = args[++i];
  }
  int64_t n = 0;
  // n stays 0 for text options, whose setters ignore it.
  if (o->kind == Kind::Int && !parseDecimal(*value, n)) {
    return usageError(out, "invalid value \"" + *value + "\" for flag -" + body + ": not an integer");
  }
  o->set(c, *value, n, false);
  return true;
}

}  // namespace

std::string helpText() {
  std::string text = std::string("orvane ") + ORVANE_VERSION + " - client(with STRAND)\n\n" +
                     "Usage: orvane [options]\n\n" +
                     "Options take one or two dashes; a value follows \"=\" or comes as the next "
                     "argument.\n";
  auto line = [&](std::string names, const std::string& usage) {
    // Pads the names to a column of 30 but leaves at least two blanks after longer ones: "-l,
    // -localaddr VALUE" has 20 characters and gets 10 blanks.
    names.resize(std::max<size_t>(names.size() + 2, 30), ' ');
    text += "  " + names + usage + "\n";
  };
  for (const Option& o : options()) {
    // Hidden options are left out of the help only; they parse like the others.
    if (o.hidden) continue;
    const char* v = o.kind == Kind::Switch ? "" : " VALUE";
    std::string names = o.shortName[0] ? std::string("-") + o.shortName + ", " : "";
    names += std::string("-") + o.name + v;
    std::string usage = o.usage;
    // Tested first because the next branch reads defaultText[0], which needs a non-null pointer.
    // The help names the variable and does not print the built-in key.
    if (o.defaultText == nullptr) {
      usage += " (default: built in; $ORVANE_KEY sets it)";
    } else if (o.kind == Kind::Text && o.defaultText[0]) {
      usage += std::string(" (default \"") + o.defaultText + "\")";
    } else if (o.kind == Kind::Int) {
      usage += std::string(" (default ") + o.defaultText + ")";
    }
    line(names, usage);
  }
  line("-h, -help", "show help");
  line("-v, -version", "print the version");
  return text;
}

CommandLine parseCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  CommandLine c;
  setDefaults(c);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A "--" ends the options without an error: the loop stops and run is still set below.
    if (arg == "--") break;
    // Options end at the first argument that is not one.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] == '-' && arg.size() == 2)) break;
    bool handled = false;
    // Both a usage error and a help or version request end here. The returned config may hold the
    // defaults and the options read so far, so callers have to look at run before using it.
    if (!parseOne(c, args, i, out, handled) || handled) return c;  // run stays false
  }
  c.run = true;
  return c;
}

}  // namespace client
