// How many of a group's parity shards are worth sending, from the loss the session sees.
//
// Parity costs P/D of every byte sent and earns only where datagrams are lost: on a clean
// path the 3 of 10+3 add 30% to the wire for nothing. The peer rebuilds a group from any D of
// its shards, so leaving out some parity shards changes nothing it must understand; it is
// the same to the peer as losing them.
//
// Two signals, and the larger wins: the peer's data shards that never arrived (the other
// direction of the same path; every data position of a group is always sent, so a gap in
// their seqids is a loss), and this side's own retransmissions per segment sent (the losses
// parity did not save, which also shows loss on this direction alone). More loss raises the
// count at once; less lowers it one shard per hold time, so that a quiet spell does not
// leave the next burst of loss unprotected. Until the first measurement every shard goes; the
// first sets the count outright.
//
// Not thread-safe: it belongs to one session and runs under that session's lock.
#pragma once

#include <cstdint>

namespace kcp {

class ParityChoice {
 public:
  // Data shards of a window of loss measurement, and how long a lower count must hold.
  static constexpr uint32_t kWindow = 128;
  static constexpr uint32_t kHoldMs = 2000;

  ParityChoice(int dataShards, int parityShards);

  // A data shard of the peer's numbering arrived.
  void OnPeerData(uint32_t seqid);
  // Parity shards to send for a group completed at nowMs; sent and resent are this side's
  // running totals of segments put on the wire and of those sent again.
  int Count(uint32_t nowMs, uint64_t sent, uint64_t resent);

  // The loss fraction behind the last count (0 to 1), or -1 before any measurement.
  double Loss() const { return loss_; }

 private:
  int wantedFor(double loss) const;

  int data_;
  int parity_;
  uint32_t shardSize_;

  bool haveHighest_ = false;
  uint32_t highest_ = 0;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  uint32_t late_ = 0;
  double inLoss_ = -1;  // of the last finished window of the peer's shards

  bool haveSent_ = false;
  uint64_t sentMark_ = 0;
  uint64_t resentMark_ = 0;
  double outLoss_ = -1;

  double loss_ = -1;
  bool measured_ = false;
  int count_;
  uint32_t lowerSince_ = 0;
  bool lowering_ = false;
};

}  // namespace kcp
