#include "kcp/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_map>

#include "base/endian.h"
#include "kcp/snmp.h"

namespace kcp {

namespace {

// Sessions a listener can hand out before Accept catches up; beyond it newcomers are dropped
// (their peers retransmit).
constexpr size_t ACCEPT_BACKLOG = 128;
// Datagrams that may wait to open a session; beyond it newcomers are dropped until the
// opener catches up (their peers retransmit), and the open sessions never wait for them.
constexpr size_t OPENING_BACKLOG = 256;
// Closed sessions remembered per remote address, so that their late datagrams are dropped
// instead of opening a new session.
constexpr size_t CLOSED_MEMORY = 4096;

bool transientRecvError(int e) {
  return e == EINTR || e == EAGAIN || e == ECONNREFUSED || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

namespace {

// The source host of an address: the address with its port (and for IPv6 the interface
// half of the address and the flow label) cleared. An IPv4 peer of a socket that takes both
// families arrives as a mapped IPv6 address, whose low half is the whole IPv4 address.
addrKey hostOf(const addrKey& key) {
  addrKey h = key;
  sockaddr_storage ss{};
  std::memcpy(&ss, h.bytes, h.len);
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = 0;
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_port = 0;
    in6->sin6_flowinfo = 0;
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) std::memset(in6->sin6_addr.s6_addr + 8, 0, 8);
  }
  std::memcpy(h.bytes, &ss, h.len);
  return h;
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
    uint64_t id = 0;  // which session of this address it is: a late Close of an older one
                      // must not touch a newer one
    uint32_t conv = 0;
    uint32_t recorded = 0;  // datagrams of it put into the replay memory
    bool closed = false;
    std::shared_ptr<const std::atomic<bool>> proven;  // the session's own flag
  };

  // The open session of key, or null; *record tells whether its datagram (which the caller
  // hands it) goes into the replay memory.
  std::shared_ptr<UDPSession> find(const addrKey& key, bool* record) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.closed) return nullptr;
    auto s = it->second.sess.lock();
    *record = s && it->second.recorded < REPLAY_RECORDED_PER_SESSION;
    if (*record) it->second.recorded++;
    return s;
  }
  // Whether key's last session was conversation conv and is closed.
  bool closedConversation(const addrKey& key, uint32_t conv) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(key);
    return it != sessions_.end() && it->second.closed && it->second.conv == conv;
  }
  // Whether one more session from key stays within limits. When it would not, *evict is the
  // oldest open session whose address has not proved itself and whose end makes room, or
  // null when there is none (evict may be null: then no candidate is looked for).
  bool withinLimits(const addrKey& key, const ListenerLimits& limits,
                    std::shared_ptr<UDPSession>* evict) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    const addrKey host = hostOf(key);
    auto h = perHost_.find(host);
    const bool hostFull = limits.MaxSessionsPerHost > 0 && h != perHost_.end() &&
                          h->second >= limits.MaxSessionsPerHost;
    const bool allFull = limits.MaxSessions > 0 && open_ >= limits.MaxSessions;
    if (!hostFull && !allFull) return true;
    if (evict == nullptr) return false;
    // Proven and closed sessions are never chosen: they leave the list for good (a proven
    // session that moves starts unproven again but stays out; it was proven once).
    while (!unproven_.empty() && !evictable(unproven_.front(), nullptr)) unproven_.pop_front();
    for (uint64_t id : unproven_) {
      if (evictable(id, hostFull ? &host : nullptr, evict)) break;
    }
    return false;
  }
  // Whether session id is open and unproven (and from host, when given); *out gets it.
  bool evictable(uint64_t id, const addrKey* host, std::shared_ptr<UDPSession>* out = nullptr)
      REQUIRES(mu_) {
    auto p = placeOf_.find(id);
    if (p == placeOf_.end() || (host && !(hostOf(p->second.key) == *host))) return false;
    auto it = sessions_.find(p->second.key);
    if (it == sessions_.end() || it->second.id != id || it->second.closed) return false;
    // The flag, not the session: a session locked here could end here, and its Close takes
    // mu_. The one chosen goes to the caller, who drops it after releasing mu_.
    if (!it->second.proven || it->second.proven->load(std::memory_order_acquire)) return false;
    if (out == nullptr) return true;
    *out = it->second.sess.lock();
    return *out != nullptr;
  }
  // A number for the next session of key, to be passed to added and sessionClosed.
  uint64_t nextID() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    return ++lastID_;
  }
  // Counted open first: should a table below run out of memory, the caller closes the
  // session, and sessionClosed, which takes it out of whatever it reached, stays balanced.
  void added(const addrKey& key, uint64_t id, const std::shared_ptr<UDPSession>& s) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    open_++;
    sessions_[key] = entry{s, id, s->GetConv(), 1, false, s->provenFlag()};
    perHost_[hostOf(key)]++;
    placeOf_[id] = {key, s->GetConv()};
    byConv_[s->GetConv()] = id;
    unproven_.push_back(id);
  }
  // The open session of conversation conv and its address, or null.
  std::shared_ptr<UDPSession> liveByConv(uint32_t conv, addrKey* key) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto c = byConv_.find(conv);
    if (c == byConv_.end()) return nullptr;
    auto p = placeOf_.find(c->second);
    if (p == placeOf_.end()) return nullptr;
    auto it = sessions_.find(p->second.key);
    if (it == sessions_.end() || it->second.closed || it->second.id != c->second) return nullptr;
    *key = p->second.key;
    return it->second.sess.lock();
  }
  // Moves the open session at from to the address to, which must have none open; false
  // when either does not hold.
  bool move(const addrKey& from, const addrKey& to) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    if (auto it = sessions_.find(from); it == sessions_.end() || it->second.closed) return false;
    if (auto t = sessions_.find(to); t != sessions_.end() && !t->second.closed) return false;
    // The new address's place first: should there be no memory for it, nothing has changed.
    entry& dest = sessions_[to];
    auto it = sessions_.find(from);  // again: the insertion may have moved the table
    entry e = std::move(it->second);
    // The old address keeps the conversation as closed there, so that late datagrams from it
    // open nothing once the session has ended.
    it->second = entry{{}, 0, e.conv, 0, true, nullptr};
    if (auto p = placeOf_.find(e.id); p != placeOf_.end()) p->second.key = to;
    dest = std::move(e);
    remember(from);  // after: it may drop old closed entries, which dest no longer is
    auto h = perHost_.find(hostOf(from));
    if (h != perHost_.end() && --h->second == 0) perHost_.erase(h);
    perHost_[hostOf(to)]++;
    return true;
  }
  base::Error sessionClosed(addrKey key, uint64_t id) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    // The session may have moved since it opened: its current address is the one to close.
    if (auto p = placeOf_.find(id); p != placeOf_.end()) {
      key = p->second.key;
      if (auto c = byConv_.find(p->second.conv); c != byConv_.end() && c->second == id) {
        byConv_.erase(c);
      }
      placeOf_.erase(p);
    }
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second.id == id && !it->second.closed) {
      it->second.closed = true;
      it->second.sess.reset();
      remember(key);
    }
    open_--;
    auto h = perHost_.find(hostOf(key));
    if (h != perHost_.end() && --h->second == 0) perHost_.erase(h);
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
  // Keeps the closed entry of key for a while, the oldest forgotten past CLOSED_MEMORY. Out
  // of memory it is forgotten at once: a late datagram of it may then open a session, which
  // its frame wait ends; that is better than a close that fails.
  void remember(const addrKey& key) REQUIRES(mu_) {
    try {
      closedOrder_.push_back(key);
    } catch (const std::bad_alloc&) {
      sessions_.erase(key);
      return;
    }
    while (closedOrder_.size() > CLOSED_MEMORY) {
      auto old = sessions_.find(closedOrder_.front());
      if (old != sessions_.end() && old->second.closed) sessions_.erase(old);
      closedOrder_.pop_front();
    }
  }

  base::Error releaseIfIdle() REQUIRES(mu_) {
    if (!listenerClosed_ || open_ > 0) return {};
    int fd = fd_.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0) return base::Error::FromErrno("close", errno);
    return {};
  }

  std::atomic<int> fd_;
  base::Mutex mu_;
  std::unordered_map<addrKey, entry, addrKey::Hash> sessions_ GUARDED_BY(mu_);
  std::unordered_map<addrKey, size_t, addrKey::Hash> perHost_ GUARDED_BY(mu_);
  std::deque<addrKey> closedOrder_ GUARDED_BY(mu_);
  // Where each open session is now and its conversation, and which open session holds each
  // conversation (the latest to open, should two peers pick the same one).
  struct place {
    addrKey key{udpAddr{}};
    uint32_t conv = 0;
  };
  std::unordered_map<uint64_t, place> placeOf_ GUARDED_BY(mu_);
  std::unordered_map<uint32_t, uint64_t> byConv_ GUARDED_BY(mu_);
  // Sessions in the order they opened, those known proven or closed dropped from the front:
  // the candidates for eviction.
  std::deque<uint64_t> unproven_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  uint64_t lastID_ GUARDED_BY(mu_) = 0;
  bool listenerClosed_ GUARDED_BY(mu_) = false;
};

namespace {

// A listener session's view of the shared socket: it sends to its remote, and its listener
// feeds it what arrives.
class listenerConn final : public packetConn {
 public:
  listenerConn(std::shared_ptr<listenerCore> core, const addrKey& key, uint64_t id,
               const udpAddr& remote)
      : core_(std::move(core)), key_(key), id_(id), dest_(remote) {}

  // Datagrams go to the peer's latest address, whatever the session passes.
  ssize_t WriteTo(const uint8_t* buf, size_t n, const udpAddr&) override {
    const udpAddr to = dest();
    for (;;) {
      ssize_t r = ::sendto(core_->fd(), buf, n, MSG_NOSIGNAL, to.sa(), to.len);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  int WriteBatch(const iovec* msgs, int n, const udpAddr&, uint64_t* bytes) override {
    const udpAddr to = dest();
    return sendDatagrams(core_->fd(), msgs, n, to.sa(), to.len, bytes);
  }
  void SetRemote(const udpAddr& to) override EXCLUDES(destMu_) {
    base::MutexLock lk(destMu_);
    dest_ = to;
  }
  std::string RemoteAddr() const override { return dest().String(); }
  bool Readable() const override { return false; }
  ssize_t Read(uint8_t*, size_t) override {
    errno = EOPNOTSUPP;
    return -1;
  }
  void Shutdown() override {}
  base::Error Close() override { return core_->sessionClosed(key_, id_); }
  int Fd() const override { return core_->fd(); }

 private:
  udpAddr dest() const EXCLUDES(destMu_) {
    base::MutexLock lk(destMu_);
    return dest_;
  }

  const std::shared_ptr<listenerCore> core_;
  const addrKey key_;  // where it opened; the core knows where it is now
  const uint64_t id_;
  mutable base::Mutex destMu_;
  udpAddr dest_ GUARDED_BY(destMu_);
};

int fecHeaderSize(int dataShards, int parityShards) {
  bool fec = dataShards > 0 && parityShards > 0 && dataShards + parityShards <= 256;
  return static_cast<int>(CIPHER_HEADER_SIZE) + (fec ? static_cast<int>(FEC_HEADER_SIZE_PLUS2) : 0);
}

}  // namespace

ListenResult ListenWithOptions(const std::string& laddr, std::shared_ptr<BlockCrypt> block,
                               int dataShards, int parityShards, const ListenerMemory& memory) {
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
                                      dataShards, parityShards, memory);
  l->coalesces_ = enableReceiveOffload(fd);
  try {
    l->start();
  } catch (const std::system_error& e) {
    return {nullptr, base::Error::Make(std::string("listenUDP: no task: ") + e.what())};
  }
  return {l, {}};
}

Listener::Listener(std::shared_ptr<listenerCore> core, std::shared_ptr<BlockCrypt> block,
                   int dataShards, int parityShards, const ListenerMemory& memory)
    : core_(std::move(core)),
      block_(std::move(block)),
      dataShards_(dataShards),
      parityShards_(parityShards),
      headerSize_(fecHeaderSize(dataShards, parityShards)),
      replay_(REPLAY_CAPACITY, memory.ReplayWindow),
      convs_(memory.ConvHorizon) {}

void Listener::start() {
  openerTask_ = std::thread([this] { opener(); });
  try {
    receiverTask_ = std::thread([this] { receiver(); });
  } catch (...) {
    stopOpener();
    throw;
  }
}

void Listener::stopOpener() {
  {
    base::MutexLock lk(openMu_);
    openerStop_ = true;
  }
  openCv_.NotifyAll();
  if (openerTask_.joinable()) openerTask_.join();
  base::MutexLock lk(openMu_);
  for (auto& o : openings_) datagramBufferPool().Put(o.buf);
  openings_.clear();
}

void Listener::SetOpeningHook(std::function<void()> hook) {
  base::MutexLock lk(openMu_);
  openingHook_ = std::move(hook);
}

Listener::~Listener() { Close(); }

std::string Listener::Addr() const { return socketLocalAddr(core_->fd()); }

size_t Listener::SessionCount() const { return core_->openCount(); }

void Listener::SetLimits(ListenerLimits limits) {
  base::MutexLock lk(mu_);
  limits_ = limits;
}

ListenerStats Listener::Stats() const {
  return {overLimit_.load(std::memory_order_relaxed), replayed_.load(std::memory_order_relaxed),
          noTask_.load(std::memory_order_relaxed),    noMemory_.load(std::memory_order_relaxed),
          moved_.load(std::memory_order_relaxed),     strays_.load(std::memory_order_relaxed),
          evicted_.load(std::memory_order_relaxed)};
}

bool Listener::withinLimits(const addrKey& key, std::shared_ptr<UDPSession>* evict) {
  ListenerLimits limits;
  {
    base::MutexLock lk(mu_);
    limits = limits_;
  }
  return core_->withinLimits(key, limits, evict);
}

AcceptResult Listener::Accept(base::TimePoint deadline) {
  base::MutexLock lk(mu_);
  while (backlog_.empty() && !closed_ && err_.ok()) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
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
  stopOpener();
  std::deque<std::shared_ptr<UDPSession>> pending;
  {
    base::MutexLock lk(mu_);
    pending.swap(backlog_);
  }
  for (auto& s : pending) s->Close();
  return core_->listenerClosed();
}

void Listener::receiver() {
  if (coalesces_) {
    receiveCoalesced();
    return;
  }
  uint8_t* bufs[RECEIVE_BATCH];
  size_t lens[RECEIVE_BATCH];
  udpAddr from[RECEIVE_BATCH];
  for (auto& b : bufs) b = nullptr;
  for (auto& b : bufs) {
    b = tryBuffer();
    if (!b) {
      noMemory();
      for (auto* p : bufs) datagramBufferPool().Put(p);
      return;
    }
  }
  for (;;) {
    int got = receiveDatagrams(core_->fd(), bufs, MAX_DATAGRAM_SIZE, lens,
                               static_cast<int>(RECEIVE_BATCH), from);
    if (stopping_.load(std::memory_order_acquire)) break;
    if (got < 0) {
      if (!readFailed(errno)) continue;
      break;
    }
    for (int i = 0; i < got; i++) {
      // A Close during the batch drops the rest, as it drops a datagram it interrupts.
      if (stopping_.load(std::memory_order_acquire)) break;
      // The datagram's buffer goes with it only once another takes its place; without one
      // the datagram is dropped and its buffer read into again.
      uint8_t* next = tryBuffer();
      if (!next) {
        noMemory_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      takeOrDrop(bufs[i], lens[i], from[i]);
      bufs[i] = next;
    }
  }
  for (auto* b : bufs) datagramBufferPool().Put(b);
}

void Listener::receiveCoalesced() {
  uint8_t* bufs[RECEIVE_RUNS];
  rxRun cuts[RECEIVE_RUNS];
  udpAddr from[RECEIVE_RUNS];
  std::unique_ptr<uint8_t[]> large(new (std::nothrow)
                                       uint8_t[RECEIVE_RUNS * COALESCED_BUFFER_SIZE]);
  if (!large) {
    noMemory();
    return;
  }
  for (size_t i = 0; i < RECEIVE_RUNS; i++) bufs[i] = large.get() + i * COALESCED_BUFFER_SIZE;
  for (;;) {
    int got = receiveRuns(core_->fd(), bufs, COALESCED_BUFFER_SIZE, cuts,
                          static_cast<int>(RECEIVE_RUNS), from);
    if (stopping_.load(std::memory_order_acquire)) break;
    if (got < 0) {
      if (!readFailed(errno)) continue;
      break;
    }
    for (int i = 0; i < got && !stopping_.load(std::memory_order_acquire); i++) {
      // Each datagram goes to its session in a buffer of its own, as without offload: the
      // session keeps it queued after the run's buffer is read again.
      forEachDatagram(bufs[i], cuts[i], [&](const uint8_t* p, size_t n) {
        if (stopping_.load(std::memory_order_acquire)) return;
        uint8_t* own = tryBuffer();
        if (!own) {
          noMemory_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        const size_t k = std::min(n, MAX_DATAGRAM_SIZE);
        std::memcpy(own, p, k);
        takeOrDrop(own, k, from[i]);
      });
    }
  }
}

bool Listener::readFailed(int e) {
  if (transientRecvError(e)) return false;
  {
    base::MutexLock lk(mu_);
    err_ = base::Error::FromErrno("read udp " + Addr(), e);
  }
  cv_.NotifyAll();
  return true;
}

uint8_t* Listener::tryBuffer() noexcept {
  try {
    return datagramBufferPool().Get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Listener::noMemory() {
  noMemory_.fetch_add(1, std::memory_order_relaxed);
  {
    base::MutexLock lk(mu_);
    err_ = base::Error::FromErrno("read udp " + Addr(), ENOMEM);
  }
  cv_.NotifyAll();
}

void Listener::takeOrDrop(uint8_t* buf, size_t n, const udpAddr& from) noexcept {
  try {
    take(buf, n, from);
  } catch (const std::bad_alloc&) {
    // Every step that can run out of memory comes before the buffer is handed on.
    noMemory_.fetch_add(1, std::memory_order_relaxed);
    datagramBufferPool().Put(buf);
  }
}

void Listener::take(uint8_t* buf, size_t n, const udpAddr& from) {
  const size_t minLen = static_cast<size_t>(headerSize_) + SEGMENT_HEADER_SIZE;
  if (n < minLen) {
    Add(SharedSnmp.InErrs, 1);
    datagramBufferPool().Put(buf);
    return;
  }
  const base::TimePoint now = base::Clock::now();
  const uint64_t key = replay_.Key(buf, n);
  if (replay_.Seen(key, now)) {
    replayed_.fetch_add(1, std::memory_order_relaxed);
    datagramBufferPool().Put(buf);
    return;
  }
  bool record = false;
  if (auto s = core_->find(addrKey(from), &record)) {
    if (record) replay_.Record(key, now);
    s->deliver({buf, n, false});
    return;
  }
  if (admit(buf, n, from)) {
    // The buffer is the session's now: nothing may throw past this point. The session's
    // conversation is remembered already, which refuses a replay of this datagram too.
    try {
      replay_.Record(key, now);
    } catch (const std::bad_alloc&) {
      noMemory_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

bool Listener::admit(uint8_t* buf, size_t n, const udpAddr& from) {
  // Only a datagram that proves the key opens a session; a parity shard carries no
  // conversation id.
  size_t kcpOff = CIPHER_HEADER_SIZE;
  bool ok = openDatagram(*block_, buf, n, &from);
  if (ok && headerSize_ > static_cast<int>(CIPHER_HEADER_SIZE)) {
    ok = base::GetU16(buf + CIPHER_HEADER_SIZE + 4) == FEC_TYPE_DATA;
    kcpOff += FEC_HEADER_SIZE_PLUS2;
  }
  const addrKey key(from);
  const uint32_t conv = ok ? base::GetU32(buf + kcpOff) : 0;
  if (ok) {
    // A conversation open elsewhere: its peer may have moved (a new network, a NAT that
    // forgot it). Only a datagram that proves itself new moves the session; the rest is a
    // replay or a straggler from an old path, and gets no answer.
    addrKey at = key;
    if (auto live = core_->liveByConv(conv, &at); live && !(at == key)) {
      if (live->provesNew(buf + kcpOff, n - kcpOff, key) && core_->move(at, key)) {
        live->moveTo(from, at, n);
        moved_.fetch_add(1, std::memory_order_relaxed);
        live->deliver({buf, n, true});
        return true;
      }
      strays_.fetch_add(1, std::memory_order_relaxed);
      datagramBufferPool().Put(buf);
      return false;
    }
  }
  if (!ok || core_->closedConversation(key, conv)) {
    datagramBufferPool().Put(buf);
    return false;
  }
  {
    base::MutexLock lk(openMu_);
    if (!openerStop_ && openings_.size() < OPENING_BACKLOG) {
      openings_.push_back({buf, n, from, conv});
      openCv_.NotifyOne();
      return true;
    }
  }
  overLimit_.fetch_add(1, std::memory_order_relaxed);
  datagramBufferPool().Put(buf);
  return false;
}

void Listener::opener() {
  for (;;) {
    opening o{};
    std::function<void()> hook;
    {
      base::MutexLock lk(openMu_);
      while (openings_.empty() && !openerStop_) openCv_.Wait(openMu_);
      if (openerStop_) return;
      o = openings_.front();
      openings_.pop_front();
      hook = openingHook_;
    }
    if (hook) hook();
    try {
      openQueued(o.buf, o.n, o.from, o.conv);
    } catch (const std::bad_alloc&) {
      // Every step that can run out of memory comes before the buffer is handed on.
      noMemory_.fetch_add(1, std::memory_order_relaxed);
      datagramBufferPool().Put(o.buf);
    }
  }
}

void Listener::openQueued(uint8_t* buf, size_t n, const udpAddr& from, uint32_t conv) {
  const addrKey key(from);
  // An earlier datagram of this peer, queued before this one, has opened its session.
  bool record = false;
  if (auto s = core_->find(key, &record)) {
    s->deliver({buf, n, true});
    return;
  }
  // The conversation opened meanwhile from another address: this one is left for the
  // receiver's roaming rule, should the peer send again from here.
  if (addrKey at = key; core_->liveByConv(conv, &at)) {
    strays_.fetch_add(1, std::memory_order_relaxed);
    datagramBufferPool().Put(buf);
    return;
  }
  // A genuine client opens every session with a fresh random id: one seen before is a
  // capture sent again, after its session and the datagram memory have both moved on.
  const base::TimePoint now = base::Clock::now();
  if (convs_.Seen(conv, now)) {
    replayed_.fetch_add(1, std::memory_order_relaxed);
    datagramBufferPool().Put(buf);
    return;
  }
  // At a limit, a session whose address never proved itself makes room: a flood from
  // forged sources then only displaces its own kind, never a client that has been answered.
  if (std::shared_ptr<UDPSession> evict; !withinLimits(key, &evict) && evict) {
    evict->Close();
    evicted_.fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<UDPSession> s = makeSession(conv, key, from, now);
  if (!s) {
    datagramBufferPool().Put(buf);
    return;
  }
  cv_.NotifyAll();
  s->deliver({buf, n, true});
}

std::shared_ptr<UDPSession> Listener::makeSession(uint32_t conv, const addrKey& key,
                                                  const udpAddr& from, base::TimePoint now) {
  std::shared_ptr<UDPSession> s;
  try {
    base::MutexLock lk(mu_);
    if (closed_ || backlog_.size() >= ACCEPT_BACKLOG) return nullptr;
    if (!core_->withinLimits(key, limits_, nullptr)) {
      // Refused quietly: a genuine peer retransmits and gets in once a slot is free.
      overLimit_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    const uint64_t id = core_->nextID();
    base::Error err;
    s = UDPSession::newUDPSession(conv, dataShards_, parityShards_,
                                  std::make_unique<listenerConn>(core_, key, id, from), from,
                                  block_, true, &err);
    if (!s) {
      // Its tasks or its memory could not be had.
      (err.Text().find(std::strerror(ENOMEM)) != std::string::npos ? noMemory_ : noTask_)
          .fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    core_->added(key, id, s);
    convs_.Record(conv, now);
    backlog_.push_back(s);
  } catch (const std::bad_alloc&) {
    // Made but not filed everywhere: closing it takes it out of the tables it reached.
    noMemory_.fetch_add(1, std::memory_order_relaxed);
    if (s) s->Close();
    return nullptr;
  }
  return s;
}

}  // namespace kcp
