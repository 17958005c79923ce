#include "kcp/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_map>

#include "base/endian.h"
#include "kcp/snmp.h"

namespace kcp {

namespace {

// Sessions a listener can hand out before Accept catches up; beyond it newcomers are dropped
// (their peers retransmit).
constexpr size_t ACCEPT_BACKLOG = 128;
// Closed sessions remembered per remote address, so that their late datagrams are dropped
// instead of opening a new session.
constexpr size_t CLOSED_MEMORY = 4096;

bool transientRecvError(int e) {
  return e == EINTR || e == EAGAIN || e == ECONNREFUSED || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

// The socket and the address table shared by a listener and all of its sessions. The
// descriptor is released once the listener is closed and no open session sends through it.
class listenerCore {
 public:
  explicit listenerCore(int fd) : fd_(fd) {}
  ~listenerCore() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  listenerCore(const listenerCore&) = delete;
  listenerCore& operator=(const listenerCore&) = delete;

  int fd() const { return fd_.load(std::memory_order_acquire); }

  struct entry {
    std::weak_ptr<UDPSession> sess;
    uint32_t conv = 0;
    bool closed = false;
  };

  // The open session of key, or null.
  std::shared_ptr<UDPSession> find(const addrKey& key) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.closed) return nullptr;
    return it->second.sess.lock();
  }
  // Whether key's last session was conversation conv and is closed.
  bool closedConversation(const addrKey& key, uint32_t conv) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(key);
    return it != sessions_.end() && it->second.closed && it->second.conv == conv;
  }
  void added(const addrKey& key, const std::shared_ptr<UDPSession>& s) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    sessions_[key] = entry{s, s->GetConv(), false};
    open_++;
  }
  base::Error sessionClosed(const addrKey& key) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && !it->second.closed) {
      it->second.closed = true;
      it->second.sess.reset();
      closedOrder_.push_back(key);
      while (closedOrder_.size() > CLOSED_MEMORY) {
        auto old = sessions_.find(closedOrder_.front());
        if (old != sessions_.end() && old->second.closed) sessions_.erase(old);
        closedOrder_.pop_front();
      }
    }
    open_--;
    return releaseIfIdle();
  }
  base::Error listenerClosed() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    listenerClosed_ = true;
    return releaseIfIdle();
  }
  size_t openCount() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    return open_;
  }

 private:
  base::Error releaseIfIdle() REQUIRES(mu_) {
    if (!listenerClosed_ || open_ > 0) return {};
    int fd = fd_.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0) return base::Error::FromErrno("close", errno);
    return {};
  }

  std::atomic<int> fd_;
  base::Mutex mu_;
  std::unordered_map<addrKey, entry, addrKey::Hash> sessions_ GUARDED_BY(mu_);
  std::deque<addrKey> closedOrder_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  bool listenerClosed_ GUARDED_BY(mu_) = false;
};

namespace {

// A listener session's view of the shared socket: it sends to its remote, and its listener
// feeds it what arrives.
class listenerConn final : public packetConn {
 public:
  listenerConn(std::shared_ptr<listenerCore> core, const addrKey& key)
      : core_(std::move(core)), key_(key) {}

  ssize_t WriteTo(const uint8_t* buf, size_t n, const udpAddr& addr) override {
    for (;;) {
      ssize_t r = ::sendto(core_->fd(), buf, n, MSG_NOSIGNAL, addr.sa(), addr.len);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  int WriteBatch(const iovec* msgs, int n, const udpAddr& addr, uint64_t* bytes) override {
    return sendDatagrams(core_->fd(), msgs, n, addr.sa(), addr.len, bytes);
  }
  bool Readable() const override { return false; }
  ssize_t Read(uint8_t*, size_t) override {
    errno = EOPNOTSUPP;
    return -1;
  }
  void Shutdown() override {}
  base::Error Close() override { return core_->sessionClosed(key_); }
  int Fd() const override { return core_->fd(); }

 private:
  const std::shared_ptr<listenerCore> core_;
  const addrKey key_;
};

int fecHeaderSize(int dataShards, int parityShards) {
  bool fec = dataShards > 0 && parityShards > 0 && dataShards + parityShards <= 256;
  return static_cast<int>(CIPHER_HEADER_SIZE) + (fec ? static_cast<int>(FEC_HEADER_SIZE_PLUS2) : 0);
}

}  // namespace

ListenResult ListenWithOptions(const std::string& laddr, std::shared_ptr<BlockCrypt> block,
                               int dataShards, int parityShards) {
  udpAddr addr;
  if (auto err = resolveUDPAddr(laddr, &addr, true)) return {nullptr, err};
  int fd = socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return {nullptr, base::Error::FromErrno("listenUDP socket", errno)};
  if (bind(fd, addr.sa(), addr.len) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, base::Error::FromErrno("listenUDP bind " + addr.String(), e)};
  }
  auto l = std::make_shared<Listener>(std::make_shared<listenerCore>(fd), std::move(block),
                                      dataShards, parityShards);
  l->start();
  return {l, {}};
}

Listener::Listener(std::shared_ptr<listenerCore> core, std::shared_ptr<BlockCrypt> block,
                   int dataShards, int parityShards)
    : core_(std::move(core)),
      block_(std::move(block)),
      dataShards_(dataShards),
      parityShards_(parityShards),
      headerSize_(fecHeaderSize(dataShards, parityShards)) {}

void Listener::start() {
  receiverTask_ = std::thread([this] { receiver(); });
}

Listener::~Listener() { Close(); }

std::string Listener::Addr() const { return socketLocalAddr(core_->fd()); }

size_t Listener::SessionCount() const { return core_->openCount(); }

AcceptResult Listener::Accept(base::TimePoint deadline) {
  base::MutexLock lk(mu_);
  // WaitUntil calls its predicate with the mutex held; the analysis cannot follow it there.
  cv_.WaitUntil(mu_, deadline, [this]() NO_THREAD_SAFETY_ANALYSIS {
    return !backlog_.empty() || closed_ || !err_.ok();
  });
  if (!backlog_.empty()) {
    auto s = std::move(backlog_.front());
    backlog_.pop_front();
    return {s, {}};
  }
  if (closed_) return {nullptr, errBrokenPipe()};
  if (!err_.ok()) return {nullptr, err_};
  return {nullptr, errTimeout()};
}

base::Error Listener::Close() {
  {
    base::MutexLock lk(mu_);
    if (closed_) return errBrokenPipe();
    closed_ = true;
  }
  stopping_.store(true, std::memory_order_release);
  cv_.NotifyAll();
  // Wakes the pending receive; sending through the socket keeps working for open sessions.
  ::shutdown(core_->fd(), SHUT_RD);
  if (receiverTask_.joinable()) receiverTask_.join();
  std::deque<std::shared_ptr<UDPSession>> pending;
  {
    base::MutexLock lk(mu_);
    pending.swap(backlog_);
  }
  for (auto& s : pending) s->Close();
  return core_->listenerClosed();
}

void Listener::receiver() {
  const size_t minLen = static_cast<size_t>(headerSize_) + SEGMENT_HEADER_SIZE;
  for (;;) {
    uint8_t* buf = datagramBufferPool().Get();
    udpAddr from;
    socklen_t alen = sizeof from.ss;
    ssize_t n = ::recvfrom(core_->fd(), buf, MAX_DATAGRAM_SIZE, 0,
                           reinterpret_cast<sockaddr*>(&from.ss), &alen);
    if (stopping_.load(std::memory_order_acquire)) {
      datagramBufferPool().Put(buf);
      return;
    }
    if (n < 0) {
      int e = errno;
      datagramBufferPool().Put(buf);
      if (transientRecvError(e)) continue;
      {
        base::MutexLock lk(mu_);
        err_ = base::Error::FromErrno("read udp " + Addr(), e);
      }
      cv_.NotifyAll();
      return;
    }
    from.len = alen;
    if (static_cast<size_t>(n) < minLen) {
      Add(SharedSnmp.InErrs, 1);
      datagramBufferPool().Put(buf);
      continue;
    }
    if (auto s = core_->find(addrKey(from))) {
      s->deliver({buf, static_cast<size_t>(n), false});
      continue;
    }
    admit(buf, static_cast<size_t>(n), from);
  }
}

void Listener::admit(uint8_t* buf, size_t n, const udpAddr& from) {
  // Only a datagram that proves the key opens a session; a parity shard carries no
  // conversation id.
  size_t kcpOff = CIPHER_HEADER_SIZE;
  bool ok = openDatagram(*block_, buf, n);
  if (ok && headerSize_ > static_cast<int>(CIPHER_HEADER_SIZE)) {
    ok = base::GetU16(buf + CIPHER_HEADER_SIZE + 4) == FEC_TYPE_DATA;
    kcpOff += FEC_HEADER_SIZE_PLUS2;
  }
  const addrKey key(from);
  const uint32_t conv = ok ? base::GetU32(buf + kcpOff) : 0;
  if (!ok || core_->closedConversation(key, conv)) {
    datagramBufferPool().Put(buf);
    return;
  }
  std::shared_ptr<UDPSession> s;
  {
    base::MutexLock lk(mu_);
    if (closed_ || backlog_.size() >= ACCEPT_BACKLOG) {
      datagramBufferPool().Put(buf);
      return;
    }
    base::Error err;
    s = UDPSession::newUDPSession(conv, dataShards_, parityShards_,
                                  std::make_unique<listenerConn>(core_, key), from, block_, true,
                                  &err);
    if (!s) {
      datagramBufferPool().Put(buf);
      return;
    }
    core_->added(key, s);
    backlog_.push_back(s);
  }
  cv_.NotifyAll();
  s->deliver({buf, n, true});
}

}  // namespace kcp
