// UDPSession: a reliable, ordered byte stream over one UDP socket. It binds one KCP control
// block to the socket, seals every datagram (nonce, CRC-32, whole-datagram cipher, optional
// Reed-Solomon shard groups), and runs one reader task; the process-wide scheduler flushes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/stream_conn.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "kcp/bufpool.h"
#include "kcp/crypt.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/mismatch.h"
#include "kcp/parity_choice.h"
#include "kcp/rand.h"
#include "kcp/replay.h"
#include "kcp/roam.h"
#include "kcp/sess_conn.h"
#include "kcp/updater.h"

namespace kcp {

inline constexpr size_t NONCE_SIZE = 16;
inline constexpr size_t CHECKSUM_SIZE = 4;
inline constexpr size_t CIPHER_HEADER_SIZE = NONCE_SIZE + CHECKSUM_SIZE;
inline constexpr size_t INBOUND_QUEUE_LENGTH = 128;
// Data datagrams composed before they go to the socket together (one sendmmsg).
inline constexpr size_t OUTBOUND_BATCH = 32;
// Received datagrams handed to the control block under one hold of the session lock.
inline constexpr size_t INPUT_BATCH = 32;
// Datagrams one socket read may take at once.
inline constexpr size_t RECEIVE_BATCH = 16;
// With receive offload: the runs one socket read may take at once, each in a buffer of
// COALESCED_BUFFER_SIZE bytes (the receiver's own, up to a few dozen datagrams each).
inline constexpr size_t RECEIVE_RUNS = 4;
// Until its peer's address has shown that it receives what a listener's session sends there
// (an acknowledgement of data sent since the address was taken, echoing its stamp), the
// session sends it at most this many times the bytes it received from it: a forged source
// draws little. Meanwhile segments are cut to UNPROVEN_KCP_MTU bytes, so that the first data
// fits what the smallest opening datagram (one segment and a multiplexer header) allows, and
// the acknowledgement that proves the address follows within a round trip.
inline constexpr uint64_t AMPLIFICATION_FACTOR = 3;
inline constexpr int UNPROVEN_KCP_MTU = 80;

// How long datagrams may be refused (ICMP port unreachable) with nothing valid received
// before the session fails: a server restarting takes about this long.
inline constexpr std::chrono::milliseconds REFUSED_GRACE_DEFAULT{5000};
// How long a session with its own socket may hear nothing after sending before it says so.
inline constexpr std::chrono::milliseconds ANSWER_WAIT_DEFAULT{10000};

// The error of a Read or Write whose deadline passed: "i/o timeout", a time-out, temporary.
inline base::Error errTimeout() { return base::Error::Timeout(); }
inline base::Error errBrokenPipe() { return base::Error::Make("broken pipe"); }

class UDPSession;
class Listener;

// Decrypts a received datagram in place and verifies its CRC-32; false, counted in
// InCsumErrors, when they do not match. REQUIRES: n >= CIPHER_HEADER_SIZE + 8.
// With from, a failure is also told to the mismatch report as one from that client.
bool openDatagram(const BlockCrypt& block, uint8_t* p, size_t n, const udpAddr* from = nullptr);

struct DialResult {
  std::shared_ptr<UDPSession> sess;
  base::Error err;
};

// Resolves raddr, opens a UDP socket connected to it (through the socket hook) and starts a
// session with a random conversation id. FEC is on when both shard counts are positive and
// D + P <= 256; otherwise the session runs without it.
DialResult DialWithOptions(const std::string& raddr, std::shared_ptr<BlockCrypt> block,
                           int dataShards, int parityShards);
// As DialWithOptions over a socket the caller made.
DialResult NewConn(const std::string& raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                   int parityShards, std::unique_ptr<packetConn> conn);

// Queue of received datagrams between the socket reader and the protocol task.
class inboundQueue {
 public:
  struct item {
    uint8_t* buf = nullptr;  // a datagramBufferPool buffer
    size_t n = 0;
    bool checked = false;  // already decrypted and its CRC verified (a listener's first datagram)
  };

  explicit inboundQueue(base::DieEvent& die);
  ~inboundQueue();  // gives every queued buffer back to the pool
  inboundQueue(const inboundQueue&) = delete;
  inboundQueue& operator=(const inboundQueue&) = delete;

  // Waits for room or die; false (and the buffer still the caller's) on die.
  bool Push(item it) EXCLUDES(mu_);
  // Queues the k items in order, waiting for room as needed; returns how many were queued,
  // fewer than k only on die (the rest are still the caller's).
  size_t PushSome(const item* its, size_t k) EXCLUDES(mu_);
  // Moves up to max queued items into out, waiting for at least one; 0 on die.
  size_t PopSome(item* out, size_t max) EXCLUDES(mu_);

 private:
  bool waitRoom() REQUIRES(mu_);

  base::DieEvent& die_;
  int dieHandle_;
  base::Mutex mu_;
  base::CondVar cv_;
  item ring_[INBOUND_QUEUE_LENGTH] GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  // Whether each side sleeps, so the other wakes it only then.
  bool consumerWaiting_ GUARDED_BY(mu_) = false;
  bool producerWaiting_ GUARDED_BY(mu_) = false;
};

class UDPSession final : public base::StreamConn, public Updatable {
 public:
  // Closes the session if it is still open and waits for its tasks.
  ~UDPSession() override;

  // Byte stream: one KCP message, or the rest of one; in stream mode the data of as many
  // whole segments as fit in len (at least one, or the rest of one).
  base::IoResult Read(uint8_t* buf, size_t len) override EXCLUDES(mu_);
  // As Read without the wait: Error::WouldBlock() when Read would wait.
  base::IoResult TryRead(uint8_t* buf, size_t len) override EXCLUDES(mu_);
  // The hook is told by the task that feeds the engine, once per read of the socket (or
  // batch from the listener) that leaves data readable, and when the session fails or closes.
  bool SetReadableHook(base::ReadableHook* hook) override EXCLUDES(hookMu_);
  // Accepts the whole buffer once the send window has room.
  base::IoResult Write(const uint8_t* buf, size_t len) override EXCLUDES(mu_);
  // The first call returns the socket's close result, later ones "broken pipe".
  base::Error Close() override EXCLUDES(mu_);
  std::string LocalAddr() const override;
  // The peer's address: for a listener's session the latest it moved to.
  std::string RemoteAddr() const override {
    std::string moved = conn_->RemoteAddr();
    return moved.empty() ? remote_.String() : moved;
  }
  uint32_t GetConv() const { return conv_; }

  // Absolute deadlines; kNoDeadline removes one. Read when a call must wait.
  void SetDeadline(base::TimePoint t) EXCLUDES(mu_);
  void SetReadDeadline(base::TimePoint t) EXCLUDES(mu_);
  void SetWriteDeadline(base::TimePoint t) EXCLUDES(mu_);

  void SetStreamMode(bool enable) EXCLUDES(mu_);
  void SetWriteDelay(bool delay) EXCLUDES(mu_);
  // With write delay on, a Write that fits in one segment and finds nothing queued flushes at
  // once all the same: it has nothing to be batched with, and a short reply should not wait
  // out the interval. Bulk writes still wait for the scheduler. Off by default.
  void SetFlushLoneWrites(bool on) EXCLUDES(mu_);
  void SetNoDelay(int nodelay, int interval, int resend, int nc) EXCLUDES(mu_);
  void SetWindowSize(int sndwnd, int rcvwnd) EXCLUDES(mu_);
  // On: new segments are paced at the measured delivery rate rather than one window per
  // round trip (see kcp/rate_control.h). Only this end's timing changes. Off by default.
  void SetRateEstimate(bool on) EXCLUDES(mu_);
  // Repair copies for a thin flow: at most maxInFlight segments in flight, 0 off (the
  // default). See KCP::SetThinRepair.
  void SetThinRepair(int maxInFlight) EXCLUDES(mu_);
  // mtu counts the whole datagram; false (nothing changes) above MAX_DATAGRAM_SIZE.
  bool SetMtu(int mtu) EXCLUDES(mu_);
  void SetACKNoDelay(bool nodelay) EXCLUDES(mu_);
  void SetDUP(int dup) EXCLUDES(mu_);
  // IPv4 type-of-service byte = dscp << 2. The socket setters fail with "broken pipe" once
  // the session is closed, and never touch a descriptor Close has released.
  base::Error SetDSCP(int dscp) EXCLUDES(fdMu_);
  base::Error SetReadBuffer(int bytes) EXCLUDES(fdMu_);
  base::Error SetWriteBuffer(int bytes) EXCLUDES(fdMu_);
  // A session whose datagrams have all been refused for longer than this, with nothing
  // valid received meanwhile, fails: Read and Write return "connection refused".
  void SetRefusedGrace(std::chrono::milliseconds grace) { refusedGrace_.store(grace.count()); }
  // A session with its own socket that hears nothing from its peer for this long while it
  // has data in flight says so in the log ("no answer from"), once per silence; 0 never.
  void SetAnswerWait(std::chrono::milliseconds wait) { answerWait_.store(wait.count()); }
  // How often a session with its own socket looks at its path while something is awaited
  // (data in flight, a busy peer, no route), and otherwise where its receiver cannot sleep
  // until a datagram comes or data is sent; PATH_CHECK_EVERY and PATH_IDLE_CHECK_EVERY unless
  // a test shortens them.
  void SetPathCheckEvery(std::chrono::milliseconds busy,
                         std::chrono::milliseconds idle = PATH_IDLE_CHECK_EVERY) {
    pathCheckEvery_.store(busy.count());
    pathIdleCheckEvery_.store(idle.count());
  }
  // What has gone wrong with the peer since it was last heard (no answer, datagrams that fail
  // their checksum or do not fit our FEC settings), else the failure that ended the session's
  // use; empty when nothing has. For the owner to say why a session closed.
  std::string Trouble() EXCLUDES(mu_, troubleMu_);

  // Bytes in front of the KCP data of every datagram: 20, or 28 with FEC.
  int headerSize() const { return headerSize_; }
  // Whether the peer's address has shown it receives what we send there; always for a session
  // with its own socket (see AMPLIFICATION_FACTOR).
  bool Proven() const { return provenFlag_->load(std::memory_order_acquire); }
  // The flag behind Proven, readable without holding the session.
  std::shared_ptr<const std::atomic<bool>> provenFlag() const { return provenFlag_; }
  // Whether the peer counts as busy: its last few datagrams came within PATH_SILENCE, so that
  // a silence now would be a path that broke (see kcp/roam.h).
  bool PeerBusy() const { return base::Clock::duration(heardSpan_.load()) < PATH_SILENCE; }
  // ICMP port-unreachable notices the receiver saw and skipped (Linux reports them on a
  // connected socket as a failed receive).
  uint64_t refusedCount() const { return refused_.load(std::memory_order_relaxed); }
  // Runs fn on the control block under the session lock (inspection by tests and tools);
  // what it makes the block flush is sent before the lock is released, and a parked session
  // is flushed again from the next tick on.
  void withKCP(const std::function<void(KCP&)>& fn) EXCLUDES(mu_);

  // The scheduler's flush: returns the control block's interval, and idle when a flush now
  // would emit nothing and nothing can change that but a call into the session.
  Next update() override EXCLUDES(mu_);
  // Whether the session, parked or asking to be (see kcpInput), is still idle.
  bool stillIdle() override EXCLUDES(mu_);

 private:
  friend DialResult NewConn(const std::string&, std::shared_ptr<BlockCrypt>, int, int,
                            std::unique_ptr<packetConn>);
  friend class Listener;
  struct passKey {};

 public:
  // Use DialWithOptions, NewConn or a Listener.
  UDPSession(passKey, uint32_t conv, int dataShards, int parityShards,
             std::unique_ptr<packetConn> conn, const udpAddr& remote,
             std::shared_ptr<BlockCrypt> block);

 private:
  // Registers with the scheduler, starts the reader tasks, counts the open. Null, with *err
  // set, when the memory or the tasks cannot be had (nothing is left behind then).
  static std::shared_ptr<UDPSession> newUDPSession(uint32_t conv, int dataShards, int parityShards,
                                                   std::unique_ptr<packetConn> conn,
                                                   const udpAddr& remote,
                                                   std::shared_ptr<BlockCrypt> block, bool passive,
                                                   base::Error* err);
  base::Error start(bool passive);
  // Close; the socket is handed back to its owner only when releaseSocket.
  base::Error shutDown(bool releaseSocket) EXCLUDES(mu_);

  // Outbound (sess_output.cpp).
  void output(const uint8_t* buf, size_t n) REQUIRES(mu_);
  // Writes the nonce and the CRC-32 of a composed datagram and queues it for encryption,
  // which sendPending does for the whole batch at once.
  void seal(uint8_t* p, size_t n) REQUIRES(mu_);
  // Sends the datagrams composed so far. Every path that may make the control block flush
  // calls it before releasing mu_, so nothing waits in the batch once the lock is free.
  void sendPending() REQUIRES(mu_);
  // A wake-up already pending does the job: no second one.
  void notifyWriteEvent() REQUIRES(mu_) {
    if (!writeEvent_) {
      writeEvent_ = true;
      writeCv_.NotifyAll();
    }
  }

  // Whether the caller must un-park the session (with unpark(), once mu_ is released): it is
  // parked and its engine is not idle, or force. Clears the parked mark.
  bool unparkLocked(bool force) REQUIRES(mu_);
  void unpark() EXCLUDES(mu_) { Updater::Default().wake(this); }

  // Inbound (sess_input.cpp).
  // A session with its own socket runs receiver alone; a listener's session runs readLoop.
  void receiver();
  void readLoop();
  // Checks items[0, k) (k <= INPUT_BATCH) and feeds the valid ones to the engine; the
  // buffers stay the caller's. tell: a waiting reader is woken for what is readable (else
  // more of the same read follows, and the caller tells it at the end). Whether any was fed
  // (none fed: nobody was told).
  bool inputBatch(const inboundQueue::item* items, size_t k, bool tell) EXCLUDES(mu_);
  struct inputCounts {
    uint64_t bytes = 0, kcpErrs = 0, fecErrs = 0, recovered = 0, parity = 0;
    // Datagrams that show the peer's FEC settings differ (see noteInputMismatches).
    uint64_t fecHeaders = 0, noFecHeader = 0, offLayout = 0;
  };
  // quiet: how long nothing valid was heard before these (0 for the first ones).
  void kcpInput(const inboundQueue::item* items, size_t k, bool tell, base::Clock::duration quiet)
      EXCLUDES(mu_);
  // Without wait, Error::WouldBlock() where it would wait.
  base::IoResult readLocked(uint8_t* buf, size_t len, bool wait = true) REQUIRES(mu_);
  // Tells the readable hook, if one is set.
  void tellHook() EXCLUDES(mu_, hookMu_);
  void inputFEC(const uint8_t* data, size_t n, fecPacket pkt, bool ackNoDelay, inputCounts* c)
      REQUIRES(mu_);
  // Whether a checked datagram (p[0, n) from its checksum on, scanned as s) is a copy of one
  // with una 0 taken in before our first data was acknowledged: dropped, as a replay that
  // would pass for a peer that started again. Records such datagrams while they are current.
  bool knownOpening(const segmentScan& s, const uint8_t* p, size_t n) REQUIRES(mu_);
  void notifyReadEvent() REQUIRES(mu_) {
    if (!readEvent_) {
      readEvent_ = true;
      readCv_.NotifyAll();
    }
  }
  // Ends the session's use with err (the first one stays): buffered data can still be read,
  // then Read returns err, and Write returns it at once. The owner closes the session.
  void failLocked(base::Error err) REQUIRES(mu_);
  // Whether the receiver has now seen refusals for longer than the grace period with no
  // valid datagram since the first of them. *since is the receiver's own record.
  bool refusedTooLong(base::TimePoint* since) const;
  base::Error setSocketOption(int level, int name, int value) EXCLUDES(fdMu_);
  // A listener hands its session datagrams through here, waiting for queue room as the
  // session's own receiver would (the shared socket's buffer absorbs the wait).
  void deliver(inboundQueue::item it);

  // The address guard (see AMPLIFICATION_FACTOR). A new address starts unproven; shrink also
  // cuts the segments small until it is proven.
  void unprovenLocked(bool shrink) REQUIRES(mu_);
  // Counts one checked datagram from the address (p[0, n) its engine payload, or null for a
  // parity shard, wire its length on the wire, handed its length as the listener checked
  // it) and takes the proof it may carry.
  void noteFromAddressLocked(const uint8_t* p, size_t n, size_t wire, bool handed) REQUIRES(mu_);
  // Whether `bytes` more may leave for the address now; counts them when they may.
  bool mayAmplifyLocked(uint64_t bytes) REQUIRES(mu_);

  // Following a peer or a route (sess_roam.cpp, kcp/roam.h).
  // Whether a checked datagram's engine payload p[0, n), from address `from`, proves it new to
  // this session. From the address it last left, it is judged by the stamps known there.
  bool provesNew(const uint8_t* p, size_t n, const addrKey& from) EXCLUDES(mu_);
  // The peer now sends from `to` (no longer from `from`), as the datagram of `wire` bytes
  // that the listener hands over next shows: replies go there, and what is in flight is sent
  // again, as far as the new address has earned it.
  void moveTo(const udpAddr& to, const addrKey& from, size_t wire) EXCLUDES(mu_);
  // Marks every segment in flight for sending at the next flush, at the base time-out: the
  // path it was lost on is gone, and the back-off it earned there says nothing of the new one.
  void resendInFlightLocked() REQUIRES(mu_);
  // A window probe stamped with our clock: any peer answers it, and a listener takes it as
  // proof of a moved client (its stamp is later than our data's).
  void sendProbeLocked() REQUIRES(mu_);
  // The receiver's state between checks of the path of a session with its own socket.
  struct pathWatch {
    bool broken = false;  // a send failed for want of a route; reroute until one is found
    base::TimePoint nextReroute{};
    base::TimePoint nextProbe{};
    // Since when the session has had something to wait for (data in flight, a busy peer);
    // a silence counts from the later of this and the last datagram heard.
    base::TimePoint waitingSince{};
    // How long the receiver's wait lasts now: short while a silence is being watched.
    std::chrono::milliseconds wait = PATH_CHECK_EVERY;
    // Since when data has been in flight, as watchAnswer last saw; and the start of the
    // silence it last told of, so that each is told once.
    base::TimePoint inFlightSince{};
    base::TimePoint toldSilence{};
  };
  // Run by the receiver whenever its wait for datagrams times out.
  void watchPath(pathWatch* w) EXCLUDES(mu_);
  // Run by the receiver before each read: while nothing is awaited it waits, with no time
  // limit, for a datagram or for wakeReceiverLocked, and forgets what the path watch had
  // timed; else (or without the wake-up descriptor) it returns at once.
  void restWhileNothingAwaited(pathWatch* w) EXCLUDES(mu_);
  // Ends the receiver's rest when data has gone in flight since it began.
  void wakeReceiverLocked() REQUIRES(mu_);
  // Makes the receiver's timed reads last `want`.
  void setWait(pathWatch* w, std::chrono::milliseconds want);
  // Datagrams arrive again after a silence: send again what is in flight.
  void resumeAfterSilence() EXCLUDES(mu_);

  // A peer whose settings differ, or that does not answer (sess_mismatch.cpp).
  // A session with its own socket was dialled: its peer is a server.
  const char* peerRole() const { return conn_->Readable() ? "server" : "client"; }
  // Tells the mismatch report of n occurrences of kind and keeps the kind as the session's
  // trouble until the peer is heard again.
  void noteMismatch(mismatchKind kind, uint64_t n, bool refusing = false) EXCLUDES(troubleMu_);
  // The FEC evidence of one input batch, noted outside mu_.
  void noteInputMismatches(const inputCounts& c);
  // Run by the receiver whenever its wait for datagrams times out: tells of a silence that
  // has lasted the answer wait while data was in flight (a lone acknowledgement asks for no
  // answer). refusing: the peer's port refuses datagrams meanwhile.
  void watchAnswer(pathWatch* w, bool refusing) EXCLUDES(mu_);
  // What a datagram says of the peer's FEC settings: an FEC header where a segment should be
  // (the peer uses FEC and we do not), a segment where the FEC header should be (the
  // reverse), or a shard whose place in its group contradicts its type (other counts).
  static bool fecHeaderAt(const uint8_t* data, size_t n);
  static bool segmentAt(const uint8_t* data, size_t n);
  bool fitsLayout(uint32_t seqid, uint16_t flag) const;

  const uint32_t conv_;
  const udpAddr remote_;
  const std::unique_ptr<packetConn> conn_;
  const std::shared_ptr<BlockCrypt> block_;
  // The coders' pointers never change; their state is touched only under mu_ (the decoder's
  // const decodeBytes also outside it).
  const std::unique_ptr<fecDecoder> fecDecoder_;
  const std::unique_ptr<fecEncoder> fecEncoder_;
  const int headerSize_;

  base::Mutex mu_;
  base::CondVar readCv_;
  base::CondVar writeCv_;
  KCP kcp_ GUARDED_BY(mu_);
  // How many of each group's parity shards leave.
  ParityChoice parityChoice_ GUARDED_BY(mu_);
  std::vector<uint8_t> recvbuf_ GUARDED_BY(mu_);
  size_t bufptrOff_ GUARDED_BY(mu_) = 0;  // bufptr: recvbuf_[bufptrOff_, bufptrOff_ + bufptrLen_)
  size_t bufptrLen_ GUARDED_BY(mu_) = 0;
  // Composition buffers: OUTBOUND_BATCH datagrams of MAX_DATAGRAM_SIZE; ext is the next free.
  // Uninitialised, so that a quiet session keeps most of their pages untouched; the bytes are
  // touched only under mu_.
  const std::unique_ptr<uint8_t[]> ext_;
  size_t extUsed_ GUARDED_BY(mu_) = 0;
  base::TimePoint rd_ GUARDED_BY(mu_) = base::kNoDeadline;
  base::TimePoint wd_ GUARDED_BY(mu_) = base::kNoDeadline;
  bool streamMode_ GUARDED_BY(mu_) = false;  // as set on the control block
  bool ackNoDelay_ GUARDED_BY(mu_) = false;
  bool writeDelay_ GUARDED_BY(mu_) = false;
  bool flushLoneWrites_ GUARDED_BY(mu_) = false;
  int dup_ GUARDED_BY(mu_) = 0;
  nonceMD5 nonce_ GUARDED_BY(mu_);
  bool isClosed_ GUARDED_BY(mu_) = false;
  // The receiver sleeps without a time limit (see restWhileNothingAwaited); wakeFd_, an
  // eventfd made before the receiver starts and closed after it ended, wakes it. -1 when the
  // session reads no socket of its own, its socket cannot be waited on by its descriptor, or
  // none could be had: its receiver then wakes every PATH_IDLE_CHECK_EVERY instead.
  bool receiverResting_ GUARDED_BY(mu_) = false;
  int wakeFd_ = -1;
  std::atomic<std::chrono::milliseconds::rep> pathCheckEvery_{PATH_CHECK_EVERY.count()};
  std::atomic<std::chrono::milliseconds::rep> pathIdleCheckEvery_{PATH_IDLE_CHECK_EVERY.count()};
  // The last flush found the session idle and the scheduler parked it, or an input left it
  // idle and asked the scheduler to park it; cleared by whatever gives it work again.
  bool parked_ GUARDED_BY(mu_) = false;
  // A wake-up for a waiting Read (data arrived) or Write (room in the send window), kept
  // until that waiter takes it; repeated ones coalesce.
  bool readEvent_ GUARDED_BY(mu_) = false;
  bool writeEvent_ GUARDED_BY(mu_) = false;
  // chErrorEvent: the socket read error that ended receiver, waiting for one Read.
  bool errPending_ GUARDED_BY(mu_) = false;
  base::Error readErr_ GUARDED_BY(mu_);
  // Set by failLocked: the peer was reset, or the port refused for too long.
  base::Error failed_ GUARDED_BY(mu_);
  // Datagrams waiting for sendPending, in wire order (each data datagram dup + 1 times, a
  // group's parity right behind the datagram that completed it).
  std::vector<iovec> sendBatch_ GUARDED_BY(mu_);
  // The datagrams of sendBatch_ still to be encrypted, each once however often it is sent.
  std::vector<std::span<uint8_t>> toEncrypt_ GUARDED_BY(mu_);

  base::DieEvent die_;
  int readDieHandle_ = -1;
  int writeDieHandle_ = -1;
  inboundQueue queue_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<std::chrono::milliseconds::rep> refusedGrace_{REFUSED_GRACE_DEFAULT.count()};
  // When readLoop last let a datagram through (steady clock ticks; 0 before the first).
  std::atomic<base::Clock::rep> lastValid_{0};
  // The datagrams readLoop let through lately (its own), and the time the last few of them
  // spanned when the last arrived: the peer was busy when it went quiet if that was short.
  heardRun heard_;
  std::atomic<base::Clock::rep> heardSpan_{INT64_MAX};
  std::atomic<std::chrono::milliseconds::rep> answerWait_{ANSWER_WAIT_DEFAULT.count()};
  // The latest mismatch noted and when; current while nothing valid came after it.
  base::Mutex troubleMu_;
  mismatchKind troubleKind_ GUARDED_BY(troubleMu_) = mismatchKind::count;
  std::string trouble_ GUARDED_BY(troubleMu_);
  base::Clock::rep troubleAt_ GUARDED_BY(troubleMu_) = 0;
  peerStamp stamp_ GUARDED_BY(mu_);
  openingMemory opening_ GUARDED_BY(mu_);
  struct addressProof {
    bool proven = true;
    bool shrunk = false;        // segments are cut to UNPROVEN_KCP_MTU meanwhile
    uint64_t in = 0, out = 0;   // bytes from and to the address since it was taken
    uint32_t since = 0;         // our clock when it was taken
    bool precounted = false;    // the datagram that moved the session here is in `in` already
  };
  addressProof proof_ GUARDED_BY(mu_);
  // proof_.proven, for the listener's choice of eviction, which reads it without the session.
  const std::shared_ptr<std::atomic<bool>> provenFlag_ = std::make_shared<std::atomic<bool>>(true);
  int mtu_ GUARDED_BY(mu_) = static_cast<int>(MTU_DEFAULT);  // as SetMtu set it
  // The address a listener's session last moved away from, and the peer's newest stamp as
  // known there.
  struct leftAddress {
    bool known = false;
    addrKey at{udpAddr{}};
    peerStamp stamp;
  };
  leftAddress left_ GUARDED_BY(mu_);
  // The consumer told when data is readable; held across each call, so that removing it
  // waits for a call in progress. hasHook_ spares the lock when there is none.
  base::Mutex hookMu_;
  base::ReadableHook* hook_ GUARDED_BY(hookMu_) = nullptr;
  std::atomic<bool> hasHook_{false};
  // Held by the socket setters across their call and by Close while it releases the socket.
  base::Mutex fdMu_;
  bool fdReleased_ GUARDED_BY(fdMu_) = false;
  std::thread readLoopTask_;
  std::thread receiverTask_;
  std::mutex joinMu_;  // serialises the joins of Close and the destructor
};

}  // namespace kcp
