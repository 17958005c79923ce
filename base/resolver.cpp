/*
 * Turns a host and service into socket addresses. resolveWith first lets the C library convert
 * numeric input, then picks the library's full resolver or a request over netd's Unix socket,
 * depending on which files exist at that moment. The netd path connects, sends one line and
 * decodes a binary reply, all under a single deadline fixed before the socket is opened. The
 * decoder pulls its bytes through a callback, so the same parsing serves a socket and a memory
 * buffer. A failure comes back in err with no addresses beside it.
 */
#include "base/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

// ---- the C library ----

ResolveResult libcResolve(const std::string& host, const std::string& service,
                          const ResolveHints& hints, int extraFlags, int* rc) {
  addrinfo h{};
  h.ai_family = hints.family;
  h.ai_socktype = hints.socktype;
  h.ai_protocol = hints.protocol;
  h.ai_flags = (hints.passive ? AI_PASSIVE : 0) | extraFlags;
  addrinfo* res = nullptr;
  *rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &h, &res);
  ResolveResult r;
  if (*rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; gai_strerror would only say that a system error
    // occurred.
    r.err = Error::Make(*rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(*rc));
    return r;
  }
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Keeps the copy below within sockaddr_storage. Entries that do not fit are skipped, and if
    // none is left the result becomes an error.
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    r.addrs.push_back(a);
  }
  ::freeaddrinfo(res);
  if (r.addrs.empty()) r.err = Error::Make("no address");
  return r;
}

// Any stat failure counts as absent, a path that may not be searched included.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- the netd request ----

// netd splits its command line at spaces and reads quotes and backslashes as quoting, and
// "^" stands for an absent field: a name holding any of these cannot be asked for.
bool requestable(const std::string& s) {
  // The unsigned cast keeps bytes from 0x80 up above 0x20, so UTF-8 names pass. An empty string
  // passes too and is sent as "^".
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7F && c != '^' && c != '"' && c != '\'' && c != '\\';
  });
}

// Host "example.org", service "80" and default hints give "getaddrinfo example.org 80 0 0 0 0 0".
// An empty host has to become "^", or the fields after it would move one place forward.
std::string requestLine(const std::string& host, const std::string& service,
                        const ResolveHints& hints) {
  auto field = [](const std::string& s) { return s.empty() ? std::string("^") : s; };
  std::string line = "getaddrinfo " + field(host) + " " + field(service) + " " +
                     std::to_string(hints.passive ? AI_PASSIVE : 0) + " " +
                     std::to_string(hints.family) + " " + std::to_string(hints.socktype) + " " +
                     std::to_string(hints.protocol) + " 0";
  // Pushed into the string so that size() counts it and sendRequest transmits the terminator as
  // well.
  line.push_back('\0');
  return line;
}

// Socket time-outs of what is left until the deadline (never zero, which would mean none).
bool setTimeouts(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // With 1500000 microseconds left, tv_sec is 1 and tv_usec is 500000.
  timeval tv{static_cast<time_t>(left.count() / 1000000),
             static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

Error timedOut(const char* what) { return Error::Timeout(std::string(what) + ": i/o timeout"); }

Error sendRequest(int fd, const std::string& line, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < line.size()) {
    // Set again before each attempt, so partial sends and interrupted calls cannot stretch the
    // exchange past the deadline.
    if (!setTimeouts(fd, deadline)) return timedOut("send request");
    ssize_t w = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // The socket is blocking, so EAGAIN here means that the send time-out ran out.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return timedOut("send request");
    if (w < 0) return Error::FromErrno("send request", errno);
    off += static_cast<size_t>(w);
  }
  return {};
}

Error recvFull(int fd, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  // A request for zero bytes succeeds without touching the socket, which parseRecord needs when a
  // name is empty.
  while (n > 0) {
    if (!setTimeouts(fd, deadline)) return timedOut("reply");
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return timedOut("reply");
    if (r < 0) return Error::FromErrno("reply", errno);
    // The peer closed its end while bytes were still owed, so this is an error and not a normal
    // end of stream.
    if (r == 0) return Error::Make("reply cut short");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// ---- the netd reply ----

ResolveResult failed(const std::string& text) { return {{}, Error::Make(text)}; }

// One record after its "more" marker: flags, family, socktype, protocol, the address with its
// length, the canonical name with its length.
Error parseRecord(const std::function<Error(uint8_t*, size_t)>& readFull, SocketAddr* out) {
  uint8_t head[20];
  if (Error err = readFull(head, sizeof head)) return err;
  uint32_t f[5];
  // Five 32-bit words in network byte order. The flags in f[0] are read only to get past them.
  for (int i = 0; i < 5; i++) {
    std::memcpy(&f[i], head + 4 * i, 4);
    f[i] = ntohl(f[i]);
  }
  const uint32_t family = f[1], addrLen = f[4];
  size_t want = family == AF_INET    ? sizeof(sockaddr_in)
                : family == AF_INET6 ? sizeof(sockaddr_in6)
                                     : 0;
  if (want == 0) return Error::Make("address family " + std::to_string(family));
  // The length must match exactly before it is used as a read size, so a reply cannot write beyond
  // out->ss.
  if (addrLen != want) {
    return Error::Make("address length " + std::to_string(addrLen) + " for family " +
                       std::to_string(family));
  }
  if (Error err = readFull(reinterpret_cast<uint8_t*>(&out->ss), addrLen)) return err;
  // Inside the address the family is in host byte order, unlike the words of the head, so it is
  // compared without ntohl.
  if (out->ss.ss_family != family) {
    return Error::Make("address of family " + std::to_string(family) + " holds family " +
                       std::to_string(out->ss.ss_family));
  }
  out->len = static_cast<socklen_t>(addrLen);
  out->socktype = static_cast<int>(f[2]);
  out->protocol = static_cast<int>(f[3]);
  uint8_t lenBytes[4];
  if (Error err = readFull(lenBytes, sizeof lenBytes)) return err;
  uint32_t nameLen;
  std::memcpy(&nameLen, lenBytes, 4);
  nameLen = ntohl(nameLen);
  // Checked before the read because the buffer holds exactly this many bytes: 1025 fits, 1026 is
  // refused. The name must be consumed, or the next marker would be read from the middle of it.
  if (nameLen > MAX_NETD_NAME) return Error::Make("name length " + std::to_string(nameLen));
  uint8_t name[MAX_NETD_NAME];  // the canonical name is not used, only read past
  return readFull(name, nameLen);
}

}  // namespace

ResolveResult parseNetdReply(const std::function<Error(uint8_t* p, size_t n)>& readFull) {
  uint8_t code[4];
  if (Error err = readFull(code, sizeof code)) return {{}, err};
  bool digits = std::all_of(code, code + 3, [](uint8_t c) { return c >= '0' && c <= '9'; });
  // The status is three ASCII digits and a NUL; of these only "222" lets the records be read.
  if (!digits || code[3] != 0) return failed("reply does not start with a status code");
  if (std::memcmp(code, "222", 3) != 0) {
    return failed("lookup refused (code " + std::string(code, code + 3) + ")");
  }
  ResolveResult r;
  for (;;) {
    uint8_t moreBytes[4];
    if (Error err = readFull(moreBytes, sizeof moreBytes)) return {{}, err};
    uint32_t more;
    std::memcpy(&more, moreBytes, 4);
    more = ntohl(more);
    if (more == 0) break;
    if (more != 1) return failed("bad record marker " + std::to_string(more));
    // Tested after the marker, so 64 records followed by the end marker are accepted and only a
    // 65th record is refused.
    if (r.addrs.size() == MAX_NETD_ADDRS) {
      return failed("more than " + std::to_string(MAX_NETD_ADDRS) + " addresses");
    }
    SocketAddr a;
    if (Error err = parseRecord(readFull, &a)) return {{}, err};
    r.addrs.push_back(a);
  }
  if (r.addrs.empty()) return failed("no address in the reply");
  return r;
}

ResolveResult parseNetdReply(std::span<const uint8_t> reply, size_t* used) {
  size_t off = 0;
  ResolveResult r = parseNetdReply([&](uint8_t* p, size_t n) -> Error {
    // off never passes reply.size(), so the subtraction cannot wrap, whereas off + n could
    // overflow. A refused read leaves off alone, and *used then counts only the bytes delivered.
    if (n > reply.size() - off) return Error::Make("reply cut short");
    std::memcpy(p, reply.data() + off, n);
    off += n;
    return {};
  });
  if (used) *used = off;
  return r;
}

ResolveResult netdLookup(const std::string& host, const std::string& service,
                         const ResolveHints& hints, const std::string& path,
                         std::chrono::milliseconds timeout) {
  const std::string context = "netd " + path;
  if (host.size() > 255 || service.size() > 255 || !requestable(host) || !requestable(service)) {
    return failed(context +
                  ": cannot ask for a name with spaces, quotes or control characters, "
                  "or longer than 255 bytes");
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // An equal length is refused too, as the copy below takes the closing NUL along.
  if (path.size() >= sizeof un.sun_path) return failed(context + ": socket path too long");
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, Error::FromErrno(context + ": socket", errno)};
  ResolveResult r;
  if (!setTimeouts(fd, deadline)) {
    r.err = timedOut("connect");
  } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0) {
    // A Unix socket's connect gives EAGAIN when the listener's queue stays full until the send
    // time-out, so it is reported as a time-out.
    r.err = errno == EAGAIN ? timedOut("connect") : Error::FromErrno("connect", errno);
  } else if (!(r.err = sendRequest(fd, requestLine(host, service, hints), deadline))) {
    r = parseNetdReply([&](uint8_t* p, size_t n) { return recvFull(fd, p, n, deadline); });
  }
  ::close(fd);
  // Drops any records already parsed. Wrap keeps the error's kind, so IsTimeout still works for
  // the caller.
  if (r.err) r = {{}, r.err.Wrap(context)};
  return r;
}

ResolveResult resolveWith(const std::string& host, const std::string& service,
                          const ResolveHints& hints, const resolverSetup& setup) {
  // A literal needs no resolver: the C library converts it without reading any configuration.
  int rc = 0;
  ResolveResult r = libcResolve(host, service, hints, AI_NUMERICHOST, &rc);
  // EAI_NONAME is the answer for a host that is not a numeric address, and only that leads on to a
  // lookup. Success or another error is final, and so is any result for an empty host.
  if (host.empty() || rc != EAI_NONAME) return r;
  if (exists(setup.resolvConf)) return libcResolve(host, service, hints, 0, &rc);
  if (exists(setup.netdSocket))
    return netdLookup(host, service, hints, setup.netdSocket, setup.netdTimeout);
  // Neither (a Linux machine without a resolver configuration): the C library's defaults
  // (the hosts file, a name server on loopback) as before; a failure names both.
  r = libcResolve(host, service, hints, 0, &rc);
  if (r.err) {
    r.err = Error::Make(r.err.Text() + " (no " + setup.resolvConf + ", and no netd socket " +
                        setup.netdSocket + ")");
  }
  return r;
}

ResolveResult Resolve(const std::string& host, const std::string& service,
                      const ResolveHints& hints) {
  // Built once, on the first call; the language makes that initialisation thread-safe, and it is
  // only read afterwards.
  static const resolverSetup real;
  return resolveWith(host, service, hints, real);
}

}  // namespace base
