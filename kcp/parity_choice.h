// How many of a group's parity shards are worth sending, from the loss the session sees.
//
// Parity costs P/D of every byte sent and earns only where datagrams are lost: on a clean
// path the 3 of 10+3 add 30% to the wire for nothing. The peer rebuilds a group from any D of
// its shards, so leaving out some parity shards changes nothing it must understand; it is
// the same to the peer as losing them.
//
// The count is the smallest that leaves no more than kGroupFailure of the groups unrebuilt
// at the measured loss. A group the peer cannot rebuild waits for retransmissions a round
// trip or more later, and the segments behind it hold the peer's receive window meanwhile:
// with a client's window of about one round trip, 2% of the groups lost that way took a
// quarter to a third off a download's rate, where one more parity shard costs under a tenth
// of the wire.
//
// Two signals, and the larger wins: the peer's data shards that never arrived (the other
// direction of the same path; every data position of a group is always sent, so a gap in
// their seqids is a loss), and this side's own retransmissions per segment sent (the losses
// parity did not save, which also shows loss on this direction alone). Retransmissions come
// in bursts that parity could not have saved (a queue that overflowed as the rate was found, a
// time-out resending a flight), so a window of them counts by the median of it and the two
// before. More loss raises the count at once; less lowers it one shard per hold time, so that
// a quiet spell does not leave the next burst of loss unprotected. Until the first
// measurement every shard goes; the first sets the count outright.
//
// Not thread-safe: it belongs to one session and runs under that session's lock.
#pragma once

#include <cstdint>
#include <vector>

namespace kcp {

class ParityChoice {
 public:
  // Data shards of a window of loss measurement, and how long a lower count must hold.
  static constexpr uint32_t kWindow = 128;
  static constexpr uint32_t kHoldMs = 2000;
  // The share of groups that may go unrebuilt at the measured loss.
  static constexpr double kGroupFailure = 0.005;

  ParityChoice(int dataShards, int parityShards);

  // A data shard of the peer's numbering arrived.
  void OnPeerData(uint32_t seqid);
  // Parity shards to send for a group completed at nowMs; sent and resent are this side's
  // running totals of segments put on the wire and of those sent again.
  int Count(uint32_t nowMs, uint64_t sent, uint64_t resent);

  // The loss fraction behind the last count (0 to 1), or -1 before any measurement.
  double Loss() const { return loss_; }

 private:
  // A loss estimate that averages its first windows and then follows the newer ones.
  struct Smoothed {
    double value = -1;
    int windows = 0;
    void Add(double window);
  };

  int wantedFor(double loss) const;

  int data_;
  int parity_;
  uint32_t shardSize_;
  std::vector<double> maxLoss_;  // [k]: the highest loss at which k parity shards suffice

  bool haveHighest_ = false;
  uint32_t highest_ = 0;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  uint32_t late_ = 0;
  Smoothed inLoss_;  // of the finished windows of the peer's shards

  bool haveSent_ = false;
  uint64_t sentMark_ = 0;
  uint64_t resentMark_ = 0;
  double outWindows_[3] = {0, 0, 0};  // the last three windows' fractions, newest first
  int outSeen_ = 0;
  Smoothed outLoss_;

  double loss_ = -1;
  bool measured_ = false;
  int count_;
  uint32_t lowerSince_ = 0;
  bool lowering_ = false;
};

}  // namespace kcp
