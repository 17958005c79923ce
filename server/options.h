// orvane-server's settings: its command line (the client's transport options with the same
// meanings and defaults, plus listen and target) and its help text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/transport_options.h"

namespace server {

// The transport options are the client's, with the same defaults (set by the constructor);
// the rest is the server's own.
struct Config : tunnel::TransportOptions {
  Config();
  std::string Listen = ":29900";
  std::string Target = "127.0.0.1:12948";
  // What strangers can cost: sessions in all and per source host (0: no bound), and the
  // seconds a new session may go without one valid multiplexer frame (0: no limit).
  int64_t MaxSessions = 1024;
  int64_t MaxPerHost = 64;
  int64_t FrameWait = 15;
  // Streams open at once in all sessions (0: no bound; -1: as many as the task and
  // descriptor limits hold, see server/capacity.h) and in one session (0: no bound). A
  // phone's browser keeps at most a few hundred connections, all of them in one session.
  int64_t MaxStreams = -1;
  int64_t MaxPerSession = 1024;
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

std::string helpText();

}  // namespace server
