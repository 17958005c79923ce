// The client's resolved settings: built once at start-up from defaults, the command line,
// the JSON file, the host environment and the mode profile, then shared read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"

namespace client {

struct Config {
  std::string LocalAddr;
  std::string RemoteAddr;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;   // seconds
  int64_t ScavengeTTL = 0;  // seconds
  int64_t MTU = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t ThinRepair = 0;  // segments in flight at most for repair copies, 0 off
  int64_t NoDelay = 0;
  int64_t Interval = 0;  // milliseconds
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t KeepAlive = 0;  // seconds
  std::string Log;
  std::string SnmpLog;
  int64_t SnmpPeriod = 0;  // seconds
  bool Vpn = false;
};

// One field of Config: its JSON key, its plugin-options key, and the member it sets.
struct ConfigField {
  const char* jsonKey;
  const char* pluginKey;
  std::variant<std::string Config::*, int64_t Config::*, bool Config::*> member;
};
// All 26 fields, in declaration order.
std::span<const ConfigField> configFields();

// Fills `config` from the first JSON object in the file at `path`: keys are matched to the
// JSON keys without regard to case, unknown keys are ignored, absent keys leave their fields.
base::Error parseJSONConfig(Config& config, const std::string& path);

// Replaces the tuning fields for the four named profiles; any other mode changes nothing.
void applyModeProfile(Config& config);

}  // namespace client
