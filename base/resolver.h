// Host and service names to socket addresses, the one place where the programs resolve names.
// Numeric addresses (and an empty host) are converted without any lookup. Names go to the C
// library's resolver when it has a configuration (/etc/resolv.conf), and otherwise to the netd
// daemon's resolver socket, which is how names resolve on Android.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// One address as getaddrinfo returns it.
struct SocketAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int socktype = 0;
  int protocol = 0;

  int Family() const { return ss.ss_family; }
  const sockaddr* Sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

struct ResolveHints {
  int family = AF_UNSPEC;  // AF_INET, AF_INET6 or AF_UNSPEC
  int socktype = 0;        // SOCK_STREAM, SOCK_DGRAM or 0 for any
  int protocol = 0;
  bool passive = false;  // an empty host means every local address instead of loopback
};

struct ResolveResult {
  std::vector<SocketAddr> addrs;  // never empty when err is empty
  Error err;
};

// The addresses of `host` (a name, an IPv4 or IPv6 literal, or empty) and `service` (a port
// number or a service name) in the resolver's order. The error is the cause alone ("Name or
// service not known", "netd /dev/socket/dnsproxyd: lookup refused (code 401)"); the caller
// puts its own context in front.
ResolveResult Resolve(const std::string& host, const std::string& service,
                      const ResolveHints& hints);

// ---- internals, exposed for tests and the fuzz target ----

// Where Resolve looks; the programs use these defaults, tests their own files and sockets.
struct resolverSetup {
  std::string resolvConf = "/etc/resolv.conf";
  std::string netdSocket = "/dev/socket/dnsproxyd";
  std::chrono::milliseconds netdTimeout{10000};  // for the whole exchange with netd
};

ResolveResult resolveWith(const std::string& host, const std::string& service,
                          const ResolveHints& hints, const resolverSetup& setup);

// One lookup through netd's socket at `path`: the request line, then the reply parsed.
ResolveResult netdLookup(const std::string& host, const std::string& service,
                         const ResolveHints& hints, const std::string& path,
                         std::chrono::milliseconds timeout);

// Bounds on a reply, which comes from another process and is checked like any outside input.
constexpr size_t MAX_NETD_ADDRS = 64;
constexpr uint32_t MAX_NETD_NAME = 1025;  // a canonical name with its NUL

// Reads one netd reply through `readFull`, which fills exactly n bytes or returns an error
// (a cut reply, a time-out). Reads nothing past the record list's end marker.
ResolveResult parseNetdReply(const std::function<Error(uint8_t* p, size_t n)>& readFull);
// The same over bytes in memory; *used (when given) is how many bytes the reply took.
ResolveResult parseNetdReply(std::span<const uint8_t> reply, size_t* used = nullptr);

}  // namespace base
