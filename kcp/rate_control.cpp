#include "kcp/rate_control.h"

#include <algorithm>

#include "kcp/kcp.h"  // timeDiff

namespace kcp {

namespace {

// Startup grows the rate quickly until the estimate stops growing; afterwards one round in
// eight probes above the estimate and the next drains what the probe queued.
constexpr double kStartupGain = 2.5;
constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kPipeGain = 2;
// A retransmission holds back half a new segment. Charging nothing let retransmission bursts
// overflow the bottleneck queue at low loss; charging a whole one talked the rate estimate
// down at high loss (held-back rounds deliver less, which lowers the estimate); half keeps
// the good side of both on a simulated 100 Mbit/s, 50 ms link at 0 to 10% loss.
constexpr double kResentWeight = 0.5;

}  // namespace

void RateControl::OnRtt(uint32_t now, int32_t rtt) {
  if (rtt <= 0) rtt = 1;
  uint32_t r = static_cast<uint32_t>(rtt);
  bool expired = timeDiff(now, minRttTs_) > static_cast<int32_t>(kMinRttLife);
  if (minRtt_ == 0 || r <= minRtt_ || expired) {
    minRtt_ = r;
    minRttTs_ = now;
  }
}

void RateControl::OnDelivered(uint32_t now, uint32_t n) {
  if (n == 0) return;
  delivered_ += n;
  lastDeliveryTs_ = now;
  if (!started_) {
    started_ = true;
    lastTs_ = roundTs_ = now;
    roundDelivered_ = delivered_;
  }
}

void RateControl::endRound() {
  int32_t len = timeDiff(lastDeliveryTs_, roundTs_);
  double sample = static_cast<double>(delivered_ - roundDelivered_) / len;
  // Only a round in which this control held sending back measures the path; in one where the
  // application had too little to send or the window was full, the sample may raise the
  // estimate but never lower it.
  if (roundRateLimited_ || sample > bw_) {
    samples_[sampleIdx_] = sample;
    sampleIdx_ = (sampleIdx_ + 1) % kRounds;
    bw_ = *std::max_element(samples_, samples_ + kRounds);
  }
  if (startup_) {
    if (bw_ >= fullBw_ * 1.25) {
      fullBw_ = bw_;
      roundsWithoutGrowth_ = 0;
    } else if (roundRateLimited_ && ++roundsWithoutGrowth_ >= 3) {
      startup_ = false;
      cycle_ = 1;  // drain what startup queued
    }
  } else {
    cycle_ = (cycle_ + 1) % 8;
  }
  roundTs_ = lastDeliveryTs_;
  roundDelivered_ = delivered_;
  roundRateLimited_ = false;
}

uint32_t RateControl::Allowance(uint32_t now, uint32_t inflight, uint32_t room, int32_t srtt,
                                uint32_t interval, size_t queued) {
  uint32_t wanted = static_cast<uint32_t>(std::min<size_t>(queued, room));
  if (srtt <= 0 || !started_) {  // nothing known yet: the window alone decides
    lastTs_ = now;
    return wanted;
  }
  uint32_t round = std::max(minRtt_ > 0 ? minRtt_ : static_cast<uint32_t>(srtt), interval);
  if (estimate_ && timeDiff(lastDeliveryTs_, roundTs_) >= static_cast<int32_t>(round)) endRound();

  double gain = startup_ ? kStartupGain : kCycle[cycle_];
  // Before the first rate sample, a window's worth per round trip.
  double rate = bw_ > 0 ? bw_ * gain : static_cast<double>(inflight + room) / srtt;  // per ms
  int32_t elapsed = std::clamp(timeDiff(now, lastTs_), 0, std::max(srtt, 1));
  lastTs_ = now;
  // A flush may carry up to two intervals' worth, so a late flush loses nothing.
  double burst = std::max(rate * interval * 2, 2.0);
  lastBurst_ = burst;
  tokens_ = std::min(tokens_ + rate * elapsed, burst);
  double allow = tokens_;
  if (bw_ > 0 && minRtt_ > 0) {
    // The peer acknowledges once per its own interval (taken to be ours), and the newest
    // acknowledgement of a batch can show a round trip far below what the others waited.
    double pipe = std::max(bw_ * (minRtt_ + interval) * (startup_ ? kStartupGain : kPipeGain),
                           static_cast<double>(kPipeFloor));
    allow = std::min(allow, pipe - inflight);
  }
  if (allow < 1) allow = 0;
  if (allow < wanted) {
    roundRateLimited_ = true;
    return static_cast<uint32_t>(allow);
  }
  return wanted;
}

void RateControl::OnSent(uint32_t fresh, uint32_t resent) {
  double n = fresh + resent * kResentWeight;
  // Retransmissions go out regardless and leave a debt that holds back new segments.
  tokens_ = std::max(tokens_ - n, -lastBurst_);
}

}  // namespace kcp
