#include "kcp/sess_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/hostport.h"
#include "base/resolver.h"

namespace kcp {

namespace {

std::mutex hookMu;
std::function<void(int)>& socketHook() {
  static auto* hook = new std::function<void(int)>();
  return *hook;
}

std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

}  // namespace

std::string udpAddr::String() const { return len == 0 ? std::string() : addrText(sa()); }

base::Error resolveUDPAddr(const std::string& text, udpAddr* out, bool passive) {
  const std::string context = "resolveUDPAddr " + text;
  base::HostPortResult hp = base::SplitHostPort(text);
  if (hp.err) return hp.err.Wrap(context);
  base::ResolveHints hints;
  hints.socktype = SOCK_DGRAM;
  hints.protocol = IPPROTO_UDP;
  hints.passive = passive;
  base::ResolveResult res = base::Resolve(hp.host, hp.port, hints);
  if (res.err) return res.err.Wrap(context);
  // Prefer IPv4 when a name has both, as most servers of this kind listen there.
  const base::SocketAddr* pick = &res.addrs.front();
  for (const base::SocketAddr& a : res.addrs) {
    if (a.Family() == AF_INET) {
      pick = &a;
      break;
    }
  }
  std::memcpy(&out->ss, &pick->ss, pick->len);
  out->len = pick->len;
  return {};
}

void SetSocketHook(std::function<void(int fd)> hook) {
  std::lock_guard<std::mutex> lk(hookMu);
  socketHook() = std::move(hook);
}

int packetConn::WriteBatch(const iovec* msgs, int n, const udpAddr& addr, uint64_t* bytes) {
  for (int i = 0; i < n; i++) {
    ssize_t r = WriteTo(static_cast<const uint8_t*>(msgs[i].iov_base), msgs[i].iov_len, addr);
    if (r < 0) return i;
    *bytes += static_cast<uint64_t>(r);
  }
  return n;
}

int packetConn::ReadBatch(uint8_t* const* bufs, size_t cap, size_t* lens, int n) {
  if (n <= 0) return 0;
  ssize_t r = Read(bufs[0], cap);
  if (r < 0) return -1;
  lens[0] = static_cast<size_t>(r);
  return 1;
}

std::string packetConn::LocalAddr() const { return socketLocalAddr(Fd()); }

std::string socketLocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return addrText(reinterpret_cast<const sockaddr*>(&ss));
}

base::Error connectedUDPConn::Dial(const udpAddr& raddr, std::unique_ptr<connectedUDPConn>* out) {
  int fd = socket(raddr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::Error::FromErrno("dialUDP socket", errno);
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lk(hookMu);
    hook = socketHook();
  }
  if (hook) hook(fd);
  if (connect(fd, raddr.sa(), raddr.len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno("dialUDP connect " + raddr.String(), e);
  }
  *out = std::make_unique<connectedUDPConn>(fd, raddr);
  return {};
}

bool routeError(int e) {
  return e == ENETUNREACH || e == EHOSTUNREACH || e == ENETDOWN || e == EADDRNOTAVAIL ||
         e == EINVAL || e == EDESTADDRREQ || e == ENOTCONN || e == EPERM;
}

bool connectedUDPConn::Reroute() {
  const int fd = fd_.load();
  if (fd < 0 || raddr_.len == 0) return false;
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd, &unspec, sizeof unspec);
  return ::connect(fd, raddr_.sa(), raddr_.len) == 0;
}

connectedUDPConn::~connectedUDPConn() {
  int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

ssize_t connectedUDPConn::WriteTo(const uint8_t* buf, size_t n, const udpAddr&) {
  for (;;) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) noteSendError(errno);
    return r;
  }
}

int receiveDatagrams(int fd, uint8_t* const* bufs, size_t cap, size_t* lens, int n, udpAddr* from) {
  constexpr int BATCH = 64;
  n = std::min(n, BATCH);
  mmsghdr hdrs[BATCH];
  iovec iov[BATCH];
  for (int i = 0; i < n; i++) {
    iov[i] = {bufs[i], cap};
    hdrs[i] = {};
    if (from) {
      hdrs[i].msg_hdr.msg_name = &from[i].ss;
      hdrs[i].msg_hdr.msg_namelen = sizeof from[i].ss;
    }
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int r = ::recvmmsg(fd, hdrs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < r; i++) {
      lens[i] = hdrs[i].msg_len;
      if (from) from[i].len = hdrs[i].msg_hdr.msg_namelen;
    }
    return r;
  }
}

int sendDatagrams(int fd, const iovec* msgs, int n, const sockaddr* dest, socklen_t destLen,
                  uint64_t* bytes) {
  constexpr int BATCH = 64;
  mmsghdr hdrs[BATCH];
  int pos = 0, ok = 0;
  while (pos < n) {
    int k = std::min(BATCH, n - pos);
    for (int i = 0; i < k; i++) {
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest);
      hdrs[i].msg_hdr.msg_namelen = dest ? destLen : 0;
      hdrs[i].msg_hdr.msg_iov = const_cast<iovec*>(&msgs[pos + i]);
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, hdrs, static_cast<unsigned>(k), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      pos++;  // this datagram failed; the ones behind it are still tried, as with single sends
      continue;
    }
    for (int i = 0; i < r; i++) *bytes += hdrs[i].msg_len;
    ok += r;
    pos += r;
  }
  return ok;
}

int connectedUDPConn::WriteBatch(const iovec* msgs, int n, const udpAddr&, uint64_t* bytes) {
  errno = 0;
  int sent = sendDatagrams(fd_, msgs, n, nullptr, 0, bytes);
  if (sent < n) noteSendError(errno);
  return sent;
}

ssize_t connectedUDPConn::Read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int connectedUDPConn::ReadBatch(uint8_t* const* bufs, size_t cap, size_t* lens, int n) {
  return receiveDatagrams(fd_, bufs, cap, lens, n, nullptr);
}

void connectedUDPConn::Shutdown() {
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

base::Error connectedUDPConn::Close() {
  int fd = fd_.exchange(-1);
  if (fd < 0) return base::Error::Make("close: bad file descriptor");
  int rc = ::close(fd);
  if (rc != 0) return base::Error::FromErrno("close", errno);
  return {};
}

}  // namespace kcp
