// Creation, settings and life cycle of a UDP session. The datagram's journey is in
// sess_output.cpp (out) and sess_input.cpp (in).
#include "kcp/sess.h"

#include <netinet/ip.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <new>
#include <system_error>

#include "kcp/clock.h"
#include "kcp/snmp.h"

namespace kcp {

namespace {

std::unique_ptr<fecDecoder> makeDecoder(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  return newFECDecoder(3 * (dataShards + parityShards), dataShards, parityShards);
}

std::unique_ptr<fecEncoder> makeEncoder(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  return newFECEncoder(dataShards, parityShards, static_cast<int>(CIPHER_HEADER_SIZE));
}

base::Error setIntOpt(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return base::Error::FromErrno("setsockopt", errno);
  }
  return {};
}

}  // namespace

DialResult DialWithOptions(const std::string& raddr, std::shared_ptr<BlockCrypt> block,
                           int dataShards, int parityShards) {
  udpAddr addr;
  if (auto err = resolveUDPAddr(raddr, &addr)) return {nullptr, err};
  std::unique_ptr<connectedUDPConn> conn;
  if (auto err = connectedUDPConn::Dial(addr, &conn)) return {nullptr, err};
  return NewConn(raddr, std::move(block), dataShards, parityShards, std::move(conn));
}

DialResult NewConn(const std::string& raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                   int parityShards, std::unique_ptr<packetConn> conn) {
  udpAddr addr;
  if (auto err = resolveUDPAddr(raddr, &addr)) return {nullptr, err};
  base::Error err;
  auto s = UDPSession::newUDPSession(RandomConv(), dataShards, parityShards, std::move(conn), addr,
                                     std::move(block), false, &err);
  return {s, err};
}

UDPSession::UDPSession(passKey, uint32_t conv, int dataShards, int parityShards,
                       std::unique_ptr<packetConn> conn, const udpAddr& remote,
                       std::shared_ptr<BlockCrypt> block)
    : conv_(conv),
      remote_(remote),
      conn_(std::move(conn)),
      block_(std::move(block)),
      fecDecoder_(makeDecoder(dataShards, parityShards)),
      fecEncoder_(makeEncoder(dataShards, parityShards)),
      headerSize_(static_cast<int>(CIPHER_HEADER_SIZE) +
                  (fecEncoder_ ? static_cast<int>(FEC_HEADER_SIZE_PLUS2) : 0)),
      kcp_(conv,
           // The engine calls back only from inside a call made under mu_ (kcp_ is guarded by
           // it), and every packet it assembles holds at least one segment header.
           [this](const uint8_t* buf, int size) REQUIRES(mu_) {
             assert(size >= static_cast<int>(SEGMENT_HEADER_SIZE));
             output(buf, static_cast<size_t>(size));
           }),
      parityChoice_(dataShards, parityShards),
      recvbuf_(MAX_DATAGRAM_SIZE),
      ext_(new uint8_t[OUTBOUND_BATCH * MAX_DATAGRAM_SIZE]),
      queue_(die_) {
  base::MutexLock lk(mu_);
  kcp_.SetMtu(static_cast<int>(MTU_DEFAULT) - headerSize_);
  // On a real path a window's worth sent at once overflows the bottleneck queue.
  kcp_.SetPacing(true);
  sendBatch_.reserve(2 * OUTBOUND_BATCH + (fecEncoder_ ? fecEncoder_->parityShards() : 0));
  toEncrypt_.reserve(OUTBOUND_BATCH + (fecEncoder_ ? fecEncoder_->parityShards() : 0));
}

std::shared_ptr<UDPSession> UDPSession::newUDPSession(
    uint32_t conv, int dataShards, int parityShards, std::unique_ptr<packetConn> conn,
    const udpAddr& remote, std::shared_ptr<BlockCrypt> block, bool passive, base::Error* err) {
  std::shared_ptr<UDPSession> s;
  try {
    s = std::make_shared<UDPSession>(passKey{}, conv, dataShards, parityShards, std::move(conn),
                                     remote, std::move(block));
  } catch (const std::bad_alloc&) {
    *err = base::Error::FromErrno("new session", ENOMEM);
    return nullptr;
  }
  if (passive) {
    base::MutexLock lk(s->mu_);
    s->unprovenLocked(true);
  }
  if (base::Error e = s->start(passive)) {
    *err = e;
    return nullptr;
  }
  return s;
}

base::Error UDPSession::start(bool passive) {
  // A session reading its own socket wakes now and then to look at its path (watchPath).
  if (conn_->Readable()) {
    setReceiveWait(conn_->Fd(), PATH_CHECK_EVERY);
    // Without it the receiver still works, waking now and then to look at its path.
    if (conn_->ReadyWithFd()) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // Counted open first, so that a start that fails half-way is undone by a plain Close.
  uint64_t c = SharedSnmp.CurrEstab.fetch_add(1) + 1;
  // A task that runs out of memory fails its session, which its user then closes; the
  // process goes on.
  auto guarded = [this](void (UDPSession::*task)()) {
    return [this, task] {
      try {
        (this->*task)();
      } catch (const std::bad_alloc&) {
        {
          base::MutexLock lk(mu_);
          failLocked(base::Error::FromErrno("session", ENOMEM));
        }
        tellHook();
      }
    };
  };
  try {
    readDieHandle_ = die_.Subscribe(&mu_, &readCv_);
    writeDieHandle_ = die_.Subscribe(&mu_, &writeCv_);
    Updater::Default().addSession(this);
    if (conn_->Readable()) {
      receiverTask_ = std::thread(guarded(&UDPSession::receiver));
    } else {
      readLoopTask_ = std::thread(guarded(&UDPSession::readLoop));
    }
  } catch (const std::system_error& e) {
    // Out of threads: this session fails, the process goes on. The socket is not released
    // through its owner, which never learnt of this session; it goes with the object.
    shutDown(false);
    return base::Error::FromErrno("new session: start task", e.code().value());
  } catch (const std::bad_alloc&) {
    shutDown(false);
    return base::Error::FromErrno("new session: start task", ENOMEM);
  }
  Add(passive ? SharedSnmp.PassiveOpens : SharedSnmp.ActiveOpens, 1);
  uint64_t m = SharedSnmp.MaxConn.load();
  if (c > m) SharedSnmp.MaxConn.compare_exchange_strong(m, c);
  return {};
}

UDPSession::~UDPSession() {
  Close();
  std::lock_guard<std::mutex> lk(joinMu_);
  if (readLoopTask_.joinable()) readLoopTask_.join();
  if (receiverTask_.joinable()) receiverTask_.join();
  // The scheduler let go of the session in Close, and its receiver has ended.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Error UDPSession::Close() { return shutDown(true); }

base::Error UDPSession::shutDown(bool releaseSocket) {
  Updater::Default().removeSession(this);
  {
    base::MutexLock lk(mu_);
    if (isClosed_) return errBrokenPipe();
    isClosed_ = true;
    if (receiverResting_) wakeReceiverLocked();
  }
  die_.Fire();
  tellHook();  // a consumer fed by the hook learns of the close from its next TryRead
  Add(SharedSnmp.CurrEstab, static_cast<uint64_t>(-1));
  // Wake the receiver's pending read, and wait for both tasks before the descriptor is
  // released, so that no task can ever touch a number the system has handed out again.
  conn_->Shutdown();
  {
    std::lock_guard<std::mutex> lk(joinMu_);
    if (readLoopTask_.joinable()) readLoopTask_.join();
    if (receiverTask_.joinable()) receiverTask_.join();
  }
  base::MutexLock lk(fdMu_);
  fdReleased_ = true;
  return releaseSocket ? conn_->Close() : base::Error{};
}

void UDPSession::failLocked(base::Error err) {
  if (failed_) return;
  failed_ = std::move(err);
  readCv_.NotifyAll();
  writeCv_.NotifyAll();
}

std::string UDPSession::LocalAddr() const { return conn_->LocalAddr(); }

Updatable::Next UDPSession::update() {
  base::MutexLock lk(mu_);
  // The shared updater runs this for every session: out of memory this one fails (its user
  // sees the error and closes it) and is parked, the others go on.
  try {
    kcp_.flush(false);
    sendPending();
  } catch (const std::bad_alloc&) {
    failLocked(base::Error::FromErrno("session", ENOMEM));
    parked_ = true;
    return {std::chrono::milliseconds(kcp_.Interval()), true};
  }
  if (!kcp_.WriteBlocked()) notifyWriteEvent();
  // An idle block's flush emits nothing: until a call brings work, flushing it is only cost.
  parked_ = kcp_.Idle();
  // Whatever sent data, it is in flight after a flush: the receiver watches for its answer.
  if (receiverResting_ && kcp_.HasInFlight()) wakeReceiverLocked();
  return {std::chrono::milliseconds(kcp_.Interval()), parked_};
}

bool UDPSession::stillIdle() {
  base::MutexLock lk(mu_);
  return parked_ && !isClosed_ && kcp_.Idle();
}

bool UDPSession::unparkLocked(bool force) {
  if (!parked_ || (!force && kcp_.Idle())) return false;
  parked_ = false;
  return true;
}

void UDPSession::SetDeadline(base::TimePoint t) {
  base::MutexLock lk(mu_);
  rd_ = t;
  wd_ = t;
}

void UDPSession::SetReadDeadline(base::TimePoint t) {
  base::MutexLock lk(mu_);
  rd_ = t;
}

void UDPSession::SetWriteDeadline(base::TimePoint t) {
  base::MutexLock lk(mu_);
  wd_ = t;
}

void UDPSession::SetStreamMode(bool enable) {
  base::MutexLock lk(mu_);
  kcp_.SetStream(enable);
  streamMode_ = enable;
}

void UDPSession::SetWriteDelay(bool delay) {
  base::MutexLock lk(mu_);
  writeDelay_ = delay;
}

void UDPSession::SetFlushLoneWrites(bool on) {
  base::MutexLock lk(mu_);
  flushLoneWrites_ = on;
}

// The engine's setters go through withKCP, which un-parks the session.
void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  withKCP([=](KCP& k) { k.NoDelay(nodelay, interval, resend, nc); });
}

void UDPSession::SetWindowSize(int sndwnd, int rcvwnd) {
  withKCP([=](KCP& k) { k.SetWindows(sndwnd, rcvwnd); });
}

void UDPSession::SetRateEstimate(bool on) {
  withKCP([=](KCP& k) { k.Rate().EnableEstimate(on); });
}

void UDPSession::SetThinRepair(int maxInFlight) {
  withKCP([=](KCP& k) { k.SetThinRepair(maxInFlight); });
}

bool UDPSession::SetMtu(int mtu) {
  if (mtu > static_cast<int>(MAX_DATAGRAM_SIZE)) return false;
  base::MutexLock lk(mu_);
  if (mtu - headerSize_ >= static_cast<int>(MTU_MIN)) mtu_ = mtu;
  // An unproven address keeps its small segments until it is proven.
  if (!proof_.shrunk) kcp_.SetMtu(mtu - headerSize_);
  return true;
}

void UDPSession::unprovenLocked(bool shrink) {
  proof_ = {false, shrink, 0, 0, currentMs()};
  provenFlag_->store(false, std::memory_order_release);
  if (shrink) kcp_.SetMtu(UNPROVEN_KCP_MTU);
}

void UDPSession::noteFromAddressLocked(const uint8_t* p, size_t n, size_t wire, bool handed) {
  if (proof_.proven) return;
  if (handed && proof_.precounted) {
    proof_.precounted = false;
  } else {
    proof_.in += wire;
  }
  if (p == nullptr || !kcp_.AcknowledgesSentSince(p, n, proof_.since)) return;
  proof_.proven = true;
  provenFlag_->store(true, std::memory_order_release);
  if (proof_.shrunk) {
    proof_.shrunk = false;
    kcp_.SetMtu(mtu_ - headerSize_);
    kcp_.RepackQueue();
  }
}

bool UDPSession::mayAmplifyLocked(uint64_t bytes) {
  if (proof_.proven) return true;
  if (proof_.out + bytes > AMPLIFICATION_FACTOR * proof_.in) return false;
  proof_.out += bytes;
  return true;
}

void UDPSession::SetACKNoDelay(bool nodelay) {
  base::MutexLock lk(mu_);
  ackNoDelay_ = nodelay;
}

void UDPSession::SetDUP(int dup) {
  base::MutexLock lk(mu_);
  dup_ = dup;
}

base::Error UDPSession::setSocketOption(int level, int name, int value) {
  base::MutexLock lk(fdMu_);
  if (fdReleased_) return errBrokenPipe();
  return setIntOpt(conn_->Fd(), level, name, value);
}

base::Error UDPSession::SetDSCP(int dscp) { return setSocketOption(IPPROTO_IP, IP_TOS, dscp << 2); }

base::Error UDPSession::SetReadBuffer(int bytes) {
  return setSocketOption(SOL_SOCKET, SO_RCVBUF, bytes);
}

base::Error UDPSession::SetWriteBuffer(int bytes) {
  return setSocketOption(SOL_SOCKET, SO_SNDBUF, bytes);
}

void UDPSession::withKCP(const std::function<void(KCP&)>& fn) {
  bool wake;
  {
    base::MutexLock lk(mu_);
    fn(kcp_);
    sendPending();
    wake = unparkLocked(true);
  }
  if (wake) unpark();
}

}  // namespace kcp
