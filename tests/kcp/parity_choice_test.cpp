#include "kcp/parity_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace kcp {
namespace {

constexpr int D = 10, P = 3;

// The peer's numbering (groups of D data and P parity seqids) as seen through a path that
// loses `loss` of the data shards; parity seqids never reach OnPeerData's count.
struct peerStream {
  uint32_t next = 0;
  std::mt19937 rng{7};
  void feed(ParityChoice& c, int shards, double loss) {
    std::bernoulli_distribution lost(loss);
    for (int i = 0; i < shards; next++) {
      if (next % (D + P) >= D) continue;
      i++;
      if (!lost(rng)) c.OnPeerData(next);
    }
  }
};

TEST(ParityChoice, FollowsThePeersLossAndLowersOnlyAfterTheHold) {
  struct step {
    double loss;
    int expected;
  };
  // From all three shards (nothing measured) to the count each loss rate calls for; lower
  // counts take one hold per shard. The rates sit well inside their bands: the estimate of
  // 4.5% may wander, but not to 6.7%.
  const step steps[] = {{0.10, 3}, {0.0, 0}, {0.045, 2}, {0.015, 1}, {0.10, 3}};
  ParityChoice c(D, P);
  EXPECT_EQ(c.Count(0, 0, 0), P) << "nothing measured yet";
  peerStream peer;
  uint32_t now = 0;
  for (const step& s : steps) {
    int count = -1;
    // Ten holds' time of measurement, a group completed every 100 ms.
    for (int i = 0; i < 200; i++) {
      peer.feed(c, 20, s.loss);
      now += 100;
      const int before = count;
      count = c.Count(now, 0, 0);
      // (The first measurement sets the count outright.)
      if (&s != &steps[0] && before >= 0 && count < before) {
        EXPECT_EQ(count, before - 1) << "one shard at a time";
      }
    }
    EXPECT_EQ(count, s.expected) << "loss " << s.loss << ", measured " << c.Loss();
  }
}

TEST(ParityChoice, LowerCountWaitsForTheHoldButHigherIsAtOnce) {
  ParityChoice c(D, P);
  peerStream peer;
  peer.feed(c, 8 * ParityChoice::kWindow, 0.10);
  EXPECT_EQ(c.Count(1000, 0, 0), P) << c.Loss();
  // The loss goes: nothing is lowered before the hold has passed.
  peer.feed(c, 8 * ParityChoice::kWindow, 0.0);
  EXPECT_EQ(c.Count(1001, 0, 0), P) << c.Loss();
  EXPECT_EQ(c.Count(1001 + ParityChoice::kHoldMs - 1, 0, 0), P);
  EXPECT_EQ(c.Count(1001 + ParityChoice::kHoldMs, 0, 0), P - 1);
  // Loss comes back: the count rises as soon as a window shows it, without waiting.
  peer.feed(c, 6 * ParityChoice::kWindow, 0.20);
  EXPECT_EQ(c.Count(1002 + ParityChoice::kHoldMs, 0, 0), P) << c.Loss();
}

TEST(ParityChoice, OwnRetransmissionsRaiseTheCountWhenThePeerSeesNoLoss) {
  // Loss on this direction alone: the peer's shards all arrive, but segments go out again.
  ParityChoice c(D, P);
  peerStream peer;
  uint64_t sent = 0, resent = 0;
  uint32_t now = 0;
  int count = -1;
  for (int i = 0; i < 200; i++) {
    peer.feed(c, 20, 0.0);
    sent += 100;
    resent += 5;
    now += 100;
    count = c.Count(now, sent, resent);
  }
  EXPECT_EQ(count, 2) << c.Loss();
}

TEST(ParityChoice, RestartedOrReorderedNumberingIsNotLoss) {
  ParityChoice c(D, P);
  // A peer that restarts at 0 after millions, then numbers on without a gap, twice over; and
  // every pair of data shards swapped on the way.
  uint32_t base = 5000000u - 5000000u % (D + P);
  for (int round = 0; round < 2; round++) {
    for (uint32_t s = base; s < base + 3 * ParityChoice::kWindow * (D + P) / D; s += 2) {
      c.OnPeerData(s + 1);
      c.OnPeerData(s);
    }
    base = 0;
  }
  uint32_t now = 0;
  for (int i = 0; i < 10; i++) c.Count(now += ParityChoice::kHoldMs, 0, 0);
  EXPECT_LT(c.Loss(), 0.005) << "a shard late at a window's edge counts once at most";
  EXPECT_EQ(c.Count(now + ParityChoice::kHoldMs, 0, 0), 0);
}

}  // namespace
}  // namespace kcp
