// The local TCP listener: "host:port" resolved (an empty host listens on every address,
// an empty port takes any free one) and the listener's actual address as text.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace client {

// Returns the listening descriptor, or -1 and the error.
std::pair<int, base::Error> listenTCP(const std::string& addr);

// "host:port" of a socket's local address; IPv6 hosts in brackets.
std::string localAddrOf(int fd);

}  // namespace client
