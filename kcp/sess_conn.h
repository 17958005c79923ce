// The socket layer under a UDP session: resolved UDP addresses, the packet socket a session
// sends through (a connected socket of its own, or its listener's shared socket), and the
// registration point for the platform's hook on every new outgoing socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kcp {

struct udpAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  // "host:port", with IPv6 hosts in brackets.
  std::string String() const;
};

// An address as a map key without allocating: the bytes of a sockaddr_in or sockaddr_in6.
struct addrKey {
  uint8_t bytes[sizeof(sockaddr_in6)] = {};
  socklen_t len = 0;

  explicit addrKey(const udpAddr& a) : len(std::min<socklen_t>(a.len, sizeof bytes)) {
    std::memcpy(bytes, &a.ss, len);
  }
  bool operator==(const addrKey& o) const {
    return len == o.len && std::memcmp(bytes, o.bytes, len) == 0;
  }
  struct Hash {
    size_t operator()(const addrKey& k) const {
      uint64_t h = 1469598103934665603ull;  // FNV-1a
      for (socklen_t i = 0; i < k.len; i++) h = (h ^ k.bytes[i]) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
};

// Resolves "host:port" (a name or an IPv4 or IPv6 literal, IPv6 optionally in brackets).
// passive: an empty host means every local address (for binding) instead of loopback.
base::Error resolveUDPAddr(const std::string& text, udpAddr* out, bool passive = false);

// Called with each new outgoing UDP socket's descriptor after it is created and before it is
// connected (the Android host exempts it from its VPN). An empty function removes the hook.
void SetSocketHook(std::function<void(int fd)> hook);

// Waits for one datagram on fd and takes up to n (at most 64) that are ready with recvmmsg,
// each into bufs[i] (cap bytes) and its length into lens[i], and its source into from[i] unless
// from is null (a connected socket). The number received, or -1 with errno set.
int receiveDatagrams(int fd, uint8_t* const* bufs, size_t cap, size_t* lens, int n, udpAddr* from);

// Receive offload: where the system has it (Linux 5.0 on), the socket hands over a run of
// equal-sized datagrams of one flow (the last may be shorter) as one message with their size,
// so the socket layer's work is paid once per run. Turns it on for fd; false, the socket as it
// was, where the system does not have it.
bool enableReceiveOffload(int fd);

// A buffer that can hold the largest run the system hands over at once.
inline constexpr size_t COALESCED_BUFFER_SIZE = 65536;

// One message as received: len bytes, cut into datagrams of seg bytes each, the last of
// them possibly shorter; seg == len for a lone datagram.
struct rxRun {
  size_t len = 0;
  size_t seg = 0;
};

// As receiveDatagrams on a socket with receive offload on: runs[i] tells how bufs[i] is cut.
// A run cut short by cap loses only its incomplete last datagram.
int receiveRuns(int fd, uint8_t* const* bufs, size_t cap, rxRun* runs, int n, udpAddr* from);

// Calls fn(data, len) for each datagram of run r in bufs, in order: one call for a lone one
// (even an empty one).
template <typename F>
void forEachDatagram(uint8_t* buf, const rxRun& r, F&& fn) {
  if (r.seg == 0 || r.seg >= r.len) {
    fn(buf, r.len);
    return;
  }
  for (size_t off = 0; off < r.len; off += r.seg) fn(buf + off, std::min(r.seg, r.len - off));
}

// Sends n datagrams from fd with sendmmsg, to `dest` (null on a connected socket); a failed
// datagram is skipped and the ones behind it are still tried. Returns how many were sent and
// adds their bytes to *bytes. Where the system offers segmentation offload, each run of equal
// sizes (a shorter last one included) is one message that the system cuts up: the same
// datagrams leave, for a fraction of the work.
int sendDatagrams(int fd, const iovec* msgs, int n, const sockaddr* dest, socklen_t destLen,
                  uint64_t* bytes);

// A packet socket as a session uses it.
class packetConn {
 public:
  packetConn() = default;
  virtual ~packetConn() = default;
  packetConn(const packetConn&) = delete;
  packetConn& operator=(const packetConn&) = delete;

  // Sends one datagram; the number of bytes sent, or -1 with errno set.
  virtual ssize_t WriteTo(const uint8_t* buf, size_t n, const udpAddr& addr) = 0;
  // Sends n datagrams in as few calls as the platform allows; a failed one is skipped and
  // the rest are still tried. Returns how many were sent and adds their bytes to *bytes.
  virtual int WriteBatch(const iovec* msgs, int n, const udpAddr& addr, uint64_t* bytes);
  // Whether the session reads this socket itself (false: a listener feeds it).
  virtual bool Readable() const = 0;
  // Receives one datagram into buf; bytes or -1 with errno. REQUIRES: Readable().
  virtual ssize_t Read(uint8_t* buf, size_t n) = 0;
  // Waits for one datagram and takes up to n that are ready, each into bufs[i] (cap bytes),
  // its length into lens[i]; the number received, or -1 with errno. REQUIRES: Readable().
  virtual int ReadBatch(uint8_t* const* bufs, size_t cap, size_t* lens, int n);
  // Whether the socket hands over runs of datagrams (receive offload on): the reader then
  // uses ReadRuns with buffers of COALESCED_BUFFER_SIZE bytes instead of ReadBatch.
  virtual bool Coalesces() const { return false; }
  // As ReadBatch, each message a run (see receiveRuns). REQUIRES: Readable().
  virtual int ReadRuns(uint8_t* const* bufs, size_t cap, rxRun* runs, int n);
  // Whether every read has something to return (a datagram or an error) only once Fd() is
  // readable, so that the reader may first wait on the descriptor with others. REQUIRES:
  // Readable().
  virtual bool ReadyWithFd() const { return false; }
  // Wakes a pending Read (it then fails or returns 0) without releasing the descriptor.
  virtual void Shutdown() = 0;
  // Releases the socket; the close error, if any.
  virtual base::Error Close() = 0;
  virtual int Fd() const = 0;
  virtual std::string LocalAddr() const;

  // Following the peer or the route (kcp/roam.h). A socket that sends to an address of its
  // own choosing (a listener's) takes the peer's new one here, and tells it in RemoteAddr;
  // the others ignore it and return empty.
  virtual void SetRemote(const udpAddr&) {}
  virtual std::string RemoteAddr() const { return {}; }
  // A socket of its own picks its source address and port afresh from the current routes;
  // false when it cannot (no route yet) or does not choose its own.
  virtual bool Reroute() { return false; }
  // The errno of a send that failed for want of a route or source address since the last
  // call, or 0; cleared by the call.
  virtual int TakeSendError() { return 0; }
};

// Whether a failed send says that the socket's path is gone (no route, the source address
// removed, the interface down) rather than something about the datagram.
bool routeError(int e);

// One UDP socket connected to one peer; the address of WriteTo is ignored.
class connectedUDPConn final : public packetConn {
 public:
  // Opens a socket of raddr's family, passes it through the socket hook, connects it.
  static base::Error Dial(const udpAddr& raddr, std::unique_ptr<connectedUDPConn>* out);
  // raddr, when given, is what Reroute connects to again. Turns receive offload on where
  // the system has it.
  explicit connectedUDPConn(int fd, const udpAddr& raddr = {})
      : fd_(fd), raddr_(raddr), coalesces_(enableReceiveOffload(fd)) {}
  ~connectedUDPConn() override;

  ssize_t WriteTo(const uint8_t* buf, size_t n, const udpAddr& addr) override;
  int WriteBatch(const iovec* msgs, int n, const udpAddr& addr, uint64_t* bytes) override;
  bool Readable() const override { return true; }
  ssize_t Read(uint8_t* buf, size_t n) override;
  int ReadBatch(uint8_t* const* bufs, size_t cap, size_t* lens, int n) override;
  bool Coalesces() const override { return coalesces_; }
  int ReadRuns(uint8_t* const* bufs, size_t cap, rxRun* runs, int n) override;
  bool ReadyWithFd() const override { return true; }
  void Shutdown() override;
  base::Error Close() override;
  int Fd() const override { return fd_.load(std::memory_order_acquire); }
  // Dissolves the connection (which forgets the source address the system chose when it
  // was made) and connects again from the same local port: the same descriptor, so the
  // socket hook's work on it stays, and the same source address and port unless the
  // system now picks another address. REQUIRES: no concurrent Reroute.
  bool Reroute() override;
  int TakeSendError() override { return sendErr_.exchange(0, std::memory_order_relaxed); }

 private:
  void noteSendError(int e) {
    if (routeError(e)) sendErr_.store(e, std::memory_order_relaxed);
  }

  std::atomic<int> fd_;
  const udpAddr raddr_;
  const bool coalesces_;
  std::atomic<int> sendErr_{0};
};

// The text of a socket's local address, or empty.
std::string socketLocalAddr(int fd);

}  // namespace kcp
