/*
 * Cuts an address at its last colon, strips the brackets from the host and has PortTextValid check
 * the port; both halves stay empty unless every check passes.
 */
#include "base/hostport.h"

#include "base/port.h"

namespace base {

HostPortResult SplitHostPort(std::string_view addr) {
  HostPortResult r;
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    r.err = Error::Make("missing port in address");
    return r;
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      r.err = Error::Make("missing ']' in address");
      return r;
    }
    // At least two characters are here, so the length cannot wrap: "[]" gives an empty host.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    r.err = Error::Make("too many colons in address");
    return r;
  }
  if (!PortTextValid(port)) {
    r.err = Error::Make("invalid port");
    return r;
  }
  r.host = std::string(host);
  r.port = std::string(port);
  return r;
}

}  // namespace base
