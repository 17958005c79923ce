// Send-rate control for a control block: how many new segments a flush may put on the wire.
//
// Without it a flush sends everything the window admits in one burst, so a window that the
// path could carry over a round trip still overflows the bottleneck queue when it leaves at
// once, and those drops look exactly like random loss. By default new segments are spread at
// one window per smoothed round trip (what the window allows anyway, without the burst), and
// every retransmission holds back half a new segment. Retransmissions themselves are never
// held back, and nothing here changes what a segment looks like.
//
// Experimental, off unless EnableEstimate: pacing at an estimate of the delivery rate
// (segments acknowledged per millisecond, the largest of the last rounds of about one round
// trip each) times a gain that probes for more now and then, with at most twice the estimated
// bandwidth-delay product unacknowledged, so that a window larger than the path holds no
// longer overruns it. Random loss lowers neither estimate.
//
// Not thread-safe: it belongs to one control block and runs under that block's caller's lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcp {

class RateControl {
 public:
  // The estimate is not ready for sessions: with acknowledgements arriving in coarse batches
  // (intervals of 30 ms) its start-up can end on noisy samples far below the path's rate and
  // then grow far too slowly.
  void EnableEstimate(bool on) { estimate_ = on; }

  // A round-trip time sample, in milliseconds, taken at now.
  void OnRtt(uint32_t now, int32_t rtt);
  // n segments left the flight at now because the peer acknowledged them.
  void OnDelivered(uint32_t now, uint32_t n);

  // How many new segments may be sent at now, at most min(queued, room). inflight: segments
  // sent and not yet acknowledged; room: new segments the window admits now; srtt: the
  // smoothed round-trip time (0 while unknown); interval: the flush interval in ms; queued:
  // new segments waiting. Until the first round-trip sample nothing is held back.
  uint32_t Allowance(uint32_t now, uint32_t inflight, uint32_t room, int32_t srtt,
                     uint32_t interval, size_t queued);
  // The flush that asked for an Allowance sent fresh new segments and resent others.
  void OnSent(uint32_t fresh, uint32_t resent);

  // Estimates, for statistics and tests.
  double Bandwidth() const { return bw_; }  // segments per millisecond, 0 while unknown
  uint32_t MinRtt() const { return minRtt_; }  // ms, 0 while unknown
  bool InStartup() const { return startup_; }

 private:
  static constexpr int kRounds = 10;        // the delivery-rate filter's memory, in rounds
  static constexpr uint32_t kMinRttLife = 10000;  // ms before the smallest sample is renewed
  static constexpr uint32_t kPipeFloor = 16;      // segments always allowed in flight

  void endRound();

  bool estimate_ = false;
  bool started_ = false;
  uint32_t lastTs_ = 0;
  double tokens_ = 0;
  double lastBurst_ = 2;

  // Rounds begin and end at deliveries, so that acknowledgements arriving in batches do not
  // make the rate samples jump with how many batches a round happens to hold.
  uint64_t delivered_ = 0;
  uint32_t lastDeliveryTs_ = 0;
  uint32_t roundTs_ = 0;
  uint64_t roundDelivered_ = 0;
  bool roundRateLimited_ = false;
  double samples_[kRounds] = {};
  int sampleIdx_ = 0;
  double bw_ = 0;

  uint32_t minRtt_ = 0;
  uint32_t minRttTs_ = 0;

  bool startup_ = true;
  double fullBw_ = 0;
  int roundsWithoutGrowth_ = 0;
  int cycle_ = 0;
};

}  // namespace kcp
