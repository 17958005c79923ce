// The server side of the datagram layer: one UDP socket shared by many sessions, keyed by
// remote address. A session is created only from a data datagram that decrypts and passes
// its CRC, with the conversation id of its first segment; Accept hands new sessions out.
// A session follows its peer to a new address on a datagram that proves itself new there
// (kcp/roam.h); others from that address are dropped unanswered.
// What strangers can cost is bounded: sessions in all and per source host are limited, a
// datagram already taken in recently (a replayed capture) is dropped before it reaches a
// session or opens one, and no session opens for a conversation seen in the last day.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "kcp/conv_memory.h"
#include "kcp/crypt.h"
#include "kcp/replay.h"
#include "kcp/sess.h"

namespace kcp {

// Bounds on the sessions a listener keeps open; 0 means no bound. A source host is an IPv4
// address, or the first 64 bits of an IPv6 address (one subnet, which a single user holds).
// At a bound, the oldest session (of that host, for the per-host bound) whose address has not
// proved that it receives what is sent there is closed to make room; with none, the newcomer
// is refused.
struct ListenerLimits {
  size_t MaxSessions = 0;
  size_t MaxSessionsPerHost = 0;
};

// Counts of what a listener refused since it started.
struct ListenerStats {
  uint64_t OverLimit = 0;  // datagrams that would have opened a session beyond a limit
  uint64_t Replayed = 0;   // datagrams dropped as already taken in, or that would have
                           // opened a session for a conversation already seen
  uint64_t NoTask = 0;     // sessions that could not get their tasks
  uint64_t NoMemory = 0;   // datagrams dropped, and sessions not opened, for want of memory
  uint64_t Moved = 0;      // times a session followed its peer to a new address
  uint64_t Strays = 0;     // datagrams from a new address that proved nothing new: dropped
  uint64_t Evicted = 0;    // unproven sessions closed at a limit to make room for a newcomer
};

// Datagrams of each session that the replay memory records: enough to cover the stream's
// beginning, which is what a replay to a fresh control block could deliver again.
inline constexpr uint32_t REPLAY_RECORDED_PER_SESSION = 256;
inline constexpr size_t REPLAY_CAPACITY = 1 << 17;
inline constexpr std::chrono::seconds REPLAY_WINDOW{60};

// How long a listener remembers what it took in: datagrams (see kcp/replay.h) and the
// conversations of the sessions it opened (kcp/conv_memory.h). Tests shorten them.
struct ListenerMemory {
  std::chrono::nanoseconds ReplayWindow = REPLAY_WINDOW;
  std::chrono::nanoseconds ConvHorizon = CONV_MEMORY_HORIZON;
};

class listenerCore;

class Listener;

struct ListenResult {
  std::shared_ptr<Listener> listener;
  base::Error err;
};

// Binds a UDP socket to laddr ("host:port"; an empty host is every address) and starts
// receiving. Every session of the listener uses block and the given shard counts.
ListenResult ListenWithOptions(const std::string& laddr, std::shared_ptr<BlockCrypt> block,
                               int dataShards, int parityShards, const ListenerMemory& memory = {});

struct AcceptResult {
  std::shared_ptr<UDPSession> sess;
  base::Error err;
};

class Listener {
 public:
  // Use ListenWithOptions.
  Listener(std::shared_ptr<listenerCore> core, std::shared_ptr<BlockCrypt> block, int dataShards,
           int parityShards, const ListenerMemory& memory = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next new session; errTimeout when the deadline passes first, an error once closed.
  AcceptResult Accept(base::TimePoint deadline = base::kNoDeadline) EXCLUDES(mu_);
  // Stops receiving and closes sessions not yet accepted; the socket is released as soon as
  // no accepted session still sends through it. A second call returns "broken pipe".
  base::Error Close() EXCLUDES(mu_);
  // The local address, "host:port".
  std::string Addr() const;

  // Sessions the listener currently knows as open (for tests and tools).
  size_t SessionCount() const;

  // Takes effect for sessions opened from now on.
  void SetLimits(ListenerLimits limits) EXCLUDES(mu_);
  ListenerStats Stats() const;
  // For tests: runs on the opening task before each session is made, so that a test can hold
  // an opening and see what goes on meanwhile.
  void SetOpeningHook(std::function<void()> hook) EXCLUDES(openMu_);

 private:
  friend ListenResult ListenWithOptions(const std::string&, std::shared_ptr<BlockCrypt>, int, int,
                                        const ListenerMemory&);
  void start();
  // Reads datagrams in batches, as a session's own receiver does, and takes each in turn.
  void receiver();
  // receiver's loop where the socket has receive offload on: runs cut into datagrams.
  void receiveCoalesced();
  // A failed read: false when it passes and reading goes on, else true with the error
  // recorded for Accept.
  bool readFailed(int e) EXCLUDES(mu_);
  // A datagram buffer, or null when there is no memory for one.
  static uint8_t* tryBuffer() noexcept;
  // The receiver could not have its buffers: recorded for Accept as the error that ended it.
  void noMemory() EXCLUDES(mu_);
  // Routes one received datagram (takes ownership of buf): dropped when short or replayed,
  // handed to the open session of its source, or else to admit.
  void take(uint8_t* buf, size_t n, const udpAddr& from);
  // As take, but out of memory the datagram is dropped and counted: what strangers send must
  // never take the process down.
  void takeOrDrop(uint8_t* buf, size_t n, const udpAddr& from) noexcept;
  // Files a datagram from a remote with no open session; takes ownership of buf. Returns
  // whether it moved a session or was queued to open one.
  bool admit(uint8_t* buf, size_t n, const udpAddr& from) EXCLUDES(mu_);
  // The opening task. Making a session (starting its tasks) and ending the one it displaces
  // take far longer than routing a datagram: done here, one at a time, so that the receiver
  // goes on feeding the open sessions however many strangers knock.
  void opener() EXCLUDES(openMu_);
  // Opens a session for a queued datagram, or hands it to the session an earlier datagram of
  // the same peer opened meanwhile; takes ownership of buf.
  void openQueued(uint8_t* buf, size_t n, const udpAddr& from, uint32_t conv) EXCLUDES(mu_);
  // The new session of key, filed for Accept; null when it could not be had.
  std::shared_ptr<UDPSession> makeSession(uint32_t conv, const addrKey& key, const udpAddr& from,
                                          base::TimePoint now) EXCLUDES(mu_);
  // Ends the opener and drops what it had not taken yet.
  void stopOpener() EXCLUDES(openMu_);
  // As the core's, with the current limits.
  bool withinLimits(const addrKey& key, std::shared_ptr<UDPSession>* evict) EXCLUDES(mu_);

  const std::shared_ptr<listenerCore> core_;
  const std::shared_ptr<BlockCrypt> block_;
  const int dataShards_;
  const int parityShards_;
  const int headerSize_;

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<UDPSession>> backlog_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool coalesces_ = false;  // receive offload is on; set before the receiver starts
  std::atomic<bool> stopping_{false};  // closed_, readable by the receiver without the lock
  base::Error err_ GUARDED_BY(mu_);    // the socket error that ended the receiver
  ListenerLimits limits_ GUARDED_BY(mu_);
  std::atomic<uint64_t> overLimit_{0}, replayed_{0}, noTask_{0}, noMemory_{0}, moved_{0},
      strays_{0}, evicted_{0};
  // The receiver's alone.
  replayCache replay_;
  std::thread receiverTask_;
  // Datagrams waiting to open a session, filled by the receiver, drained by the opener.
  struct opening {
    uint8_t* buf;
    size_t n;
    udpAddr from;
    uint32_t conv;
  };
  base::Mutex openMu_;
  base::CondVar openCv_;
  std::deque<opening> openings_ GUARDED_BY(openMu_);
  bool openerStop_ GUARDED_BY(openMu_) = false;
  std::function<void()> openingHook_ GUARDED_BY(openMu_);
  // The opener's alone.
  convMemory convs_;
  std::thread openerTask_;
};

}  // namespace kcp
