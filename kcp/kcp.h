// The KCP control block: reliable, ordered messages or a byte stream over unreliable datagrams.
// It never touches a socket and reads time through a replaceable clock; payloads come in through
// Input and leave through the output callback in flush. Not thread-safe: the owner serialises.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "kcp/bufpool.h"
#include "kcp/clock.h"
#include "kcp/rate_control.h"
#include "kcp/segment_header.h"

namespace kcp {

inline constexpr uint32_t RTO_NODELAY_MIN = 30;
inline constexpr uint32_t RTO_MIN = 100;
inline constexpr uint32_t RTO_DEFAULT = 200;
inline constexpr uint32_t RTO_MAX = 60000;
inline constexpr uint32_t PROBE_SEND_ASK = 1;
inline constexpr uint32_t PROBE_SEND_TELL = 2;
inline constexpr uint32_t WND_DEFAULT = 32;
inline constexpr uint32_t MTU_DEFAULT = 1400;
inline constexpr uint32_t MTU_MIN = 50;
inline constexpr uint32_t INTERVAL_DEFAULT = 100;
inline constexpr uint32_t INTERVAL_MIN = 10;
inline constexpr uint32_t INTERVAL_MAX = 5000;
inline constexpr uint32_t DEADLINK_DEFAULT = 20;
inline constexpr uint32_t SSTHRESH_INIT = 2;
inline constexpr uint32_t SSTHRESH_MIN = 2;
inline constexpr uint32_t PROBE_INIT = 7000;
inline constexpr uint32_t PROBE_LIMIT = 120000;
inline constexpr uint32_t CLOCK_JUMP_LIMIT = 10000;
// The advertised window is a 16-bit field on the wire.
inline constexpr uint32_t WND_FIELD_MAX = 0xFFFF;
// A peer that lost the session's state is recognised when this many datagrams in a row, over
// at least this long, all deny data it has already acknowledged with the una of a fresh block
// (see KCP::peer_reset).
inline constexpr uint32_t RESET_EVIDENCE_DATAGRAMS = 3;
inline constexpr int32_t RESET_EVIDENCE_MS = 1000;
// A receiver that tells its peer the window reopened tells it again after these waits, which
// double, until data arrives: the peer stopped on the closed window, and if the one window
// command is lost it waits for its own probe (PROBE_INIT) before it asks.
inline constexpr uint32_t REOPEN_TELL_FIRST = 200;
inline constexpr uint32_t REOPEN_TELL_LAST = 3200;
// Segments the owner may keep queued unsent beyond what a flush may send (see
// KCP::UnsentMark).
inline constexpr uint32_t UNSENT_MARK_FLOOR = 8;
// Transmissions of the oldest segment after which each further time-out asks the peer for
// its window.
inline constexpr uint32_t STALL_PROBE_XMIT = 3;

// Sequence numbers and millisecond stamps wrap: order them by signed 32-bit difference.
inline int32_t timeDiff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}
inline bool seqAfter(uint32_t a, uint32_t b) { return timeDiff(a, b) > 0; }
inline bool seqBefore(uint32_t a, uint32_t b) { return timeDiff(a, b) < 0; }

// One data segment in memory (queued, in flight or received), or a command template.
struct segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t rto = 0;
  uint32_t xmit = 0;
  uint32_t resendts = 0;
  uint32_t fastack = 0;
  // A repair copy of this transmission is due at repairts (see KCP::SetThinRepair).
  uint32_t repairts = 0;
  bool repair = false;
  // Payload: a datagramBufferPool buffer (nullptr for commands) and its used length.
  uint8_t* data = nullptr;
  uint32_t len = 0;

  // Writes the 24-byte header at ptr (len = this payload's length) and returns ptr + 24.
  // Counts one OutSegs. REQUIRES: 24 bytes of room at ptr.
  uint8_t* encode(uint8_t* ptr) const;
};

struct ackItem {
  uint32_t sn = 0;
  uint32_t ts = 0;
};

// An acknowledgement of out-of-order data kept for repeating (see KCP::SetAckRepeat).
struct recentAck {
  uint32_t sn = 0;
  uint32_t ts = 0;      // the send time the first acknowledgement echoed
  uint32_t sentAt = 0;  // when that first acknowledgement left
  uint32_t left = 0;    // repeats still to send
};

// Acknowledgement repeats: how many datagrams of acknowledgements after the first carry one
// again, and the most repeats one flush sends (see KCP::SetAckRepeat).
inline constexpr uint32_t ACK_REPEAT_DATAGRAMS = 2;
inline constexpr uint32_t ACK_REPEAT_CAP = 256;

// A growable ring of trivially copyable entries: appends and front removals are O(1) and
// reuse storage, so a steady flow of segments allocates nothing.
template <class T>
class Ring {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& operator[](size_t i) { return buf_[(head_ + i) & mask_]; }
  const T& operator[](size_t i) const { return buf_[(head_ + i) & mask_]; }
  T& front() {
    assert(count_ > 0);
    return (*this)[0];
  }
  T& back() {
    assert(count_ > 0);
    return (*this)[count_ - 1];
  }

  void push_back(const T& v) {
    if (count_ == buf_.size()) grow();
    (*this)[count_] = v;
    ++count_;
  }
  // Drops the first n entries and clears their slots, so no stale reference stays behind.
  // It never releases payloads: callers have released or moved them.
  // REQUIRES: n <= size().
  void remove_front(size_t n) {
    assert(n <= count_);
    for (size_t i = 0; i < n; ++i) (*this)[i] = T{};
    if (n > 0) head_ = (head_ + n) & mask_;
    count_ -= n;
  }
  // Removes entry i, moving whichever side of it is shorter. REQUIRES: i < size().
  void erase(size_t i) {
    assert(i < count_);
    if (i < count_ / 2) {
      for (size_t j = i; j > 0; --j) (*this)[j] = (*this)[j - 1];
      (*this)[0] = T{};
      head_ = (head_ + 1) & mask_;
    } else {
      for (size_t j = i; j + 1 < count_; ++j) (*this)[j] = (*this)[j + 1];
      (*this)[count_ - 1] = T{};
    }
    --count_;
  }
  // Inserts v before entry i, moving whichever side is shorter. REQUIRES: i <= size().
  void insert(size_t i, const T& v) {
    assert(i <= count_);
    if (count_ == buf_.size()) grow();
    if (i < count_ / 2) {
      head_ = (head_ + mask_) & mask_;  // one slot back
      ++count_;
      for (size_t j = 0; j < i; ++j) (*this)[j] = (*this)[j + 1];
    } else {
      ++count_;
      for (size_t j = count_ - 1; j > i; --j) (*this)[j] = (*this)[j - 1];
    }
    (*this)[i] = v;
  }
  void clear() { remove_front(count_); }

 private:
  void grow() {
    size_t cap = buf_.empty() ? 16 : buf_.size() * 2;
    std::vector<T> next(cap);
    for (size_t i = 0; i < count_; ++i) next[i] = (*this)[i];
    buf_.swap(next);
    head_ = 0;
    mask_ = cap - 1;
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Receives one assembled datagram payload: the engine's buffer and the bytes used from its
// start. The callee must consume them before returning (the buffer is reused at once) and
// must not call back into the same control block.
using output_callback = std::function<void(const uint8_t* buf, int size)>;

class KCPTestPeer;

class KCP {
 public:
  KCP(uint32_t conv, output_callback output);
  // Gives every held payload buffer back to the pool.
  ~KCP();
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  // ---- settings ----

  // 0, or -1 when mtu < MTU_MIN (nothing changes then). Replaces the assembly buffer.
  int SetMtu(int mtu);
  // Negative arguments leave their setting unchanged. Always 0.
  int NoDelay(int nodelay, int interval, int resend, int nc);
  // Values <= 0 leave their window unchanged. A receive queue that was full has told the peer
  // the window is closed, and Recv tells it the window reopened only when it drains a queue
  // full by the current size: raising the window over a full queue would leave the peer
  // waiting for its next probe, seconds away, so the next flush tells it instead.
  // Always 0.
  int SetWindows(int sndwnd, int rcvwnd);
  // Stream mode: Send tops up the last queued segment and no message boundaries are kept.
  void SetStream(bool on) { stream = on ? 1 : 0; }
  // On: new segments leave at the rate RateControl allows rather than all that the window
  // admits at once (see kcp/rate_control.h). Off by default.
  void SetPacing(bool on) { pace = on ? 1 : 0; }
  // Thin-flow repair. A flow with at most maxInFlight segments in flight and nothing queued
  // behind them cannot collect the acknowledgements of later segments that tell a loss before
  // the timer does. While it is thin, each segment it sends first (or resends on a time-out)
  // goes out once more at the next flush, so that one lost datagram costs that flush's delay
  // rather than a time-out. The peer drops the second copy as a duplicate. The copy is not a
  // retransmission: it leaves the segment's timer, its back-off and its transmission count
  // alone, and it carries its own send time, so the acknowledgement it draws gives a true
  // round-trip sample. It costs one more datagram per segment a thin flow sends. A flow of any
  // size with nothing queued copies its resends (fast, early or on a time-out) the same way:
  // that is the tail of a transfer, where a resend lost again has nothing behind it to reveal
  // the loss. 0 turns both off (the default); negative leaves it unchanged.
  void SetThinRepair(int maxInFlight) {
    if (maxInFlight >= 0) thin_max = static_cast<uint32_t>(maxInFlight);
  }
  uint32_t ThinRepair() const { return thin_max; }
  // Acknowledgement repeats. Under loss una stays below the newest data, so a lost datagram
  // of acknowledgements leaves its segments unacknowledged at the sender, which resends them
  // (later acknowledgements make them look lost) although this end holds them. So each
  // acknowledgement of a segment above rcv_nxt goes out again at the head of each of the next
  // `datagrams` datagrams of acknowledgements, in this flush or the next ones, while the
  // segment is still above rcv_nxt (below it una covers it); at most `cap` repeats per flush.
  // A repeat reaches the sender together with or before the later acknowledgements that would
  // make the segment look lost, even when one flush fills several datagrams. They are ordinary
  // acknowledgements, and a sender that takes a round-trip sample from each sees its true path
  // time (see flushAcks). The defaults (ACK_REPEAT_DATAGRAMS, ACK_REPEAT_CAP) send each such
  // acknowledgement three times, about three times the acknowledgement bytes under loss. 0
  // datagrams or a cap of 0 turns them off; negative arguments leave their setting unchanged.
  void SetAckRepeat(int datagrams, int cap) {
    if (datagrams >= 0) ack_repeat_datagrams = static_cast<uint32_t>(datagrams);
    if (cap >= 0) ack_repeat_cap = static_cast<uint32_t>(cap);
    if (ack_repeat_datagrams == 0 || ack_repeat_cap == 0) ack_recent.clear();
  }
  // Repeated acknowledgements sent so far.
  uint64_t AckRepeats() const { return ack_repeats; }
  // Repair copies sent so far.
  uint64_t RepairCopies() const { return repair_copies; }
  // The pacing estimator, for its settings and its figures.
  RateControl& Rate() { return rate; }
  const RateControl& Rate() const { return rate; }
  // Replaces the clock (default currentMs). REQUIRES: fn stays callable for this object's life.
  void SetClock(ClockFn fn, void* ctx) {
    clock_ = fn;
    clock_ctx_ = ctx;
  }

  // ---- state the owner reads ----

  uint32_t Mtu() const { return mtu; }
  // Largest payload of one segment.
  uint32_t Mss() const { return mss; }
  // Flush interval in milliseconds.
  uint32_t Interval() const { return interval; }
  // Smoothed round-trip time (0 before the first sample) and current retransmission time-out.
  int32_t Srtt() const { return rx_srtt; }
  uint32_t Rto() const { return rx_rto; }
  // Segments accepted but not yet acknowledged (snd_queue plus snd_buf).
  int WaitSnd() const { return static_cast<int>(snd_queue.size() + snd_buf.size()); }
  // Segments sent and not yet acknowledged.
  size_t Unacked() const { return snd_buf.size(); }
  // No accepted segment waits for its first transmission (some may be in flight).
  bool SendQueueEmpty() const { return snd_queue.empty(); }
  // Whether the accepted segments fill the send window: Send still takes data, but the owner
  // should hold further writes back.
  bool SendWindowFull() const { return WaitSnd() >= static_cast<int>(snd_wnd); }
  // How many segments may wait for their first transmission before the owner holds further
  // writes back: what the next flush may send at the current rate, and UNSENT_MARK_FLOOR
  // more, so that the pacer, not an empty queue, limits each flush (a flush that sends all
  // that is queued tells the rate control the application is the limit). Anything queued
  // beyond that would only wait here, and every byte a new stream writes queues behind it, so
  // the rest is better left with the writer, which can still choose what goes first.
  uint32_t UnsentMark() const;
  // The owner should hold writes back: the window is full, or the unsent queue reached its
  // mark.
  bool WriteBlocked() const { return SendWindowFull() || snd_queue.size() >= UnsentMark(); }
  // Nothing queued, in flight or to acknowledge (or to acknowledge again), no window command
  // pending and an open remote window (a closed one runs the probe timer): a flush now would
  // emit nothing, and only a call into the engine can change that.
  bool Idle() const {
    return snd_queue.empty() && snd_buf.empty() && acklist.empty() && ack_recent.empty() &&
           probe == 0 && rmt_wnd != 0 && !reopen_armed;
  }
  // Set once the peer has plainly lost this session's state (see peer_reset). Never cleared.
  bool PeerReset() const { return peer_reset; }
  // Off: no datagram counts toward a reset any more. For an owner that can no longer tell the
  // datagrams with una 0 it took in from new ones (see peer_reset).
  void SetResetDetection(bool on) { reset_detect = on; }
  // Running totals of data segments put on the wire, and of those among them sent again.
  uint64_t SentSegments() const { return sent_segs; }
  uint64_t ResentSegments() const { return resent_segs; }
  // Oldest sequence number not yet acknowledged; whether any segment is in flight (sent and
  // not acknowledged), and whether sn names one.
  uint32_t SndUna() const { return snd_una; }
  // Why an owner may flush right after input rather than at the next interval: the input
  // (since snd_una was unaBefore) freed window room while data waits; a segment became due
  // for a fast resend since the last full flush.
  bool RoomFreedForQueued(uint32_t unaBefore) const {
    return snd_una != unaBefore && !snd_queue.empty();
  }
  bool FastResendDue() const { return resend_due; }
  bool HasInFlight() const { return !snd_buf.empty(); }
  bool InFlight(uint32_t sn) const;
  // Whether the datagram payload acknowledges a segment in flight and echoes the stamp of one
  // of its transmissions made at or after `since` (our clock): its sender has received what
  // we sent since then. A sender that never saw it has to guess the millisecond.
  bool AcknowledgesSentSince(const uint8_t* data, size_t size, uint32_t since) const;
  // Stream mode: merges the segments queued and not yet numbered into as few as the current
  // mss holds (after SetMtu raised it). Message mode keeps its fragments.
  void RepackQueue();

  // ---- a path that changed ----

  // Marks every segment sent at least once for retransmission at the next flush with its
  // time-out back at the base, as when the peer reports later segments arriving: the back-off
  // earned on a dead path says nothing about the new one.
  void ResendInFlight();
  // Writes the header of a window probe stamped `ts` into out (SEGMENT_HEADER_SIZE bytes); the
  // peer answers it with its window.
  void EncodeWindowProbe(uint8_t* out, uint32_t ts) const;

  // ---- data ----

  // Queues user data: 0 accepted, -1 empty, -2 more than 255 segments needed.
  int Send(const uint8_t* buffer, int size);
  // Size of the next complete message in rcv_queue, or -1.
  int PeekSize() const;
  // Bytes copied; -1 nothing queued, -2 head message incomplete, -3 buffer too small.
  int Recv(uint8_t* buffer, int size);
  // Parses one datagram payload: 0 all parsed; -1 short or foreign conv; -2 truncated
  // segment; -3 unknown command. regular is false for datagrams rebuilt by FEC; ackNoDelay
  // sends the collected acknowledgements at once. Without it they wait for the next flush,
  // but only until a datagram's worth (mtu / 24) has collected, and the receive queue has
  // room. That costs at most one datagram per that many received segments (in order, una
  // stands for all but the newest acknowledgement).
  int Input(const uint8_t* data, int size, bool regular, bool ackNoDelay);
  // Emits acknowledgements, window commands and due data segments through output.
  void flush(bool acksOnly);

 private:
  // Tests set up and inspect the state below through it (defined with the tests).
  friend class KCPTestPeer;

  // What one pass over snd_buf sent again, by cause.
  struct resendCounts {
    uint32_t lost = 0;   // time-outs
    uint32_t fast = 0;   // enough later segments acknowledged
    uint32_t early = 0;  // some later acknowledged and nothing new to send
  };
  // Whether the flow is thin now (see SetThinRepair).
  bool thin() const {
    return thin_max > 0 && snd_queue.empty() && snd_buf.size() <= thin_max;
  }
  // Writes one trace line when ORVANE_KCP_TRACE names a file (see kcp.cpp).
  void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  segment newSegment(uint32_t size);
  static void delSegment(segment& seg);
  void shrink_buf();
  void ack_push(uint32_t sn, uint32_t ts) { acklist.push_back(ackItem{sn, ts}); }
  // Free receive window for the 16-bit wnd field, clamped to its range.
  uint16_t wnd_unused() const;
  void parse_una(uint32_t una);
  void parse_ack(uint32_t sn);
  // The newest acknowledgement in the datagram of a segment in flight now.
  struct freshAckInfo {
    uint32_t sn = 0;
    uint32_t ts = 0;      // the send time it echoes
    uint32_t sentTs = 0;  // when that segment was last sent
  };
  // False when the datagram acknowledges no segment in flight.
  bool freshAck(const uint8_t* data, size_t left, freshAckInfo* out) const;
  // ts is the send time the acknowledgement of sn echoes back.
  void parse_fastack(uint32_t sn, uint32_t ts);
  void parse_data(const segment& seg);
  void update_ack(int32_t rtt);

  uint32_t now() const { return clock_(clock_ctx_); }
  // Adds one parsed datagram to the evidence of a reset peer: `current` when one of its
  // segments showed a una at or past snd_una, `denies` when one showed una 0 (a fresh
  // block's) behind it with an open window.
  void noteResetEvidence(bool current, bool denies, uint32_t t);
  void moveReadyToQueue();
  // Hands the used part of the assembly buffer to output when another `need` bytes would
  // overflow mtu; returns the position to write at.
  uint8_t* makeRoom(uint8_t* ptr, uint32_t need);

  // The steps of flush, in the order they run. Each writes at ptr in the assembly buffer and
  // returns the position after what it wrote; tmpl carries conv, wnd and una for commands.
  uint8_t* flushAcks(uint8_t* ptr, segment& tmpl);
  void runProbeTimer();
  void runReopenTimer();
  uint8_t* flushWindowCommands(uint8_t* ptr, segment& tmpl);
  uint32_t effectiveWindow() const {
    uint32_t w = std::min(snd_wnd, rmt_wnd);
    return nocwnd == 0 ? std::min(w, cwnd) : w;
  }
  // Numbers the queued segments the window (and the pacer) admits and moves them into
  // snd_buf; returns how many moved.
  size_t moveQueueToFlight(uint32_t cwndEff);
  // Sends every segment of snd_buf that is new or due again, and what is left in the
  // assembly buffer.
  resendCounts sendSegments(uint8_t* ptr, const segment& tmpl, size_t moved, uint32_t resent);
  void updateCongestion(const resendCounts& c, size_t moved, uint32_t cwndEff, uint32_t resent);

  uint32_t conv;
  uint32_t mtu = MTU_DEFAULT;
  uint32_t mss = MTU_DEFAULT - SEGMENT_HEADER_SIZE;
  uint32_t state = 0;
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t rcv_nxt = 0;
  uint32_t ssthresh = SSTHRESH_INIT;
  int32_t rx_rttvar = 0;
  int32_t rx_srtt = 0;
  uint32_t rx_rto = RTO_DEFAULT;
  uint32_t rx_minrto = RTO_MIN;
  uint32_t snd_wnd = WND_DEFAULT;
  uint32_t rcv_wnd = WND_DEFAULT;
  uint32_t rmt_wnd = WND_DEFAULT;
  uint32_t cwnd = 0;
  uint32_t probe = 0;
  uint32_t interval = INTERVAL_DEFAULT;
  uint32_t ts_flush = INTERVAL_DEFAULT;
  uint32_t nodelay = 0;
  uint32_t updated = 0;
  uint32_t ts_probe = 0;
  uint32_t probe_wait = 0;
  bool reopened = false;      // the window command due tells that the full queue has room
  bool reopen_armed = false;  // to tell it again at reopen_next, until data arrives
  uint32_t reopen_next = 0;
  uint32_t reopen_wait = 0;
  uint32_t dead_link = DEADLINK_DEFAULT;
  uint32_t incr = 0;
  int32_t fastresend = 0;
  bool resend_due = false;  // a segment reached fastresend since the last full flush
  // The gap at the head of the receive buffer last told at once, and how often.
  bool gap_open = false;
  uint32_t gap_at = 0;
  uint32_t gap_told = 0;
  int32_t nocwnd = 0;
  int32_t pace = 0;
  RateControl rate;
  uint64_t sent_segs = 0;
  uint64_t resent_segs = 0;
  int32_t stream = 0;
  uint32_t thin_max = 0;
  uint64_t repair_copies = 0;
  // Where trace lines go, or null (the usual case: then tracing costs one test per event).
  std::FILE* trace_ = nullptr;
  // Set once the peer has plainly lost this session's state (it restarted and answers from
  // a fresh control block with the same conversation). A peer's una never goes back, and it
  // can lag what it has acknowledged only while its receive queue is full, when it
  // advertises a zero window. So a datagram whose una is behind snd_una with an open window
  // is a reordered one, an old one sent again, or comes from a reset peer. A reset peer's una
  // is a fresh block's, 0, and stays there (what it misses is acknowledged and never sent
  // again); only 0 counts, so that a replay of any later datagram proves nothing. The owner
  // keeps replays of the datagrams that carried una 0 from the session's start out. Only a
  // reset peer sends nothing else for RESET_EVIDENCE_MS. Never cleared.
  bool peer_reset = false;
  bool reset_detect = true;
  uint32_t reset_since = 0;  // when the current run of such datagrams began
  uint32_t reset_seen = 0;   // datagrams in that run

  Ring<segment> snd_queue;
  Ring<segment> rcv_queue;
  Ring<segment> snd_buf;
  Ring<segment> rcv_buf;
  std::vector<ackItem> acklist;
  // Acknowledgements of out-of-order data still to repeat, newest first; the other two are
  // scratch space of flushAcks, kept so that a steady flow allocates nothing.
  std::vector<recentAck> ack_recent, ack_next, ack_spare;
  uint32_t ack_repeat_datagrams = ACK_REPEAT_DATAGRAMS;
  uint32_t ack_repeat_cap = ACK_REPEAT_CAP;
  uint64_t ack_repeats = 0;
  std::vector<uint8_t> buffer;
  output_callback output;

  ClockFn clock_;
  void* clock_ctx_ = nullptr;
};

}  // namespace kcp
