// The port half of "host:port". The system's resolver takes a number modulo 65536 (70000
// becomes 4464, -1 becomes 65535), so a numeric port is checked here first; a service
// name is left to the resolver.
#pragma once

#include <cctype>
#include <string_view>

namespace base {

// False for a port that looks numeric (a digit, a sign or a blank first) but is not a
// decimal number from 0 to 65535. An empty port is left to the caller.
inline bool PortTextValid(std::string_view port) {
  if (port.empty()) return true;
  const unsigned char first = static_cast<unsigned char>(port.front());
  if (!std::isdigit(first) && first != '+' && first != '-' && !std::isspace(first)) return true;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace base
