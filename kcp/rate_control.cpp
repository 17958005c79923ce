#include "kcp/rate_control.h"

#include <algorithm>
#include <cmath>

#include "kcp/kcp.h"  // timeDiff

namespace kcp {

namespace {

// Start-up grows the rate quickly until the estimate stops growing; afterwards one round in
// eight probes above the estimate and the next drains what the probe queued.
constexpr double kStartupGain = 2.5;
constexpr double kDrainGain = 0.5;
constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Twice the product: the round trips it is measured from hold the least of the peer's delay
// in acknowledging, and a client in its default mode acknowledges once per 30 ms flush. A
// quarter more (fewer drops at a shallow queue) cost the defaults a tenth of their goodput on
// a 20 Mbit/s, 60 ms path.
constexpr double kPipeGain = 2;
// A rate round spans at least this many flush intervals: the peer acknowledges once per its
// own interval (taken to be ours), so a round of a few batches measures the rate, not the
// batching.
constexpr uint32_t kRoundIntervals = 3;
// Rounds without a 25% rise of the estimate, not short of data to send, that end start-up.
constexpr int kFlatRounds = 3;
// Consecutive non-probing rounds whose smallest round trip stayed above the minimum that
// show a standing queue.
constexpr int kQueuedRounds = 2;
// The most one such verdict takes off the estimate.
constexpr double kCutFloor = 0.85;
// A retransmission holds back half a new segment. Charging nothing let retransmission bursts
// overflow the bottleneck queue at low loss; charging a whole one talked the rate down at high
// loss (held-back rounds deliver less, which lowers the estimate); half keeps the good side of
// both on a simulated 100 Mbit/s, 50 ms link at 0 to 10% loss, with or without the estimate.
constexpr double kResentWeight = 0.5;
// Segments the estimate lets into flight before it has a rate sample.
constexpr double kInitialFlight = 32;
// Sent segments after which the datagram ratio is first trusted, and after which its counts
// are halved.
constexpr double kRatioFirst = 64;
constexpr double kRatioSpan = 8192;

}  // namespace

void RateControl::OnRtt(uint32_t now, int32_t rtt) {
  if (rtt <= 0) rtt = 1;
  uint32_t r = static_cast<uint32_t>(rtt);
  bool expired = timeDiff(now, minRttTs_) > static_cast<int32_t>(kMinRttLife);
  if (minRtt_ == 0 || r <= minRtt_ || expired) {
    minRtt_ = r;
    minRttTs_ = now;
  }
  if (roundMinRtt_ == 0 || r < roundMinRtt_) roundMinRtt_ = r;
  if (pendingMinRtt_ == 0 || r < pendingMinRtt_) pendingMinRtt_ = r;
}

void RateControl::OnDelivered(uint32_t now, uint32_t n, const uint32_t* newestSent) {
  if (newestSent != nullptr && (!sentKnown_ || timeDiff(*newestSent, newestSent_) > 0)) {
    newestSent_ = *newestSent;
    sentKnown_ = true;
  }
  if (n == 0) return;
  delivered_ += n;
  lastDeliveryTs_ = now;
  if (!started_) {
    started_ = true;
    lastTs_ = roundTs_ = now;
    roundDelivered_ = delivered_;
    roundSent_ = newestSent_;
  }
}

bool RateControl::queueStanding(uint32_t interval) const {
  if (roundMinRtt_ == 0 || minRtt_ == 0) return false;
  // Batched acknowledgements add up to an interval to a sample, and the smallest of a round
  // has the least of that; a queue that stays adds to every sample of a round.
  uint32_t margin = minRtt_ / 8 + interval;
  return roundMinRtt_ > minRtt_ + margin;
}

bool RateControl::batchQueued(uint32_t interval) const {
  if (batchMinRtt_ == 0 || minRtt_ == 0) return false;
  // Within one batch of acknowledgements the newest has waited least for the peer's flush, so
  // without a queue the batch's smallest sample stays near the minimum; a whole interval above
  // it, every datagram of the batch waited behind others.
  return batchMinRtt_ >= minRtt_ + interval;
}

bool RateControl::roundOutgrows(uint32_t interval) const {
  // Over less than two acknowledgement batches the rate is the batching's, not the path's.
  int32_t len = timeDiff(lastDeliveryTs_, roundTs_);
  if (len < 2 * static_cast<int32_t>(interval) || len <= 0) return true;
  double rate = static_cast<double>(delivered_ - roundDelivered_) * ratio_ / len;
  return rate >= fullBw_ * 1.25;
}

void RateControl::endRound(uint32_t interval) {
  // A round's length between acknowledgement batches carries the jitter of both batches
  // (several milliseconds against rounds of a few tens), and the largest of ten such samples
  // ran 5 to 25% above the path's rate: paced at that, a shallow queue filled up in a few
  // rounds and every probe overflowed it. Two rules keep a sample near the path's rate. The
  // segments delivered cannot have arrived faster than they left, so a round is never taken
  // as shorter than the time over which its segments were sent (outside a probe that is at
  // most the estimate itself). And after start-up a sample spans the round and the one before
  // it, so that the jitter of the batch between them cancels and the rest weighs half.
  int32_t len = timeDiff(lastDeliveryTs_, roundTs_);
  if (sentKnown_) len = std::max(len, timeDiff(newestSent_, roundSent_));
  const double done = static_cast<double>(delivered_ - roundDelivered_);
  double sample = done * ratio_ / len;
  if (!startup_ && prevLen_ > 0) sample = (done + prevDone_) * ratio_ / (len + prevLen_);
  // A round short of data, or one of start-up's (each sends more than the one before), would
  // drag the next one's sample down.
  const bool pairable = !roundAppLimited_ && !startup_;
  prevDone_ = pairable ? done : 0;
  prevLen_ = pairable ? len : 0;
  // Only a round in which this control held sending back measures the path; in one where the
  // application had too little to send or the window was full, the sample may raise the
  // estimate but never lower it.
  if (roundRateLimited_ || sample > bw_) {
    samples_[sampleIdx_] = sample;
    sampleIdx_ = (sampleIdx_ + 1) % kRounds;
    bw_ = *std::max_element(samples_, samples_ + kRounds);
  }
  const bool queued = queueStanding(interval);
  if (!roundAppLimited_) pathSampled_ = true;
  if (startup_) {
    if (bw_ >= fullBw_ * 1.25) {
      fullBw_ = bw_;
      roundsWithoutGrowth_ = 0;
    } else if (!roundAppLimited_) {
      // Held back by this control or by the window: either way the flight was as large as
      // start-up could make it, and it did not raise the rate.
      ++roundsWithoutGrowth_;
    }
    // A round trip that rises while the estimate still grows is start-up's own queue, or
    // noise: it ends start-up only once the growth has stalled too.
    if (roundsWithoutGrowth_ >= kFlatRounds || (queued && roundsWithoutGrowth_ > 0)) {
      startup_ = false;
      draining_ = true;
    }
  } else if (!draining_) {
    // The probing round and the one after it see the probe's own queue.
    if (queued && cycle_ >= 2) {
      if (++roundsQueued_ >= kQueuedRounds && roundRateLimited_) {
        // The path delivers less than the estimate: forget the larger samples, a step at a
        // time, since a round trip can also rise for reasons of the hosts' own; a queue that
        // keeps standing takes the next step two rounds later.
        double now = std::min(std::max(sample, bw_ * kCutFloor), bw_);
        std::fill(samples_, samples_ + kRounds, now);
        bw_ = now;
        roundsQueued_ = 0;
        cycle_ = 0;  // the next round drains
      }
    } else {
      roundsQueued_ = 0;
    }
    cycle_ = (cycle_ + 1) % 8;
  }
  roundTs_ = lastDeliveryTs_;
  roundDelivered_ = delivered_;
  roundSent_ = newestSent_;
  roundRateLimited_ = false;
  roundAppLimited_ = false;
  roundMinRtt_ = 0;
}

uint32_t RateControl::Allowance(uint32_t now, uint32_t inflight, uint32_t room, int32_t srtt,
                                uint32_t interval, size_t queued) {
  if (pendingMinRtt_ != 0) {
    batchMinRtt_ = pendingMinRtt_;
    pendingMinRtt_ = 0;
  }
  // Start-up at its gain fills a queue of half a bandwidth-delay product within a few flushes,
  // and the round's own smallest round trip, taken before the queue formed, shows it only at
  // the round after, by when the queue has been overflowing for a round trip and the copies
  // of what it dropped arrive into a queue that is still full. So a flush held back by this
  // control whose acknowledgements all waited in a queue ends start-up at once, if the round
  // so far delivers no more than the estimate that stopped growing: a queue while deliveries
  // still outgrow the estimate is start-up's own, sending at its gain above an estimate still
  // well short of the path. Random loss plays no part in it; a queue that only the window
  // fills (nothing held back here) is left to the rules of the round.
  if (estimate_ && startup_ && roundsWithoutGrowth_ > 0 && roundRateLimited_ &&
      batchQueued(interval) && !roundOutgrows(interval)) {
    startup_ = false;
    draining_ = true;
  }
  const uint32_t n = allowance(now, inflight, room, srtt, interval, queued);
  // Everything queued leaves: the application, not this control, decides what is sent.
  if (n >= queued) {
    backlogFrom_ = delivered_;
    // Short of data only if this flush sent all there was and the window had room for more; a
    // flush held back here (the first flight's cap, the rate) says nothing of the application.
    if (queued < room) roundAppLimited_ = true;
  }
  return n;
}

uint32_t RateControl::allowance(uint32_t now, uint32_t inflight, uint32_t room, int32_t srtt,
                                uint32_t interval, size_t queued) {
  uint32_t wanted = static_cast<uint32_t>(std::min<size_t>(queued, room));
  // Until the path's rate is first measured a window larger than the path would overflow its
  // queue at once: a small first flight that each acknowledged segment lets grow by two.
  // Rounds that had only small replies to send measured the application, not the path: a
  // transfer that follows them starts the same way, rather than growing from their rate,
  // which held it far below the path for several round trips.
  if (estimate_ && !measured()) {
    double cap = kInitialFlight + 2.0 * static_cast<double>(delivered_ - backlogFrom_);
    wanted = static_cast<uint32_t>(std::min<double>(wanted, std::max(cap - inflight, 0.0)));
  }
  if (srtt <= 0 || !started_) {  // nothing known yet: the window alone decides
    lastTs_ = now;
    return wanted;
  }
  const double flight = inflight * ratio_;  // datagrams
  if (estimate_) {
    uint32_t round = std::max(minRtt_ > 0 ? minRtt_ : static_cast<uint32_t>(srtt),
                              kRoundIntervals * interval);
    if (timeDiff(lastDeliveryTs_, roundTs_) >= static_cast<int32_t>(round)) endRound(interval);
    if (draining_ && flight <= bw_ * (minRtt_ + interval)) {
      draining_ = false;
      cycle_ = 2;
    }
  }

  // Before the first rate sample, a window's worth per round trip.
  double rate = measured() ? bw_ * gain() : (inflight + room) * ratio_ / srtt;  // per ms
  // Tokens for the time since the last flush, up to a round trip; with the estimate never
  // less than two intervals, since a round trip shorter than the interval would pace below
  // the rate and the rounds held back would talk the estimate down.
  int32_t span = std::max(srtt, estimate_ ? 2 * static_cast<int32_t>(interval) : 1);
  int32_t elapsed = std::clamp(timeDiff(now, lastTs_), 0, span);
  lastTs_ = now;
  // A flush may carry up to two intervals' worth, so a late flush loses nothing.
  double burst = std::max(rate * interval * 2, 2.0 * ratio_);
  lastBurst_ = burst;
  tokens_ = std::min(tokens_ + rate * elapsed, burst);
  double allow = tokens_;
  if (measured() && minRtt_ > 0) allow = std::min(allow, PipeCap(interval) - flight);
  allow /= ratio_;  // each new segment brings its share of parity
  if (allow < 1) allow = 0;
  if (allow < wanted) {
    roundRateLimited_ = true;
    return static_cast<uint32_t>(allow);
  }
  return wanted;
}

const char* RateControl::Phase() const {
  if (startup_) return "startup";
  if (draining_) return "drain";
  return cycle_ == 0 ? "1.25" : cycle_ == 1 ? "0.75" : "1";
}

double RateControl::PipeCap(uint32_t interval) const {
  if (!measured() || minRtt_ == 0) return 0;
  // The newest acknowledgement of a batch can show a round trip up to an interval below what
  // the others waited.
  return std::max(bw_ * (minRtt_ + interval) * (startup_ ? kStartupGain : kPipeGain),
                  kPipeFloor * ratio_);
}

double RateControl::gain() const {
  return startup_ ? kStartupGain : draining_ ? kDrainGain : kCycle[cycle_];
}

uint32_t RateControl::SegmentsPerFlush(uint32_t inflight, uint32_t window, int32_t srtt,
                                       uint32_t interval) const {
  if (srtt <= 0 || !started_) return window;
  double segs;
  if (estimate_ && !measured()) {
    // The first flight's cap as it will be once all in flight is delivered, not the room left
    // in it now: a flush that finds less queued than the cap admits takes the application for
    // the limit, and the cap starts over, so a queue held to today's cap would keep it there.
    segs = kInitialFlight + 2.0 * (static_cast<double>(delivered_ - backlogFrom_) + inflight);
  } else {
    // The gain of the probing phase at least, so that a probe finds enough queued.
    double rate = measured() ? bw_ * std::max(gain(), kCycle[0]) : window * ratio_ / srtt;
    // One interval's worth: the writer tops the queue up as soon as a flush has taken from it,
    // so a flush on time finds enough; a late one, which could carry up to two intervals'
    // worth, sends what there is. On a path of a few milliseconds a queue of two intervals
    // was several round trips of waiting for every new stream.
    segs = std::max(rate * interval, 2.0 * ratio_) / ratio_;
  }
  return static_cast<uint32_t>(std::clamp(std::ceil(segs), 0.0, static_cast<double>(window)));
}

void RateControl::OnSent(uint32_t fresh, uint32_t resent) {
  double n = fresh + resent * kResentWeight;
  // Retransmissions go out regardless and leave a debt that holds back new segments.
  tokens_ = std::max(tokens_ - n, -lastBurst_);
  sentSegs_ += fresh + resent;
  if (sentSegs_ >= kRatioFirst) ratio_ = std::clamp(1 + sentExtra_ / sentSegs_, 1.0, 2.0);
  if (sentSegs_ >= kRatioSpan) {
    sentSegs_ /= 2;
    sentExtra_ /= 2;
  }
}

void RateControl::OnOverhead(uint32_t n) {
  tokens_ = std::max(tokens_ - n, -lastBurst_);
  // A block that sends mostly acknowledgements would otherwise carry a ratio far above its
  // data's into its next transfer.
  sentExtra_ = std::min(sentExtra_ + n, std::max(sentSegs_, kRatioFirst));
}

}  // namespace kcp
