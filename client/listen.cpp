/*
 * Turns an address text into a listening TCP socket and reads back where it ended up. listenTCP
 * splits and resolves the text, then hands the resulting addresses in turn to listenOn until one
 * binds; the caller owns the returned descriptor. localAddrOf asks the kernel instead of reusing
 * the text, so a requested port 0 shows as the port actually chosen.
 */
#include "client/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/hostport.h"
#include "base/resolver.h"

namespace client {

namespace {

std::pair<int, base::Error> listenOn(const sockaddr* sa, socklen_t len, const std::string& addr) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, base::Error::FromErrno("listen tcp " + addr, errno)};
  // Lets a restarted client bind again while old connections on the port linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int zero = 0;  // one socket for IPv4 and IPv6 alike when listening on every address
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno and hide why bind or listen failed.
    int e = errno;
    ::close(fd);
    return {-1, base::Error::FromErrno("listen tcp " + addr, e)};
  }
  return {fd, {}};
}

}  // namespace

std::pair<int, base::Error> listenTCP(const std::string& addr) {
  base::HostPortResult hp = base::SplitHostPort(addr);
  if (hp.err) return {-1, hp.err.Wrap("address " + addr)};
  std::string host = std::move(hp.host), port = std::move(hp.port);
  if (port.empty()) port = "0";
  base::ResolveHints hints;
  hints.socktype = SOCK_STREAM;
  hints.passive = true;
  hints.family = host.empty() ? AF_INET6 : AF_UNSPEC;
  base::ResolveResult res = base::Resolve(host, port, hints);
  if (res.err && host.empty()) {  // no IPv6 on this machine: every IPv4 address instead
    hints.family = AF_INET;
    res = base::Resolve(host, port, hints);
  }
  if (res.err) return {-1, res.err.Wrap("lookup tcp " + addr)};
  // Returned as it stands when the lookup gives no addresses; otherwise each failed attempt
  // replaces it, so the caller sees the last error.
  std::pair<int, base::Error> result{-1, base::Error::Make("listen tcp " + addr + ": no address")};
  for (const base::SocketAddr& a : res.addrs) {
    result = listenOn(a.Sa(), a.len, addr);
    if (result.first >= 0) break;
  }
  return result;
}

std::string localAddrOf(int fd) {
  // Big enough for either family; ss_family then tells which cast is valid.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The port is in network byte order; ::1 with port 1080 gives "[::1]:1080".
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace client
