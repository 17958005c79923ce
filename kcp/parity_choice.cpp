#include "kcp/parity_choice.h"

#include <algorithm>
#include <cmath>

namespace kcp {

namespace {

// One window holds too few losses to go by alone (at 5%, 6 of 128 give or take 2.5): a
// quarter of each new window against three of what came before.
double smooth(double before, double window) {
  return before < 0 ? window : 0.75 * before + 0.25 * window;
}

}  // namespace

ParityChoice::ParityChoice(int dataShards, int parityShards)
    : data_(dataShards),
      parity_(parityShards),
      shardSize_(static_cast<uint32_t>(dataShards + parityShards)),
      count_(parityShards) {}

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
    inLoss_ = smooth(inLoss_, static_cast<double>(missed - std::min(missed, late_)) / expected_);
    expected_ = received_ = late_ = 0;
  }
}

int ParityChoice::wantedFor(double loss) const {
  // About three times the shards a group loses on average: with 10+3 that is none below
  // half a percent, one up to 3.3%, two up to 6.7% and all three above; a group of 10+2 at 5%
  // loss still rebuilds 98% of the time.
  if (loss < 0.005) return 0;
  return std::min(parity_, static_cast<int>(std::ceil(3 * loss * data_)));
}

int ParityChoice::Count(uint32_t nowMs, uint64_t sent, uint64_t resent) {
  if (!haveSent_) {
    haveSent_ = true;
    sentMark_ = sent;
    resentMark_ = resent;
  } else if (sent - sentMark_ >= kWindow) {
    outLoss_ = smooth(
        outLoss_, static_cast<double>(resent - resentMark_) / static_cast<double>(sent - sentMark_));
    sentMark_ = sent;
    resentMark_ = resent;
  }
  if (inLoss_ < 0 && outLoss_ < 0) return count_;
  loss_ = std::max(inLoss_, outLoss_);
  // A count is kept until the loss has fallen to two thirds of what calls for it, so that an
  // estimate near a boundary does not move the count to and fro.
  const int up = wantedFor(loss_), down = wantedFor(loss_ * 1.5);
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
