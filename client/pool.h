// The client's pool of multiplexer sessions to the server: creating each session over its
// own UDP session (retried every second until it succeeds), the accept loop that hands each
// local connection to the next slot in turn, lazy replacement of closed or expired sessions,
// and the scavenger that closes replaced sessions once idle or past their grace time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "client/config.h"
#include "strand/mux.h"
#include "strand/session.h"

namespace kcp {
class BlockCrypt;
}

namespace client {

// Says what has gone wrong with a session's peer (see UDPSession::Trouble), empty when
// nothing has or nothing can tell.
using troubleSource = std::function<std::string()>;

// Dials one UDP session to config.RemoteAddr, applies the transport settings and starts a
// client multiplexer session on it (through a compStream unless NoComp), watching the
// server's answers and the framing of its stream. Errors are wrapped with "createConn()"; a
// UDP session whose multiplexer could not start is closed again. With trouble, *trouble is
// set to what tells of the new session's troubles.
strand::SessionResult createConn(const Config& config,
                                 const std::shared_ptr<kcp::BlockCrypt>& block,
                                 const strand::Config& muxConfig, troubleSource* trouble = nullptr);

// What a sessionFactory makes: the session or the error, and what tells of its troubles.
struct createResult {
  std::shared_ptr<strand::Session> session;
  base::Error err;
  troubleSource trouble;  // may be empty
  createResult() = default;
  // Implicit, so that a factory may return a plain SessionResult (without a trouble source).
  createResult(strand::SessionResult r) : session(std::move(r.session)), err(std::move(r.err)) {}
};

using sessionFactory = std::function<createResult()>;

// Calls create until it succeeds, logging "re-connecting:" and the error and waiting
// `retryDelay` after each failure. Never fails; may never return. With trouble, *trouble is
// set to the new session's trouble source.
std::shared_ptr<strand::Session> retryCreateConn(
    const sessionFactory& create, std::chrono::milliseconds retryDelay = std::chrono::seconds(1),
    troubleSource* trouble = nullptr);

// The hand-over of replaced sessions from the accept loop to the scavenger.
class scavengeQueue {
 public:
  static constexpr size_t CAPACITY = 128;
  scavengeQueue() = default;
  scavengeQueue(const scavengeQueue&) = delete;
  scavengeQueue& operator=(const scavengeQueue&) = delete;

  // Waits while the queue is full. trouble (optional) goes with the session.
  void Put(std::shared_ptr<strand::Session> sess, troubleSource trouble = {});
  // The oldest session, or null when none came by the deadline or `stop` fired; with
  // trouble, *trouble is set to the source that came with it.
  std::shared_ptr<strand::Session> TakeUntil(base::TimePoint deadline, base::DieEvent* stop,
                                             troubleSource* trouble = nullptr);

 private:
  struct queued {
    std::shared_ptr<strand::Session> session;
    troubleSource trouble;
  };
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<queued> q_ GUARDED_BY(mu_);
};

// Takes replaced sessions from `queue` and, at every `tick`, closes those that have no
// streams left or are closed ("session normally closed", or "session closed:" and what went
// wrong for one that closed by itself after a trouble its source tells of) and those queued
// at least `scavengeTTL` ago ("session reached scavenge ttl"); a negative `scavengeTTL`
// never closes a session with streams. Returns only when `stop` (optional) fires.
// REQUIRES: tick > 0.
void scavenger(scavengeQueue& queue, std::chrono::milliseconds scavengeTTL,
               std::chrono::milliseconds tick = std::chrono::seconds(1),
               base::DieEvent* stop = nullptr);

// The fixed-size pool. Used by the accept loop alone, so it has no lock.
class sessionPool {
 public:
  // `conn` is reduced to its low 16 bits for the number of slots; `autoExpire` of zero or
  // less disables expiry by age. REQUIRES: conn % 65536 != 0.
  sessionPool(int64_t conn, std::chrono::milliseconds autoExpire, sessionFactory create,
              scavengeQueue& queue, std::chrono::milliseconds retryDelay = std::chrono::seconds(1));
  sessionPool(const sessionPool&) = delete;
  sessionPool& operator=(const sessionPool&) = delete;

  // Fills the slots in index order. The first waits for its own success; a later one that
  // fails FILL_ATTEMPTS times in a row (the system is out of threads, descriptors or
  // memory) ends the process with a log line and status 1: a pool that took every task the
  // system gives would have none left for the connections.
  void Fill();
  static constexpr int FILL_ATTEMPTS = 3;
  // The session for the next accepted connection: slot nextSlot modulo the pool size, its
  // session replaced first when closed or expired (the old one goes to the scavenger). A
  // closed one waits for its replacement; an expired one that cannot be replaced at once
  // serves on, and the replacement is tried again once the retry delay has passed.
  std::shared_ptr<strand::Session> Next();

  size_t Size() const { return slots_.size(); }
  uint16_t NextSlot() const { return nextSlot_; }

 private:
  struct poolSlot {
    std::shared_ptr<strand::Session> session;
    troubleSource trouble;
    base::TimePoint ttl;
  };

  std::vector<poolSlot> slots_;
  const std::chrono::milliseconds autoExpire_;
  const sessionFactory create_;
  scavengeQueue& queue_;
  const std::chrono::milliseconds retryDelay_;
  uint16_t nextSlot_ = 0;
};

// What the accept loop does with an accept() failure of errno `e`.
enum class acceptAction { retry, pause, fatal };
acceptAction classifyAcceptError(int e);

// Accepts local connections for ever, each relayed by handleClient in a task of its own over
// the pool's next session. EINTR and ECONNABORTED are retried at once. Out of descriptors,
// each new connection is reset at once (a descriptor held in reserve makes room to take it),
// never left connected in the backlog; a shortage of descriptors without that reserve, of
// buffers or of memory is retried after `pause`, doubled at each further failure up to
// ACCEPT_PAUSE_GROWTH times `pause`. A shortage is logged ("accept:" and the error) when it
// begins and then at most once per ACCEPT_LOG_EVERY times `pause`, with the number of
// failures, and its end once ("accept: connections accepted again"). Any other error is
// logged and ends the process with status 1. Returns only when `stop` (optional) fires.
inline constexpr int ACCEPT_PAUSE_GROWTH = 16;
inline constexpr int ACCEPT_LOG_EVERY = 100;
void acceptLoop(int listenFd, sessionPool& pool,
                std::chrono::milliseconds pause = std::chrono::milliseconds(100),
                base::DieEvent* stop = nullptr);

// The client after its start-up: fills the pool, starts the scavenger, the statistics logger
// and the parent monitor, then serves the listener for ever.
[[noreturn]] void runClient(int listenFd, const Config& config,
                            std::shared_ptr<kcp::BlockCrypt> block,
                            const strand::Config& muxConfig);

}  // namespace client
