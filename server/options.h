// orvane-server's settings: its command line (the client's transport options with the same
// meanings and defaults, plus listen and target), the mode profiles, and its help text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace server {

struct Config {
  std::string Listen = ":29900";
  std::string Target = "127.0.0.1:12948";
  std::string Key;  // the built-in key, or ORVANE_KEY when set
  std::string Crypt = "aes";
  std::string Mode = "fast";
  int64_t MTU = 1350;
  int64_t SndWnd = 128;
  int64_t RcvWnd = 512;
  int64_t DataShard = 10;
  int64_t ParityShard = 3;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t ThinRepair = 4;  // segments in flight at most for repair copies, 0 off
  int64_t NoDelay = 0;
  int64_t Interval = 50;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 4194304;
  int64_t KeepAlive = 10;
  // What strangers can cost: sessions in all and per source host (0: no bound), and the
  // seconds a new session may go without one valid multiplexer frame (0: no limit).
  int64_t MaxSessions = 1024;
  int64_t MaxPerHost = 64;
  int64_t FrameWait = 15;
  std::string Log;
};

struct parseResult {
  Config config;
  bool run = false;  // false: help or version was shown (status 0) or the arguments were bad
  int status = 0;    // exit status when !run
};

// Parses argv[1..]: one or two dashes, a value after "=" or as the next argument; switches
// take no value or "=true"/"=false". Help, version and errors are written to `out`.
parseResult parseArgs(const std::vector<std::string>& args, std::ostream& out);

// fast3, fast2, fast and normal set the four tuning values; any other mode keeps them.
void applyModeProfile(Config& c);

std::string helpText();

}  // namespace server
