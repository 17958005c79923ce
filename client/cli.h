// The command line: the 28 options with their defaults, the parser's own help and version
// output, and the first resolution step (defaults, ORVANE_KEY, then the given options).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "client/config.h"

namespace client {

struct CommandLine {
  Config config;
  std::string jsonPath;  // option c
  // False when the parser handled the arguments itself (help, version, a malformed
  // argument): it has written its output and the program ends with status 0.
  bool run = false;
};

// Parses argv[1..]; help, version and usage errors are written to `out`.
CommandLine parseCommandLine(const std::vector<std::string>& args, std::ostream& out);

// The help text: one line per visible option with its default.
std::string helpText();

}  // namespace client
