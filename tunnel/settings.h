// The settings of both programs in one record, and the one table that declares every option:
// its names, kind, each program's default, JSON and plugin keys, help text, valid range and
// the field it sets. The command line, the JSON file, the plugin options, the help output,
// the parameter log lines and the start-up checks all read that table.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tunnel {

// Every setting either program takes. Fields a program does not offer keep their zero value
// there. Filled once at start-up, checked by checkSettings, then read-only.
struct Settings {
  // The client's addresses: the local TCP listener and the server.
  std::string LocalAddr;
  std::string RemoteAddr;
  // The server's addresses: the UDP listener and the TCP target of every stream.
  std::string Listen;
  std::string Target;

  std::string Key;
  std::string Crypt;
  std::string Mode;

  int64_t Conn = 0;         // sessions in the client's pool
  int64_t AutoExpire = 0;   // seconds, 0 off
  int64_t ScavengeTTL = 0;  // seconds, -1 off
  // What strangers can cost the server: sessions in all and per source host (0: no bound),
  // and the seconds a new session may go without one valid multiplexer frame (0: no limit).
  int64_t MaxSessions = 0;
  int64_t MaxPerHost = 0;
  int64_t FrameWait = 0;
  // Streams open at once in all sessions (0: no bound; -1: as many as the task and
  // descriptor limits hold, see server/capacity.h) and in one session (0: no bound). A
  // phone's browser keeps at most a few hundred connections, all of them in one session.
  int64_t MaxStreams = 0;
  int64_t MaxPerSession = 0;

  // The transport: both programs, the same meanings.
  int64_t MTU = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t ThinRepair = 0;  // segments in flight at most for repair copies, 0 off
  bool PaceRate = false;   // pace at the measured delivery rate (see kcp/rate_control.h)
  int64_t NoDelay = 0;
  int64_t Interval = 0;  // milliseconds
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t KeepAlive = 0;  // seconds
  // The client's: seconds a session may hear nothing from the server while it has data in
  // flight before the log says so, 0 never.
  int64_t AnswerWait = 0;

  std::string Log;
  std::string SnmpLog;
  int64_t SnmpPeriod = 0;  // seconds
  bool Vpn = false;
};

enum Program : unsigned { CLIENT = 1, SERVER = 2 };

// What a program shows of itself in its help and version output.
struct ProgramIdentity {
  const char* name;
  const char* usageLine;
};
const ProgramIdentity& identity(Program p);

enum class Kind { Text, Int, Switch };

// What a text setting must look like to be usable.
enum class TextCheck {
  None,
  ListenAddress,  // host:port, the port may be empty (any free one)
  DialAddress,    // host:port with a port other than 0
};

// The field an option sets; none for the options that only steer the parser (c, fast-open).
using Field =
    std::variant<std::monostate, std::string Settings::*, int64_t Settings::*, bool Settings::*>;

inline constexpr int64_t NO_MIN = std::numeric_limits<int64_t>::min();
inline constexpr int64_t NO_MAX = std::numeric_limits<int64_t>::max();

// One option. Rows are written with designated initializers; a member left out takes the
// value given here.
struct Option {
  const char* name = "";
  const char* alias = "";  // a short name, "" when none
  Kind kind = Kind::Text;
  Field field = std::monostate{};
  // Each program's default as text; nullptr when the program does not take the option.
  const char* clientDefault = nullptr;
  const char* serverDefault = nullptr;
  const char* jsonKey = nullptr;    // nullptr: not read from the JSON file
  const char* pluginKey = nullptr;  // nullptr: not a plugin-options key
  const char* help = "";
  bool hidden = false;          // accepted, left out of the help output
  bool builtInDefault = false;  // the default is built in and ORVANE_KEY replaces it (the key)
  // The values an integer option takes, and what they count, for the refusal message.
  int64_t min = NO_MIN;
  int64_t max = NO_MAX;
  const char* unit = "";
  TextCheck check = TextCheck::None;

  bool OfferedBy(Program p) const { return DefaultFor(p) != nullptr; }
  const char* DefaultFor(Program p) const { return p == CLIENT ? clientDefault : serverDefault; }
};

// Every option of both programs, in the order of the client's help output.
std::span<const Option> options();

// The option that program p knows by this long or short name, or nullptr.
const Option* findOption(Program p, std::string_view name);

// An optional sign and decimal digits within the signed 64-bit range; nothing else.
bool parseInt(std::string_view text, int64_t& out);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
bool parseSwitch(std::string_view text, bool& out);

// Stores a value given as text (a command-line or plugin value) into the option's field,
// converted by its kind; false, with the field unchanged, when it does not convert.
bool storeText(Settings& s, const Option& o, const std::string& text);

// The program's defaults; the key is ORVANE_KEY when that variable exists, even empty.
Settings defaults(Program p);

struct CommandLine {
  Settings settings;
  std::string jsonPath;  // the client's option c
  // False when the parser handled the arguments itself (help, version, a malformed
  // argument): it has written its output and the program ends with status 0.
  bool run = false;
};

// Parses args (argv[1..]) over the defaults: one or two dashes, a value after "=" or as the
// next argument, a switch alone or with "=" and a switch value. Options end at the first
// argument that is not one. Help, version and usage errors are written to `out`.
CommandLine parseCommandLine(Program p, const std::vector<std::string>& args, std::ostream& out);

// The help text: one line per visible option of the program with its default.
std::string helpText(Program p);

// What the settings come to once every source has been read: the mode profile replaces the
// four tuning values, and pacing is on wherever it will be in effect.
void settle(Settings& s);

// The first setting of program p that cannot work, as one line naming the option and what
// it takes; none when every setting can.
base::Error checkSettings(const Settings& s, Program p);

// The parameter lines of program p after its "listening on:" line, one labelled line each.
void logSettings(const Settings& s, Program p);

}  // namespace tunnel
