#include "kcp/sess_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

int packetConn::ReadRuns(uint8_t* const* bufs, size_t cap, rxRun* runs, int n) {
  size_t lens[64];
  int got = ReadBatch(bufs, cap, lens, std::min(n, 64));
  for (int i = 0; i < got; i++) runs[i] = {lens[i], lens[i]};
  return got;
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
  sockaddr_storage was{};
  socklen_t wasLen = sizeof was;
  const bool bound = getsockname(fd, reinterpret_cast<sockaddr*>(&was), &wasLen) == 0;
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd, &unspec, sizeof unspec);
  // Dissolving the connection frees a port the system chose; taking the same port back on
  // the wildcard address leaves only the source address to be chosen again. Where the system
  // picks the address it had, the peer sees nothing change, and a peer that cannot follow a
  // move keeps the session through a mere silence. Should the port be gone meanwhile, or the
  // socket be bound by hand (bind then fails and its binding stays), connect chooses alone.
  if (bound) {
    sockaddr_storage any{};
    socklen_t anyLen = 0;
    if (was.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&any);
      a->sin_family = AF_INET;
      a->sin_port = reinterpret_cast<const sockaddr_in*>(&was)->sin_port;
      anyLen = sizeof *a;
      if (a->sin_port == 0) anyLen = 0;
    } else if (was.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&any);
      a->sin6_family = AF_INET6;
      a->sin6_port = reinterpret_cast<const sockaddr_in6*>(&was)->sin6_port;
      anyLen = sizeof *a;
      if (a->sin6_port == 0) anyLen = 0;
    }
    if (anyLen > 0) ::bind(fd, reinterpret_cast<sockaddr*>(&any), anyLen);
  }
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

namespace {

constexpr int RECEIVE_HEADERS = 64;

// One receive header per buffer, each with its source address slot when from is given.
void prepareReceive(mmsghdr* hdrs, iovec* iov, uint8_t* const* bufs, size_t cap, int n,
                    udpAddr* from) {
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
}

}  // namespace

int receiveDatagrams(int fd, uint8_t* const* bufs, size_t cap, size_t* lens, int n, udpAddr* from) {
  n = std::min(n, RECEIVE_HEADERS);
  mmsghdr hdrs[RECEIVE_HEADERS];
  iovec iov[RECEIVE_HEADERS];
  prepareReceive(hdrs, iov, bufs, cap, n, from);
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

#ifndef UDP_GRO
#define UDP_GRO 104  // the Linux value, for C libraries whose headers lack it
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

bool enableReceiveOffload(int fd) {
  // A system without it refuses the option (ENOPROTOOPT), and the socket stays as it was.
  const int on = 1;
  return fd >= 0 && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int receiveRuns(int fd, uint8_t* const* bufs, size_t cap, rxRun* runs, int n, udpAddr* from) {
  n = std::min(n, RECEIVE_HEADERS);
  mmsghdr hdrs[RECEIVE_HEADERS];
  iovec iov[RECEIVE_HEADERS];
  union control {
    char buf[CMSG_SPACE(sizeof(int))];
    cmsghdr align;
  } ctl[RECEIVE_HEADERS];
  prepareReceive(hdrs, iov, bufs, cap, n, from);
  for (int i = 0; i < n; i++) {
    hdrs[i].msg_hdr.msg_control = ctl[i].buf;
    hdrs[i].msg_hdr.msg_controllen = sizeof ctl[i].buf;
  }
  for (;;) {
    int r = ::recvmmsg(fd, hdrs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < r; i++) {
      msghdr& h = hdrs[i].msg_hdr;
      size_t len = hdrs[i].msg_len;
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) seg = static_cast<size_t>(size);
        }
      }
      // A run longer than the buffer: its whole datagrams are kept, the cut one is lost as
      // a datagram lost on the way would be.
      if (seg < len && (h.msg_flags & MSG_TRUNC)) len -= len % seg;
      runs[i] = {len, seg};
      if (from) from[i].len = h.msg_namelen;
    }
    return r;
  }
}

namespace {

// Segmentation offload: a run of datagrams of one size goes to the system as one message
// that it cuts into those datagrams itself, so the socket layer's work is paid once per run
// instead of once per datagram. The same datagrams leave as without it. Off for the rest of
// the process once the system refuses it.
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // the Linux value, for C libraries whose headers lack it
#endif
// A system older than segmentation offload does not refuse the control message: it ignores
// it and sends the whole run as one oversized datagram, which no peer can read. So offload is
// used only where the socket option that comes with it is known.
bool systemKnowsGso() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int size = 0;
  socklen_t len = sizeof size;
  const bool known = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
  ::close(fd);
  return known;
}
std::atomic<bool> gsoUsable{systemKnowsGso()};
constexpr int GSO_MAX_SEGMENTS = 64;
constexpr size_t GSO_MAX_BYTES = 65000;  // under the largest UDP payload of both families

bool gsoRefused(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT; }

// The number of datagrams from msgs[0, n) that one message can carry: a run of equal sizes,
// with a last one that may be shorter.
int gsoRun(const iovec* msgs, int n) {
  const size_t size = msgs[0].iov_len;
  size_t total = size;
  int k = 1;
  while (k < n && k < GSO_MAX_SEGMENTS && msgs[k].iov_len <= size &&
         total + msgs[k].iov_len <= GSO_MAX_BYTES) {
    total += msgs[k].iov_len;
    if (msgs[k++].iov_len < size) break;
  }
  return k;
}

// The old way, one message per datagram; a failed datagram is skipped.
int sendEach(int fd, const iovec* msgs, int n, const sockaddr* dest, socklen_t destLen,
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

}  // namespace

int sendDatagrams(int fd, const iovec* msgs, int n, const sockaddr* dest, socklen_t destLen,
                  uint64_t* bytes) {
  if (!gsoUsable.load(std::memory_order_relaxed))
    return sendEach(fd, msgs, n, dest, destLen, bytes);
  constexpr int BATCH = 64;
  mmsghdr hdrs[BATCH];
  int runs[BATCH];
  union control {
    char buf[CMSG_SPACE(sizeof(uint16_t))];
    cmsghdr align;
  } ctl[BATCH];
  int pos = 0, ok = 0;
  while (pos < n) {
    // Messages for the datagrams from pos on: a run of several carries its segment size.
    int k = 0;
    for (int at = pos; at < n && k < BATCH; k++) {
      runs[k] = gsoRun(&msgs[at], n - at);
      hdrs[k] = {};
      msghdr& h = hdrs[k].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(dest);
      h.msg_namelen = dest ? destLen : 0;
      h.msg_iov = const_cast<iovec*>(&msgs[at]);
      h.msg_iovlen = static_cast<size_t>(runs[k]);
      if (runs[k] > 1) {
        h.msg_control = ctl[k].buf;
        h.msg_controllen = sizeof ctl[k].buf;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(msgs[at].iov_len);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      at += runs[k];
    }
    int r = ::sendmmsg(fd, hdrs, static_cast<unsigned>(k), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The first message failed: its datagrams go one by one, which skips exactly the ones
      // that fail on their own. A system without segmentation offload says so here.
      if (runs[0] > 1 && gsoRefused(errno)) gsoUsable.store(false, std::memory_order_relaxed);
      ok += sendEach(fd, &msgs[pos], runs[0], dest, destLen, bytes);
      pos += runs[0];
      continue;
    }
    for (int i = 0; i < r; i++) {
      *bytes += hdrs[i].msg_len;
      ok += runs[i];
      pos += runs[i];
    }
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

int connectedUDPConn::ReadRuns(uint8_t* const* bufs, size_t cap, rxRun* runs, int n) {
  return receiveRuns(fd_, bufs, cap, runs, n, nullptr);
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
