#include "tunnel/settings.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/hostport.h"
#include "base/log.h"
#include "kcp/bufpool.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/sess.h"
#include "protocol_constants.h"
#include "tunnel/mode_profile.h"
#include "tunnel/transport_options.h"

namespace tunnel {
namespace {

using S = Settings;

const std::string DEFAULT_REMOTE = std::string(ORVANE_DEFAULT_HOST) + ":29900";

constexpr int64_t INT_MAX32 = std::numeric_limits<int32_t>::max();
// A whole datagram holds the cipher header (and the FEC header when FEC is on) in front of
// the engine's packet, which must keep its own minimum; and it fits one pooled buffer.
constexpr int64_t MTU_MIN_PLAIN = int64_t{kcp::MTU_MIN} + int64_t{kcp::CIPHER_HEADER_SIZE};
constexpr int64_t MTU_MIN_FEC = MTU_MIN_PLAIN + int64_t{kcp::FEC_HEADER_SIZE_PLUS2};
constexpr int64_t MTU_MAX = int64_t{kcp::MAX_DATAGRAM_SIZE};
// The Reed-Solomon coder works over GF(2^8): a group holds 256 shards at most.
constexpr int64_t SHARDS_MAX = 256;
// The window field of a segment holds 16 bits: a larger window is never announced or used.
constexpr int64_t WINDOW_MAX = int64_t{kcp::WND_FIELD_MAX};
// The multiplexer closes a session after 30 s without a frame: pings must come sooner.
constexpr int64_t KEEPALIVE_MAX = 30;
// More sessions than this only cost tasks and sockets at both ends (each holds five tasks);
// the server's own default takes 64 from one host.
constexpr int64_t CONN_MAX = 1024;

// Client and server defaults of the tuning values differ where measurements gave the
// server better ones (the server's notes):
// - mode manual with interval 10, resend 2, nc 1: the client's default profile (fast) with
//   10 ms flushes. At 30 ms a sender paced at the link's rate puts up to 60 ms of it on the
//   wire at once, more than a 100 Mbit/s link's queue holds, and its drops posed as loss
//   (downloads with the client's defaults ran at 38-51 Mbit/s on a 50 ms link, 51-59 with
//   these). fast3, tried too, resent 4 in 100 replies of small exchanges on its short timer
//   while their acknowledgements waited for the client's flush, and the parity choice took
//   that for loss: 1.25 bytes on the wire per byte, not 1.08.
// - windows of 1024: downloads are what clients do most, and a send window of 128 held every
//   session to about 12 Mbit/s at a 50 ms round trip, whatever the client's receive window.
const std::vector<Option>& table() {
  static const std::vector<Option> rows = {
      {.name = "localaddr",
       .alias = "l",
       .field = &S::LocalAddr,
       .clientDefault = ":12948",
       .jsonKey = "localaddr",
       .pluginKey = "localaddr",
       .help = "local listen address",
       .check = TextCheck::ListenAddress},
      {.name = "remoteaddr",
       .alias = "r",
       .field = &S::RemoteAddr,
       .clientDefault = DEFAULT_REMOTE.c_str(),
       .jsonKey = "remoteaddr",
       .pluginKey = "remoteaddr",
       .help = "kcp server address",
       .check = TextCheck::DialAddress},
      {.name = "listen",
       .alias = "l",
       .field = &S::Listen,
       .serverDefault = ":29900",
       .help = "UDP address to listen on",
       .check = TextCheck::ListenAddress},
      {.name = "target",
       .alias = "t",
       .field = &S::Target,
       .serverDefault = "127.0.0.1:12948",
       .help = "TCP address every stream is carried to",
       .check = TextCheck::DialAddress},
      {.name = "key",
       .field = &S::Key,
       .clientDefault = "",
       .serverDefault = "",
       .jsonKey = "key",
       .pluginKey = "key",
       .help = "pre-shared secret between client and server",
       .builtInDefault = true},
      {.name = "crypt",
       .field = &S::Crypt,
       .clientDefault = "aes",
       .serverDefault = "aes",
       .jsonKey = "crypt",
       .pluginKey = "crypt",
       .help =
           "aes, aes-128, aes-192, salsa20, blowfish, twofish, cast5, 3des, tea, xtea, xor, none"},
      {.name = "mode",
       .field = &S::Mode,
       .clientDefault = "fast",
       .serverDefault = "manual",
       .jsonKey = "mode",
       .pluginKey = "mode",
       .help = "profiles: fast3, fast2, fast, normal, manual"},
      {.name = "conn",
       .kind = Kind::Int,
       .field = &S::Conn,
       .clientDefault = "1",
       .jsonKey = "conn",
       .pluginKey = "conn",
       .help = "set num of UDP connections to server",
       .min = 1,
       .max = CONN_MAX,
       .unit = "sessions"},
      {.name = "autoexpire",
       .kind = Kind::Int,
       .field = &S::AutoExpire,
       .clientDefault = "60",
       .jsonKey = "autoexpire",
       .pluginKey = "autoexpire",
       .help = "set auto expiration time(in seconds) for a single UDP connection, 0 to disable",
       .min = 0,
       .unit = "seconds, 0 to disable"},
      {.name = "scavengettl",
       .kind = Kind::Int,
       .field = &S::ScavengeTTL,
       .clientDefault = "600",
       .jsonKey = "scavengettl",
       .pluginKey = "scavengettl",
       .help = "set how long an expired connection can live(in sec), -1 to disable",
       .min = -1,
       .unit = "seconds, -1 to disable"},
      {.name = "maxsessions",
       .kind = Kind::Int,
       .field = &S::MaxSessions,
       .serverDefault = "1024",
       .help = "sessions open at once, 0 for no bound",
       .min = 0,
       .unit = "sessions, 0 for no bound"},
      {.name = "maxperhost",
       .kind = Kind::Int,
       .field = &S::MaxPerHost,
       .serverDefault = "64",
       .help = "sessions open at once from one IPv4 address or IPv6 /64, 0 for no bound",
       .min = 0,
       .unit = "sessions, 0 for no bound"},
      {.name = "framewait",
       .kind = Kind::Int,
       .field = &S::FrameWait,
       .serverDefault = "15",
       .help = "seconds a new session may wait for its first frame, 0 for no limit",
       .min = 0,
       .unit = "seconds, 0 for no limit"},
      {.name = "maxstreams",
       .kind = Kind::Int,
       .field = &S::MaxStreams,
       .serverDefault = "-1",
       .help = "streams open at once in all sessions, 0 for no bound, -1 for what the task and "
               "descriptor limits hold",
       .min = -1,
       .unit = "streams, 0 for no bound, -1 for what the limits hold"},
      {.name = "maxpersession",
       .kind = Kind::Int,
       .field = &S::MaxPerSession,
       .serverDefault = "1024",
       .help = "streams open at once in one session, 0 for no bound (never more than half of "
               "-maxstreams)",
       .min = 0,
       .unit = "streams, 0 for no bound"},
      {.name = "mtu",
       .kind = Kind::Int,
       .field = &S::MTU,
       .clientDefault = "1350",
       .serverDefault = "1350",
       .jsonKey = "mtu",
       .pluginKey = "mtu",
       .help = "set maximum transmission unit for UDP packets",
       .min = MTU_MIN_PLAIN,
       .max = MTU_MAX,
       .unit = "bytes of a whole datagram"},
      {.name = "sndwnd",
       .kind = Kind::Int,
       .field = &S::SndWnd,
       .clientDefault = "128",
       .serverDefault = "1024",
       .jsonKey = "sndwnd",
       .pluginKey = "sndwnd",
       .help = "set send window size(num of packets)",
       .min = 1,
       .max = WINDOW_MAX,
       .unit = "packets"},
      {.name = "rcvwnd",
       .kind = Kind::Int,
       .field = &S::RcvWnd,
       .clientDefault = "512",
       .serverDefault = "1024",
       .jsonKey = "rcvwnd",
       .pluginKey = "rcvwnd",
       .help = "set receive window size(num of packets)",
       .min = 1,
       .max = WINDOW_MAX,
       .unit = "packets"},
      {.name = "datashard",
       .alias = "ds",
       .kind = Kind::Int,
       .field = &S::DataShard,
       .clientDefault = "10",
       .serverDefault = "10",
       .jsonKey = "datashard",
       .pluginKey = "datashard",
       .help = "set reed-solomon erasure coding - datashard",
       .min = 0,
       .max = SHARDS_MAX - 1,
       .unit = "shards, 0 for no FEC"},
      {.name = "parityshard",
       .alias = "ps",
       .kind = Kind::Int,
       .field = &S::ParityShard,
       .clientDefault = "3",
       .serverDefault = "3",
       .jsonKey = "parityshard",
       .pluginKey = "parityshard",
       .help = "set reed-solomon erasure coding - parityshard",
       .min = 0,
       .max = SHARDS_MAX - 1,
       .unit = "shards, 0 for no FEC"},
      {.name = "dscp",
       .kind = Kind::Int,
       .field = &S::DSCP,
       .clientDefault = "0",
       .serverDefault = "0",
       .jsonKey = "dscp",
       .pluginKey = "dscp",
       .help = "set DSCP(6bit)",
       .min = 0,
       .max = 63,
       .unit = "6 bits"},
      {.name = "nocomp",
       .kind = Kind::Switch,
       .field = &S::NoComp,
       .clientDefault = "false",
       .serverDefault = "false",
       .jsonKey = "nocomp",
       .pluginKey = "nocomp",
       .help = "disable compression"},
      {.name = "acknodelay",
       .kind = Kind::Switch,
       .field = &S::AckNodelay,
       .clientDefault = "false",
       .serverDefault = "false",
       .jsonKey = "acknodelay",
       .pluginKey = "acknodelay",
       .help = "flush ack immediately when a packet is received",
       .hidden = true},
      {.name = "thinrepair",
       .kind = Kind::Int,
       .field = &S::ThinRepair,
       .clientDefault = "4",
       .serverDefault = "4",
       .jsonKey = "thinrepair",
       .pluginKey = "thinrepair",
       .help = "send each segment of a flow with at most this many in flight once more, and each "
               "resend while nothing is queued, 0 to disable",
       .min = 0,
       .max = INT_MAX32,
       .unit = "packets, 0 to disable"},
      {.name = "pacerate",
       .kind = Kind::Switch,
       .field = &S::PaceRate,
       .clientDefault = "false",
       .serverDefault = "false",
       .jsonKey = "pacerate",
       .pluginKey = "pacerate",
       .help = "pace sending at the measured delivery rate rather than a window per round trip "
               "(always with -sndwnd 1024 and more)"},
      {.name = "nodelay",
       .kind = Kind::Int,
       .field = &S::NoDelay,
       .clientDefault = "0",
       .serverDefault = "0",
       .jsonKey = "nodelay",
       .pluginKey = "nodelay",
       .hidden = true,
       .min = 0,
       .max = 1,
       .unit = "off or on"},
      {.name = "interval",
       .kind = Kind::Int,
       .field = &S::Interval,
       .clientDefault = "50",
       .serverDefault = "10",
       .jsonKey = "interval",
       .pluginKey = "interval",
       .hidden = true,
       .min = int64_t{kcp::INTERVAL_MIN},
       .max = int64_t{kcp::INTERVAL_MAX},
       .unit = "milliseconds"},
      {.name = "resend",
       .kind = Kind::Int,
       .field = &S::Resend,
       .clientDefault = "0",
       .serverDefault = "2",
       .jsonKey = "resend",
       .pluginKey = "resend",
       .hidden = true,
       .min = 0,
       .max = INT_MAX32,
       .unit = "duplicate acknowledgements, 0 to disable"},
      {.name = "nc",
       .kind = Kind::Int,
       .field = &S::NoCongestion,
       .clientDefault = "0",
       .serverDefault = "1",
       .jsonKey = "nc",
       .pluginKey = "nc",
       .hidden = true,
       .min = 0,
       .max = 1,
       .unit = "off or on"},
      {.name = "sockbuf",
       .kind = Kind::Int,
       .field = &S::SockBuf,
       .clientDefault = "4194304",
       .serverDefault = "4194304",
       .jsonKey = "sockbuf",
       .pluginKey = "sockbuf",
       .hidden = true,
       .min = 1,
       .max = INT_MAX32,
       .unit = "bytes"},
      {.name = "keepalive",
       .kind = Kind::Int,
       .field = &S::KeepAlive,
       .clientDefault = "10",
       .serverDefault = "10",
       .jsonKey = "keepalive",
       .pluginKey = "keepalive",
       .hidden = true,
       .min = 1,
       .max = KEEPALIVE_MAX,
       .unit = "seconds, below the 30 s time-out of a session"},
      {.name = "answerwait",
       .kind = Kind::Int,
       .field = &S::AnswerWait,
       .clientDefault = "10",
       .hidden = true,
       .min = 0,
       .max = 86400,
       .unit = "seconds, 0 to disable"},
      {.name = "snmplog",
       .field = &S::SnmpLog,
       .clientDefault = "",
       .jsonKey = "snmplog",
       .pluginKey = "snmplog",
       .help = "collect transport statistics to this file; its name is a time layout, like "
               "./snmp-20060102.log (one file per day)"},
      {.name = "snmpperiod",
       .kind = Kind::Int,
       .field = &S::SnmpPeriod,
       .clientDefault = "60",
       .jsonKey = "snmpperiod",
       .pluginKey = "snmpperiod",
       .help = "snmp collect period, in seconds",
       .min = 0,
       .unit = "seconds"},
      {.name = "log",
       .field = &S::Log,
       .clientDefault = "",
       .serverDefault = "",
       .jsonKey = "log",
       .pluginKey = "log",
       .help = "specify a log file to output, default goes to stderr"},
      {.name = "c",
       .clientDefault = "",
       .help = "config from json file, which will override the command from shell"},
      {.name = "fast-open",
       .kind = Kind::Switch,
       .clientDefault = "false",
       .help = "Dummy flag, doesn't really do anything"},
      {.name = "V",
       .kind = Kind::Switch,
       .field = &S::Vpn,
       .clientDefault = "false",
       .jsonKey = "vpn",
       .pluginKey = "V",
       .help = "Enable VPN mode for lumora-android"},
  };
  return rows;
}

// The parameter lines after "listening on:", in their fixed order: each {name} is the value
// of that option, {!name} the opposite of a switch.
struct LogLine {
  unsigned programs;
  const char* format;
};
constexpr LogLine LOG_LINES[] = {
    {SERVER, "target: {target}"},
    {CLIENT | SERVER, "encryption: {crypt}"},
    {CLIENT | SERVER, "nodelay parameters: {nodelay} {interval} {resend} {nc}"},
    {CLIENT, "remote address: {remoteaddr}"},
    {CLIENT | SERVER, "sndwnd: {sndwnd} rcvwnd: {rcvwnd}"},
    {CLIENT | SERVER, "compression: {!nocomp}"},
    {CLIENT | SERVER, "mtu: {mtu}"},
    {CLIENT | SERVER, "datashard: {datashard} parityshard: {parityshard}"},
    {CLIENT | SERVER, "acknodelay: {acknodelay}"},
    {CLIENT | SERVER, "thinrepair: {thinrepair}"},
    {CLIENT | SERVER, "pacerate: {pacerate}"},
    {CLIENT | SERVER, "dscp: {dscp}"},
    {CLIENT | SERVER, "sockbuf: {sockbuf}"},
    {CLIENT | SERVER, "keepalive: {keepalive}"},
    {CLIENT, "conn: {conn}"},
    {CLIENT, "autoexpire: {autoexpire}"},
    {CLIENT, "scavengettl: {scavengettl}"},
    {CLIENT, "snmplog: {snmplog}"},
    {CLIENT, "snmpperiod: {snmpperiod}"},
    {CLIENT, "vpn: {V}"},
    {SERVER, "maxsessions: {maxsessions} maxperhost: {maxperhost} framewait: {framewait}"},
};

const Option& optionNamed(Program p, std::string_view name) {
  const Option* o = findOption(p, name);
  if (o == nullptr) std::abort();  // a log line names an option the program lacks
  return *o;
}

// The value of o's field as the parameter lines show it.
std::string shown(const Settings& s, const Option& o) {
  return std::visit(
      [&](auto member) -> std::string {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<M, bool S::*>) {
          return s.*member ? "true" : "false";
        } else if constexpr (std::is_same_v<M, int64_t S::*>) {
          return std::to_string(s.*member);
        } else {
          return s.*member;
        }
      },
      o.field);
}

std::string formatLine(const Settings& s, Program p, std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '{') {
      out += format[i];
      continue;
    }
    size_t end = format.find('}', i);
    std::string_view name = format.substr(i + 1, end - i - 1);
    bool negate = !name.empty() && name[0] == '!';
    if (negate) name.remove_prefix(1);
    std::string v = shown(s, optionNamed(p, name));
    out += negate ? (v == "true" ? "false" : "true") : v;
    i = end;
  }
  return out;
}

bool usageError(Program p, std::ostream& out, const std::string& message) {
  const char* name = identity(p).name;
  out << name << ": " << message << "\nRun '" << name << " -help' to list the options.\n";
  return false;
}

// Parses one argument (and possibly the next); false on a usage error, `handled` when the
// parser answered it itself (help, version).
bool parseOne(Program p, CommandLine& c, const std::vector<std::string>& args, size_t& i,
              std::ostream& out, bool& handled) {
  const std::string& arg = args[i];
  std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
  std::optional<std::string> value;
  if (auto eq = body.find('='); eq != std::string::npos) {
    value = body.substr(eq + 1);
    body.resize(eq);
  }
  if (body == "help" || body == "h") {
    out << helpText(p);
    handled = true;
    return true;
  }
  if (body == "version" || body == "v") {
    out << identity(p).name << " version " << ORVANE_VERSION << "\n";
    handled = true;
    return true;
  }
  const Option* o = findOption(p, body);
  if (o == nullptr) return usageError(p, out, "flag provided but not defined: -" + body);
  if (o->kind == Kind::Switch) {
    bool on = true;
    if (value && !parseSwitch(*value, on)) {
      return usageError(p, out, "invalid boolean value \"" + *value + "\" for flag -" + body);
    }
    storeText(c.settings, *o, on ? "true" : "false");
    return true;
  }
  if (!value) {
    if (i + 1 >= args.size()) return usageError(p, out, "flag needs an argument: -" + body);
    value = args[++i];
  }
  if (std::string_view(o->name) == "c") {
    c.jsonPath = *value;
    return true;
  }
  if (!storeText(c.settings, *o, *value)) {
    return usageError(p, out,
                      "invalid value \"" + *value + "\" for flag -" + body + ": not an integer");
  }
  return true;
}

std::string rangeText(const Option& o) {
  if (o.max == NO_MAX) return std::to_string(o.min) + " or more";
  if (o.min == NO_MIN) return std::to_string(o.max) + " or less";
  return std::to_string(o.min) + " to " + std::to_string(o.max);
}

base::Error outOfRange(const Option& o, int64_t v, const std::string& range, const char* unit) {
  std::string text =
      std::string(o.name) + ": " + std::to_string(v) + " is out of range: it takes " + range;
  if (unit[0]) text += std::string(" (") + unit + ")";
  return base::Error::Make(text);
}

// The text as the refusal line shows it: control bytes written as \xNN, so that a value from
// outside cannot break the line or forge another.
std::string printable(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

base::Error checkAddress(const Option& o, const std::string& addr) {
  base::HostPortResult hp = base::SplitHostPort(addr);
  std::string cause;
  if (hp.err) {
    cause = hp.err.Text();
  } else if (o.check == TextCheck::DialAddress && hp.port.empty()) {
    cause = "missing port in address";
  } else if (o.check == TextCheck::DialAddress &&
             hp.port.find_first_not_of('0') == std::string::npos) {
    cause = "port 0 cannot be reached";
  } else {
    return {};
  }
  return base::Error::Make(std::string(o.name) + ": " + printable(addr) + ": " + cause);
}

}  // namespace

const ProgramIdentity& identity(Program p) {
  static const ProgramIdentity client{"orvane", "client(with STRAND)"};
  static const ProgramIdentity server{"orvane-server", "server(with STRAND)"};
  return p == CLIENT ? client : server;
}

std::span<const Option> options() { return table(); }

const Option* findOption(Program p, std::string_view name) {
  for (const Option& o : table()) {
    if (o.OfferedBy(p) && (name == o.name || (o.alias[0] && name == o.alias))) return &o;
  }
  return nullptr;
}

bool parseInt(std::string_view v, int64_t& out) {
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  if (i >= v.size()) return false;
  for (size_t k = i; k < v.size(); k++) {
    if (v[k] < '0' || v[k] > '9') return false;
  }
  errno = 0;
  long long n = std::strtoll(std::string(v).c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = n;
  return true;
}

bool parseSwitch(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

bool storeText(Settings& s, const Option& o, const std::string& text) {
  return std::visit(
      [&](auto member) -> bool {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<M, bool S::*>) {
          return parseSwitch(text, s.*member);
        } else if constexpr (std::is_same_v<M, int64_t S::*>) {
          return parseInt(text, s.*member);
        } else {
          s.*member = text;
          return true;
        }
      },
      o.field);
}

Settings defaults(Program p) {
  Settings s;
  for (const Option& o : table()) {
    if (o.OfferedBy(p)) storeText(s, o, o.DefaultFor(p));
  }
  // The key's default is built in unless the environment provides one, even an empty one.
  const char* envKey = std::getenv("ORVANE_KEY");
  s.Key = envKey ? envKey : ORVANE_DEFAULT_KEY;
  return s;
}

std::string helpText(Program p) {
  const ProgramIdentity& id = identity(p);
  std::string text = std::string(id.name) + " " + ORVANE_VERSION + " - " + id.usageLine + "\n\n" +
                     "Usage: " + id.name + " [options]\n\n" +
                     "Options take one or two dashes; a value follows \"=\" or comes as the next "
                     "argument.\n";
  auto line = [&](std::string names, const std::string& usage) {
    names.resize(std::max<size_t>(names.size() + 2, 30), ' ');
    text += "  " + names + usage + "\n";
  };
  for (const Option& o : table()) {
    if (o.hidden || !o.OfferedBy(p)) continue;
    const char* v = o.kind == Kind::Switch ? "" : " VALUE";
    std::string names = o.alias[0] ? std::string("-") + o.alias + ", " : "";
    names += std::string("-") + o.name + v;
    std::string usage = o.help;
    const char* d = o.DefaultFor(p);
    if (o.builtInDefault) {
      usage += " (default: built in; $ORVANE_KEY sets it)";
    } else if (o.kind == Kind::Text && d[0]) {
      usage += std::string(" (default \"") + d + "\")";
    } else if (o.kind == Kind::Int) {
      usage += std::string(" (default ") + d + ")";
    }
    line(names, usage);
  }
  line("-h, -help", "show help");
  line("-v, -version", "print the version");
  return text;
}

CommandLine parseCommandLine(Program p, const std::vector<std::string>& args, std::ostream& out) {
  CommandLine c;
  c.settings = defaults(p);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // Options end at the first argument that is not one.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] == '-' && arg.size() == 2)) break;
    bool handled = false;
    if (!parseOne(p, c, args, i, out, handled) || handled) return c;  // run stays false
  }
  c.run = true;
  return c;
}

void settle(Settings& s) {
  applyModeProfile(s);
  s.PaceRate = pacesAtRate(s);
}

base::Error checkSettings(const Settings& s, Program p) {
  for (const Option& o : table()) {
    if (!o.OfferedBy(p)) continue;
    if (auto* n = std::get_if<int64_t S::*>(&o.field)) {
      const int64_t v = s.**n;
      if (v < o.min || v > o.max) return outOfRange(o, v, rangeText(o), o.unit);
    } else if (auto* t = std::get_if<std::string S::*>(&o.field); t && o.check != TextCheck::None) {
      if (base::Error err = checkAddress(o, s.**t)) return err;
    }
  }
  const bool fec = s.DataShard > 0 && s.ParityShard > 0;
  if (fec && s.DataShard + s.ParityShard > SHARDS_MAX) {
    return outOfRange(*findOption(p, "parityshard"), s.ParityShard,
                      "at most " + std::to_string(SHARDS_MAX - s.DataShard) + " with datashard " +
                          std::to_string(s.DataShard),
                      "a group holds 256 shards at most");
  }
  if (fec && s.MTU < MTU_MIN_FEC) {
    return outOfRange(*findOption(p, "mtu"), s.MTU,
                      std::to_string(MTU_MIN_FEC) + " to " + std::to_string(MTU_MAX) + " with FEC",
                      "bytes of a whole datagram");
  }
  return {};
}

void logSettings(const Settings& s, Program p) {
  for (const LogLine& l : LOG_LINES) {
    if (l.programs & p) base::log::Output(__FILE__, __LINE__, formatLine(s, p, l.format));
  }
}

}  // namespace tunnel
