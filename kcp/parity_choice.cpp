#include "kcp/parity_choice.h"

#include <algorithm>
#include <cmath>

namespace kcp {

namespace {

// The chance that a group of n shards, each lost with probability p, loses more than k.
double groupFails(int n, int k, double p) {
  double held = 0, term = std::pow(1 - p, n);  // P(exactly i lost), from i = 0
  for (int i = 0; i <= k; i++) {
    held += term;
    term *= (p / (1 - p)) * (n - i) / (i + 1);
  }
  return 1 - held;
}

}  // namespace

// One window holds too few losses to go by alone (at 5%, 6 of 128 give or take 2.5): the
// first windows are averaged, and then each new one weighs a quarter against what came before.
void ParityChoice::Smoothed::Add(double window) {
  windows = std::min(windows + 1, 4);
  value = value < 0 ? window : value + (window - value) / windows;
}

ParityChoice::ParityChoice(int dataShards, int parityShards)
    : data_(dataShards),
      parity_(parityShards),
      shardSize_(static_cast<uint32_t>(dataShards + parityShards)),
      count_(parityShards) {
  // The chance of failure grows with the loss, so each bound is found by halving.
  for (int k = 0; k <= parity_; k++) {
    double lo = 0, hi = 0.5;
    for (int i = 0; i < 40; i++) {
      const double mid = (lo + hi) / 2;
      (groupFails(data_ + k, k, mid) <= kGroupFailure ? lo : hi) = mid;
    }
    maxLoss_.push_back(lo);
  }
}

void ParityChoice::OnPeerData(uint32_t seqid) {
  if (seqid % shardSize_ >= static_cast<uint32_t>(data_)) return;
  const int32_t d = static_cast<int32_t>(seqid - highest_);
  // A jump of more than a few groups is a restart of the peer's numbering, not loss.
  if (!haveHighest_ || d > static_cast<int32_t>(4 * shardSize_) ||
      d < -static_cast<int32_t>(4 * shardSize_)) {
    haveHighest_ = true;
    highest_ = seqid;
    return;
  }
  if (d <= 0) {
    // Late (counted missing when a later one came) or a duplicate: a late one was not lost.
    // One missed in a window already measured is credited to the next.
    if (d < 0) {
      if (received_ < expected_) {
        received_++;
      } else {
        late_++;
      }
    }
    return;
  }
  for (uint32_t s = highest_ + 1; s != seqid + 1; s++) {
    if (s % shardSize_ < static_cast<uint32_t>(data_)) expected_++;
  }
  received_++;
  highest_ = seqid;
  if (expected_ >= kWindow) {
    const uint32_t missed = expected_ - std::min(received_, expected_);
    inLoss_.Add(static_cast<double>(missed - std::min(missed, late_)) / expected_);
    expected_ = received_ = late_ = 0;
  }
}

int ParityChoice::wantedFor(double loss) const {
  // With 10+3 and one group in 200: none up to 0.05%, one up to 1%, two up to 3%, all three
  // above (a group of 10+3 at 5% loss still rebuilds 99.65% of the time).
  for (int k = 0; k < parity_; k++) {
    if (loss <= maxLoss_[static_cast<size_t>(k)]) return k;
  }
  return parity_;
}

int ParityChoice::Count(uint32_t nowMs, uint64_t sent, uint64_t resent) {
  if (!haveSent_) {
    haveSent_ = true;
    sentMark_ = sent;
    resentMark_ = resent;
  } else if (sent - sentMark_ >= kWindow) {
    outWindows_[2] = outWindows_[1];
    outWindows_[1] = outWindows_[0];
    outWindows_[0] =
        static_cast<double>(resent - resentMark_) / static_cast<double>(sent - sentMark_);
    sentMark_ = sent;
    resentMark_ = resent;
    if (outSeen_ < 3) outSeen_++;
    if (outSeen_ == 3) {
      const double a = outWindows_[0], b = outWindows_[1], c = outWindows_[2];
      outLoss_.Add(std::max(std::min(a, b), std::min(std::max(a, b), c)));
    }
  }
  if (inLoss_.value < 0 && outLoss_.value < 0) return count_;
  loss_ = std::max(inLoss_.value, outLoss_.value);
  // A count is kept until the loss has fallen to four fifths of what calls for it, so that an
  // estimate near a boundary does not move the count to and fro.
  const int up = wantedFor(loss_), down = wantedFor(loss_ * 1.25);
  if (!measured_) {
    measured_ = true;
    count_ = up;
  } else if (up > count_) {
    count_ = up;
    lowering_ = false;
  } else if (down >= count_) {
    lowering_ = false;
  } else if (!lowering_) {
    lowering_ = true;
    lowerSince_ = nowMs;
  } else if (static_cast<int32_t>(nowMs - lowerSince_) >= static_cast<int32_t>(kHoldMs)) {
    count_--;
    lowerSince_ = nowMs;
    lowering_ = count_ > down;
  }
  return count_;
}

}  // namespace kcp
