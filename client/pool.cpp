#include "client/pool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/shortage_log.h"
#include "client/parent_monitor.h"
#include "client/snmp_logger.h"
#include "kcp/sess.h"
#include "tunnel/framing_check.h"
#include "tunnel/relay.h"
#include "tunnel/transport_options.h"

namespace client {

namespace {

// Settings in seconds as durations; bounded so that "now + duration" cannot overflow.
std::chrono::milliseconds secondsSetting(int64_t s) {
  constexpr int64_t LIMIT = int64_t{50} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp(s, -LIMIT, LIMIT));
}

}  // namespace

// --- createConn ---

strand::SessionResult createConn(const Config& config,
                                 const std::shared_ptr<kcp::BlockCrypt>& block,
                                 const strand::Config& muxConfig, troubleSource* trouble) {
  kcp::DialResult dialed = kcp::DialWithOptions(
      config.RemoteAddr, block, tunnel::toInt(config.DataShard), tunnel::toInt(config.ParityShard));
  if (dialed.err) return {nullptr, dialed.err.Wrap("createConn()")};
  const std::shared_ptr<kcp::UDPSession>& kcpconn = dialed.sess;
  kcpconn->SetAnswerWait(secondsSetting(config.AnswerWait));
  // A server that frames its stream otherwise ends the session at its first bytes.
  tunnel::checkedStream conn =
      tunnel::watchFraming(tunnel::configureSession(kcpconn, config), kcpconn, false);
  strand::SessionResult session = strand::Client(conn.conn, muxConfig);
  if (session.err) {
    // Nothing else holds the UDP session: release its socket and tasks now, or a retry loop
    // over a refused configuration would leak one per second.
    kcpconn->Close();
    return {nullptr, session.err.Wrap("createConn()")};
  }
  LOG("connection:", kcpconn->LocalAddr(), "->", kcpconn->RemoteAddr());
  if (trouble) {
    // Weak: the multiplexer session owns the streams and outlives this source's last use.
    std::weak_ptr<kcp::UDPSession> udp = kcpconn;
    std::weak_ptr<tunnel::framingCheck> framing = conn.check;
    *trouble = [udp, framing]() -> std::string {
      if (auto f = framing.lock()) {
        if (std::string t = f->Trouble(); !t.empty()) return t;
      }
      auto u = udp.lock();
      return u ? u->Trouble() : std::string();
    };
  }
  return session;
}

std::shared_ptr<strand::Session> retryCreateConn(const sessionFactory& create,
                                                 std::chrono::milliseconds retryDelay,
                                                 troubleSource* trouble) {
  for (;;) {
    createResult r = create();
    if (!r.err) {
      if (trouble) *trouble = std::move(r.trouble);
      return r.session;
    }
    LOG("re-connecting:", r.err);
    std::this_thread::sleep_for(retryDelay);
  }
}

// --- scavenger ---

void scavengeQueue::Put(std::shared_ptr<strand::Session> sess, troubleSource trouble) {
  {
    base::MutexLock lk(mu_);
    while (q_.size() >= CAPACITY) cv_.Wait(mu_);
    q_.push_back({std::move(sess), std::move(trouble)});
  }
  cv_.NotifyAll();
}

std::shared_ptr<strand::Session> scavengeQueue::TakeUntil(base::TimePoint deadline,
                                                          base::DieEvent* stop,
                                                          troubleSource* trouble) {
  int handle = stop ? stop->Subscribe(&mu_, &cv_) : -1;
  std::shared_ptr<strand::Session> sess;
  {
    base::MutexLock lk(mu_);
    while (q_.empty() && !(stop && stop->Fired())) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (!q_.empty() && !(stop && stop->Fired())) {
      sess = std::move(q_.front().session);
      if (trouble) *trouble = std::move(q_.front().trouble);
      q_.pop_front();
    }
  }
  if (stop) stop->Unsubscribe(handle);
  if (sess) cv_.NotifyAll();  // room for a waiting Put
  return sess;
}

void scavenger(scavengeQueue& queue, std::chrono::milliseconds scavengeTTL,
               std::chrono::milliseconds tick, base::DieEvent* stop) {
  struct scavengeSession {
    std::shared_ptr<strand::Session> session;
    base::TimePoint ts;
    troubleSource trouble;
  };
  std::list<scavengeSession> held;
  base::TimePoint nextTick = base::Clock::now() + tick;
  for (;;) {
    // With nothing held there is nothing to tick for: wait for the next session alone, so an
    // idle client does not wake every tick.
    troubleSource trouble;
    std::shared_ptr<strand::Session> sess =
        queue.TakeUntil(held.empty() ? base::kNoDeadline : nextTick, stop, &trouble);
    if (stop && stop->Fired()) return;
    base::TimePoint now = base::Clock::now();
    if (sess) {
      // Checked at the next tick of a ticker that had run all along.
      if (held.empty()) {
        while (nextTick <= now) nextTick += tick;
      }
      held.push_back({std::move(sess), now, std::move(trouble)});
      LOG("session marked as expired");
      continue;
    }
    if (now < nextTick) continue;
    // A ticker keeps no backlog: ticks missed while busy are dropped.
    while (nextTick <= now) nextTick += tick;
    for (auto it = held.begin(); it != held.end();) {
      strand::Session& s = *it->session;
      if (s.NumStreams() == 0 || s.IsClosed()) {
        // Only a session that closed by itself failed; one we close now ends normally.
        std::string why = s.IsClosed() && it->trouble ? it->trouble() : std::string();
        if (why.empty()) {
          LOG("session normally closed");
        } else {
          LOG("session closed:", why);
        }
        s.Close();
        it = held.erase(it);
      } else if (scavengeTTL.count() >= 0 && now - it->ts >= scavengeTTL) {
        LOG("session reached scavenge ttl");
        s.Close();
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// --- pool ---

sessionPool::sessionPool(int64_t conn, std::chrono::milliseconds autoExpire, sessionFactory create,
                         scavengeQueue& queue, std::chrono::milliseconds retryDelay)
    // Start-up refuses a pool of zero slots; should one get here, it serves as one slot.
    : slots_(std::max<size_t>(1, static_cast<uint16_t>(conn))),
      autoExpire_(autoExpire),
      create_(std::move(create)),
      queue_(queue),
      retryDelay_(retryDelay) {}

void sessionPool::Fill() {
  for (size_t i = 0; i < slots_.size(); i++) {
    poolSlot& slot = slots_[i];
    if (i == 0) {
      slot.session = retryCreateConn(create_, retryDelay_, &slot.trouble);
    } else {
      // The server was reached for the first slot, so a later one that still fails after a
      // few tries most likely lacks threads, descriptors or memory (any error counts, though:
      // a lookup or a route that fails now too). The client ends rather than run short.
      createResult r;
      for (int attempt = 1; attempt <= FILL_ATTEMPTS; attempt++) {
        r = create_();
        if (!r.err) break;
        LOG("re-connecting:", r.err);
        if (attempt < FILL_ATTEMPTS) std::this_thread::sleep_for(retryDelay_);
      }
      if (r.err) {
        // Serving on would leave no task for the connections themselves.
        LOG("pool:", "only", i, "of", slots_.size(), "sessions could be made; lower -conn:", r.err);
        std::fflush(nullptr);
        ::_exit(1);
      }
      slot.session = r.session;
      slot.trouble = std::move(r.trouble);
    }
    slot.ttl = base::Clock::now() + autoExpire_;
  }
}

std::shared_ptr<strand::Session> sessionPool::Next() {
  poolSlot& slot = slots_[nextSlot_ % slots_.size()];
  bool expired = autoExpire_.count() > 0 && base::Clock::now() > slot.ttl;
  if (slot.session->IsClosed()) {
    queue_.Put(std::move(slot.session), std::move(slot.trouble));
    slot.session = retryCreateConn(create_, retryDelay_, &slot.trouble);
    slot.ttl = base::Clock::now() + autoExpire_;
  } else if (expired) {
    // A session that is only old still serves: until a new one can be made (the server out
    // of reach, the system out of descriptors) the connections go on over it, where waiting
    // for the new one would leave every one of them hanging. Tried again a retry delay on.
    createResult r = create_();
    if (r.err) {
      LOG("re-connecting:", r.err);
      slot.ttl = base::Clock::now() + retryDelay_;
    } else {
      queue_.Put(std::move(slot.session), std::move(slot.trouble));
      slot.session = r.session;
      slot.trouble = std::move(r.trouble);
      slot.ttl = base::Clock::now() + autoExpire_;
    }
  }
  nextSlot_++;
  return slot.session;
}

// --- accept loop ---

acceptAction classifyAcceptError(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
      return acceptAction::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return acceptAction::pause;
    default:
      return acceptAction::fatal;
  }
}

namespace {

// Ends an accepted connection with a reset: nothing is left to serve it, and its user must
// learn so at once instead of waiting on a connection that nobody reads.
void resetConnection(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One descriptor held back for the day none is left: the accept loop then gives it up for an
// instant to take a waiting connection and reset it. Without it the kernel goes on completing
// connections into the backlog, and each of them hangs, connected, until descriptors come
// back.
class spareDescriptor {
 public:
  explicit spareDescriptor(int listenFd) : listenFd_(listenFd) { Take(); }
  ~spareDescriptor() { Release(); }
  spareDescriptor(const spareDescriptor&) = delete;
  spareDescriptor& operator=(const spareDescriptor&) = delete;

  bool Held() const { return fd_ >= 0; }
  void Take() {
    if (fd_ < 0) fd_ = ::fcntl(listenFd_, F_DUPFD_CLOEXEC, 0);
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const int listenFd_;
  int fd_ = -1;
};

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

}  // namespace

void acceptLoop(int listenFd, sessionPool& pool, std::chrono::milliseconds pause,
                base::DieEvent* stop) {
  // A shortage lasts as long as the connections holding the resources: wait longer each
  // time, and say so at most once per logEvery rather than at every try.
  const auto longest = pause * ACCEPT_PAUSE_GROWTH;
  const auto logEvery = pause * ACCEPT_LOG_EVERY;
  auto wait = pause;
  base::ShortageLog shortage("accept:", logEvery);
  spareDescriptor spare(listenFd);
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && outOfDescriptors(errno) && spare.Held()) {
      // The spare makes room for the next connection; should none be left once it is taken
      // (the spare cannot be had back), the connection is reset at once.
      const int e = errno;
      spare.Release();
      fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      spare.Take();
      if (fd >= 0 && !spare.Held() && !(stop && stop->Fired())) {
        resetConnection(fd);
        spare.Take();
        shortage.Note(std::string(std::strerror(e)) + ": new connections refused");
        continue;
      }
    }
    if (stop && stop->Fired()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      int e = errno;
      switch (classifyAcceptError(e)) {
        case acceptAction::retry:
          continue;
        case acceptAction::pause: {
          shortage.Note(std::strerror(e));
          std::this_thread::sleep_for(wait);
          wait = std::min<std::chrono::milliseconds>(wait * 2, longest);
          continue;
        }
        case acceptAction::fatal:
          LOG("accept:", std::strerror(e));
          std::fflush(nullptr);
          ::_exit(1);
      }
    }
    wait = pause;
    shortage.End("connections accepted again");
    spare.Take();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto local = std::make_shared<tunnel::tcpConn>(fd);
    std::shared_ptr<strand::Session> sess = pool.Next();
    if (!tunnel::startTask([sess, local] { tunnel::handleClient(sess, local); })) {
      LOG("relay:", "no task for the connection, dropped");
      tunnel::refuse(*local);
    }
  }
}

void runClient(int listenFd, const Config& config, std::shared_ptr<kcp::BlockCrypt> block,
               const strand::Config& muxConfig) {
  // Lives for the rest of the process, as everything started here.
  auto* settings = new Config(config);
  auto* queue = new scavengeQueue;
  auto* pool = new sessionPool(
      config.Conn, secondsSetting(config.AutoExpire),
      [settings, block, muxConfig] {
        troubleSource trouble;
        createResult r = createConn(*settings, block, muxConfig, &trouble);
        r.trouble = std::move(trouble);
        return r;
      },
      *queue);
  // The process's own tasks are few and started once; without them it cannot run at all.
  try {
    // Watched before the pool is filled: filling retries for as long as the server address
    // does not resolve, and a client whose host has gone must not wait that out.
    startParentMonitor();
    pool->Fill();
    std::thread(scavenger, std::ref(*queue), secondsSetting(config.ScavengeTTL),
                std::chrono::seconds(1), nullptr)
        .detach();
    startSnmpLogger(config.SnmpLog, config.SnmpPeriod);
  } catch (const std::system_error& e) {
    LOG("start-up:", "cannot start a task:", e.code().message());
    std::fflush(nullptr);
    ::_exit(1);
  }
  acceptLoop(listenFd, *pool);
  std::fflush(nullptr);
  ::_exit(1);  // acceptLoop never returns without a stop event
}

}  // namespace client
