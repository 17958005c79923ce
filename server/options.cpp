#include "server/options.h"

#include <cstdlib>
#include <functional>
#include <sstream>

#include "protocol_constants.h"

namespace server {

// Key stays empty here: parseArgs fills it from the built-in key or ORVANE_KEY.
Config::Config() {
  Crypt = "aes";
  // The client's default profile (fast) with 10 ms flushes: at 30 ms a sender paced at the
  // link's rate puts up to 60 ms of it on the wire at once, more than a 100 Mbit/s link's queue
  // holds, and its drops posed as loss (downloads with the client's defaults ran at 38-51
  // Mbit/s on a 50 ms link, 51-59 with these). fast3, tried too, resent 4 in 100 replies of
  // small exchanges on its short timer while their acknowledgements waited for the client's
  // flush, and the parity choice took that for loss: 1.25 bytes on the wire per byte, not 1.08.
  Mode = "manual";
  NoDelay = 0;
  Interval = 10;
  Resend = 2;
  NoCongestion = 1;
  MTU = 1350;
  // Downloads are what clients do most: a send window of 128 held every session to about
  // 12 Mbit/s at a 50 ms round trip, whatever the client's receive window allowed.
  SndWnd = 1024;
  RcvWnd = 1024;
  DataShard = 10;
  ParityShard = 3;
  ThinRepair = 4;
  SockBuf = 4194304;
  KeepAlive = 10;
}

namespace {

struct option {
  const char* name;
  const char* alias;  // or null
  const char* usage;  // null: hidden
  enum class Kind { text, number, flag } kind;
  std::function<void(Config&, const std::string&)> set;
  std::function<std::string(const Config&)> show;
};

std::vector<option> optionTable() {
  using K = option::Kind;
  auto text = [](std::string Config::*f) {
    return std::make_pair([f](Config& c, const std::string& v) { c.*f = v; },
                          [f](const Config& c) { return "\"" + c.*f + "\""; });
  };
  auto number = [](int64_t Config::*f) {
    return std::make_pair([f](Config& c, const std::string& v) { c.*f = std::stoll(v); },
                          [f](const Config& c) { return std::to_string(c.*f); });
  };
  auto flag = [](bool Config::*f) {
    return std::make_pair([f](Config& c, const std::string& v) { c.*f = v == "true"; },
                          [f](const Config& c) { return std::string(c.*f ? "true" : "false"); });
  };
  std::vector<option> t;
  auto add = [&](const char* name, const char* alias, const char* usage, K kind, auto p) {
    t.push_back({name, alias, usage, kind, p.first, p.second});
  };
  add("listen", "l", "UDP address to listen on", K::text, text(&Config::Listen));
  add("target", "t", "TCP address every stream is carried to", K::text, text(&Config::Target));
  add("key", nullptr, "pre-shared secret between client and server", K::text, text(&Config::Key));
  add("crypt", nullptr,
      "aes, aes-128, aes-192, salsa20, blowfish, twofish, cast5, 3des, tea, xtea, xor, none",
      K::text, text(&Config::Crypt));
  add("mode", nullptr, "profiles: fast3, fast2, fast, normal, manual", K::text,
      text(&Config::Mode));
  add("mtu", nullptr, "largest UDP datagram", K::number, number(&Config::MTU));
  add("sndwnd", nullptr, "send window, in packets", K::number, number(&Config::SndWnd));
  add("rcvwnd", nullptr, "receive window, in packets", K::number, number(&Config::RcvWnd));
  add("datashard", "ds", "Reed-Solomon data shards per group", K::number,
      number(&Config::DataShard));
  add("parityshard", "ps", "Reed-Solomon parity shards per group (0 disables FEC)", K::number,
      number(&Config::ParityShard));
  add("dscp", nullptr, "DSCP (6 bits) of outgoing datagrams", K::number, number(&Config::DSCP));
  add("nocomp", nullptr, "disable compression", K::flag, flag(&Config::NoComp));
  add("maxsessions", nullptr, "sessions open at once, 0 for no bound", K::number,
      number(&Config::MaxSessions));
  add("maxperhost", nullptr,
      "sessions open at once from one IPv4 address or IPv6 /64, 0 for no bound", K::number,
      number(&Config::MaxPerHost));
  add("framewait", nullptr, "seconds a new session may wait for its first frame, 0 for no limit",
      K::number, number(&Config::FrameWait));
  add("maxstreams", nullptr,
      "streams open at once in all sessions, 0 for no bound, -1 for what the task and descriptor limits hold",
      K::number, number(&Config::MaxStreams));
  add("maxpersession", nullptr,
      "streams open at once in one session, 0 for no bound (never more than half of -maxstreams)",
      K::number, number(&Config::MaxPerSession));
  add("log", nullptr, "log file (appended to); default standard error", K::text,
      text(&Config::Log));
  add("thinrepair", nullptr,
      "send each segment of a flow with at most this many in flight once more, and each resend while nothing is queued, 0 to disable",
      K::number, number(&Config::ThinRepair));
  add("pacerate", nullptr,
      "pace sending at the measured delivery rate rather than a window per round trip (always with -sndwnd 1024 and more)",
      K::flag, flag(&Config::PaceRate));
  add("acknodelay", nullptr, nullptr, K::flag, flag(&Config::AckNodelay));
  add("nodelay", nullptr, nullptr, K::number, number(&Config::NoDelay));
  add("interval", nullptr, nullptr, K::number, number(&Config::Interval));
  add("resend", nullptr, nullptr, K::number, number(&Config::Resend));
  add("nc", nullptr, nullptr, K::number, number(&Config::NoCongestion));
  add("sockbuf", nullptr, nullptr, K::number, number(&Config::SockBuf));
  add("keepalive", nullptr, nullptr, K::number, number(&Config::KeepAlive));
  return t;
}

bool validNumber(const std::string& v) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  std::strtoll(v.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

std::string helpText() {
  std::ostringstream os;
  Config defaults;
  defaults.Key = "(built in, or ORVANE_KEY)";
  os << "usage: orvane-server [options]\n\noptions:\n";
  for (const option& o : optionTable()) {
    if (!o.usage) continue;
    std::string names = std::string("-") + o.name + (o.alias ? std::string(", -") + o.alias : "");
    os << "  " << names << std::string(names.size() < 18 ? 18 - names.size() : 1, ' ') << o.usage;
    std::string shown = o.show(defaults);
    if (std::string(o.name) != "key" && shown != "\"\"") os << " (default " << shown << ")";
    os << "\n";
  }
  os << "  -help, -h         show this help\n  -version, -v      print the version\n";
  return os.str();
}

parseResult parseArgs(const std::vector<std::string>& args, std::ostream& out) {
  parseResult r;
  r.config.Key = ORVANE_DEFAULT_KEY;
  if (const char* k = std::getenv("ORVANE_KEY")) r.config.Key = k;
  const std::vector<option> table = optionTable();
  auto fail = [&](const std::string& msg) {
    out << "orvane-server: " << msg << "\n"
        << "run 'orvane-server -help' for the options\n";
    r.run = false;
    r.status = 2;
    return r;
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument: " + a);
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      out << helpText();
      return r;
    }
    if (name == "version" || name == "v") {
      out << "orvane-server version " << ORVANE_VERSION << "\n";
      return r;
    }
    const option* o = nullptr;
    for (const option& cand : table) {
      if (name == cand.name || (cand.alias && name == cand.alias)) o = &cand;
    }
    if (!o) return fail("unknown option: " + a);
    if (o->kind == option::Kind::flag) {
      if (!hasValue) value = "true";
      if (value != "true" && value != "false")
        return fail("invalid value \"" + value + "\" for -" + name);
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail("option needs a value: -" + name);
      value = args[++i];
    }
    if (o->kind == option::Kind::number && !validNumber(value)) {
      return fail("invalid value \"" + value + "\" for -" + name);
    }
    o->set(r.config, value);
  }
  r.run = true;
  return r;
}

}  // namespace server
