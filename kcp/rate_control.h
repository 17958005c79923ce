// Send-rate control for a control block: how many new segments a flush may put on the wire.
//
// Without it a flush sends everything the window admits in one burst, so a window that the
// path could carry over a round trip still overflows the bottleneck queue when it leaves at
// once, and those drops look exactly like random loss. By default new segments are spread at
// one window per smoothed round trip (what the window allows anyway, without the burst), and
// every retransmission holds back half a new segment. Retransmissions themselves are never
// held back, and nothing here changes what a segment looks like.
//
// With EnableEstimate the rate comes from the path instead of the window: datagrams
// acknowledged per millisecond, measured over rounds of at least a round trip and several
// flush intervals (acknowledgements arrive in one batch per peer interval, so a shorter round
// would sample how many batches it happened to catch), the largest of the last rounds, times
// a gain. Start-up grows the rate until the estimate stops growing for a few rounds (sooner
// if the round trip has risen clearly above its minimum: once growth has stalled, at the
// first flush whose acknowledgements all waited in a queue); then one phase drains what
// start-up queued, and afterwards one round in eight probes above the estimate and the next
// drains. At most about twice the estimated bandwidth-delay product is ever unacknowledged, so
// a window larger than the path holds no longer overruns it. A lost datagram lowers no sample by
// itself; a round trip that stays above its minimum through rounds that did not probe means
// the estimate has outrun the path (its queue is standing), and the estimate steps down
// towards what the path is delivering now.
//
// Every datagram counts: new segments, half of each retransmission (see the .cpp), and the
// copies and FEC parity the owner reports through OnOverhead. Rates and tokens are in
// datagrams; segments are converted by the ratio learned from those reports.
//
// Not thread-safe: it belongs to one control block and runs under that block's caller's lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcp {

class RateControl {
 public:
  // Off by default; UDPSession::SetRateEstimate turns it on for a session.
  void EnableEstimate(bool on) { estimate_ = on; }

  // A round-trip time sample, in milliseconds, taken at now.
  void OnRtt(uint32_t now, int32_t rtt);
  // n segments left the flight at now because the peer acknowledged them.
  // newestSent, when known: when the newest segment these acknowledgements cover was last
  // sent.
  void OnDelivered(uint32_t now, uint32_t n, const uint32_t* newestSent = nullptr);

  // How many new segments may be sent at now, at most min(queued, room). inflight: segments
  // sent and not yet acknowledged; room: new segments the window admits now; srtt: the
  // smoothed round-trip time (0 while unknown); interval: the flush interval in ms; queued:
  // new segments waiting. Until the first round-trip sample nothing is held back.
  uint32_t Allowance(uint32_t now, uint32_t inflight, uint32_t room, int32_t srtt,
                     uint32_t interval, size_t queued);
  // The flush that asked for an Allowance sent fresh new segments and resent others.
  void OnSent(uint32_t fresh, uint32_t resent);
  // n datagrams the owner sent beside the segments' own (copies, FEC parity): charged like
  // segments.
  void OnOverhead(uint32_t n);
  // The new segments a flush on time may send at the rate as it stands (one interval's worth
  // at the probing gain at least; in start-up the first flight's cap), at most window: what
  // the owner must have queued at a flush so that the link does not wait for it. inflight:
  // segments sent and not yet acknowledged.
  uint32_t SegmentsPerFlush(uint32_t inflight, uint32_t window, int32_t srtt,
                            uint32_t interval) const;

  // Estimates, for statistics and tests.
  double Bandwidth() const { return bw_; }  // datagrams per millisecond, 0 while unknown
  uint32_t MinRtt() const { return minRtt_; }  // ms, 0 while unknown
  bool InStartup() const { return startup_; }
  // "startup", "drain", or the probing cycle's gain ("1.25", "0.75", "1"), for traces.
  const char* Phase() const;
  // The cap on what may be unacknowledged, in datagrams (0 while unmeasured), for traces.
  double PipeCap(uint32_t interval) const;
  // Datagrams on the wire per segment sent (1 without parity).
  double Overhead() const { return ratio_; }

 private:
  static constexpr int kRounds = 10;        // the delivery-rate filter's memory, in rounds
  static constexpr uint32_t kMinRttLife = 10000;  // ms before the smallest sample is renewed
  static constexpr uint32_t kPipeFloor = 16;      // segments always allowed in flight

  bool measured() const { return bw_ > 0 && (pathSampled_ || !startup_); }
  double gain() const;
  uint32_t allowance(uint32_t now, uint32_t inflight, uint32_t room, int32_t srtt,
                     uint32_t interval, size_t queued);
  void endRound(uint32_t interval);
  bool queueStanding(uint32_t interval) const;
  bool batchQueued(uint32_t interval) const;
  bool roundOutgrows(uint32_t interval) const;

  bool estimate_ = false;
  bool started_ = false;
  uint32_t lastTs_ = 0;
  double tokens_ = 0;
  double lastBurst_ = 2;

  // What was sent, to learn the ratio of datagrams to segments; halved now and then so that
  // it follows a change of the FEC settings.
  double sentSegs_ = 0;
  double sentExtra_ = 0;
  double ratio_ = 1;

  // Rounds begin and end at deliveries, so that acknowledgements arriving in batches do not
  // make the rate samples jump with how many batches a round happens to hold.
  uint64_t delivered_ = 0;
  uint64_t backlogFrom_ = 0;  // delivered_ when a flush last sent all that was queued
  uint32_t lastDeliveryTs_ = 0;
  uint32_t roundTs_ = 0;
  uint64_t roundDelivered_ = 0;
  uint32_t newestSent_ = 0;  // the latest send time of a segment acknowledged so far
  bool sentKnown_ = false;
  uint32_t roundSent_ = 0;  // newestSent_ when the round began
  double prevDone_ = 0;     // what the previous round delivered, over how long (0: not usable)
  int32_t prevLen_ = 0;
  bool roundRateLimited_ = false;
  bool roundAppLimited_ = false;  // a flush of the round had less queued than the window admits
  uint32_t roundMinRtt_ = 0;  // smallest round-trip sample of the current round, 0: none
  double samples_[kRounds] = {};
  int sampleIdx_ = 0;
  double bw_ = 0;  // the estimate: the largest recent sample

  uint32_t minRtt_ = 0;
  uint32_t minRttTs_ = 0;

  // The smallest round-trip sample of the acknowledgements taken in before the latest flush,
  // and of those taken in since (0: none).
  uint32_t batchMinRtt_ = 0;
  uint32_t pendingMinRtt_ = 0;

  bool startup_ = true;
  bool pathSampled_ = false;  // a round that had more to send than it sent has ended
  bool draining_ = false;  // after start-up, until the flight is down to one pipe
  double fullBw_ = 0;
  int roundsWithoutGrowth_ = 0;
  int roundsQueued_ = 0;  // consecutive non-probing rounds with a standing queue
  int cycle_ = 0;
};

}  // namespace kcp
