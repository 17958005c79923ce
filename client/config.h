// The client's resolved settings: built once at start-up from defaults, the command line,
// the JSON file, the host environment and the mode profile, then shared read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"
#include "tunnel/transport_options.h"

namespace client {

// The transport options are the server's too; the rest is the client's own.
struct Config : tunnel::TransportOptions {
  std::string LocalAddr;
  std::string RemoteAddr;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;   // seconds
  int64_t ScavengeTTL = 0;  // seconds
  std::string Log;
  std::string SnmpLog;
  int64_t SnmpPeriod = 0;  // seconds
  bool Vpn = false;
  // Seconds a session may hear nothing from the server after sending before the log says so;
  // 0 or less never. A hidden command-line option only.
  int64_t AnswerWait = 0;
};

// One field of Config: its JSON key, its plugin-options key, and the member it sets.
struct ConfigField {
  const char* jsonKey;
  const char* pluginKey;
  std::variant<std::string Config::*, int64_t Config::*, bool Config::*> member;
};
// All 28 fields, the transport options among them, from localaddr to vpn.
std::span<const ConfigField> configFields();

// Fills `config` from the first JSON object in the file at `path`: keys are matched to the
// JSON keys without regard to case, unknown keys are ignored, absent keys leave their fields.
base::Error parseJSONConfig(Config& config, const std::string& path);

}  // namespace client
