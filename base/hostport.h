// "host:port" split into its halves, the one parser of addresses for every socket the
// programs open. An IPv6 host is written in brackets ("[::1]:80"); the brackets are removed.
// The port is checked by PortTextValid; an empty host or port is left to the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HostPortResult {
  std::string host;
  std::string port;
  // The cause alone ("missing port in address", "missing ']' in address", "too many colons
  // in address", "invalid port"): callers wrap it with the address and what they were doing.
  Error err;
};

// Splits at the last colon. An unbracketed host may not hold a colon of its own.
HostPortResult SplitHostPort(std::string_view addr);

}  // namespace base
