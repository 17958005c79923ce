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
  // From all three shards (nothing measured) to the count each loss rate calls for (with
  // 10+3: none up to 0.05%, one up to 1%, two up to 3%); lower counts take one hold per shard.
  // The rates sit well inside their bands: the estimate of 1.5% may wander, but not to 3% or
  // to the 0.8% that would let two shards go down to one.
  const step steps[] = {{0.10, 3}, {0.0, 0}, {0.045, 3}, {0.015, 2}, {0.0, 0}, {0.015, 2}};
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
  // The loss goes (long enough for the estimate to call for none): nothing is lowered before
  // the hold has passed, and each step down starts the hold again.
  peer.feed(c, 24 * ParityChoice::kWindow, 0.0);
  EXPECT_EQ(c.Count(1001, 0, 0), P) << c.Loss();
  for (int step = 1; step <= P; step++) {
    const uint32_t due = 1001 + static_cast<uint32_t>(step) * ParityChoice::kHoldMs;
    EXPECT_EQ(c.Count(due - 1, 0, 0), P - step + 1) << "step " << step;
    EXPECT_EQ(c.Count(due, 0, 0), P - step) << "step " << step;
  }
  // Loss comes back: the count rises as soon as a window shows it, without waiting.
  peer.feed(c, 6 * ParityChoice::kWindow, 0.20);
  EXPECT_EQ(c.Count(1002 + P * ParityChoice::kHoldMs, 0, 0), P) << c.Loss();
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
    resent += 2;
    now += 100;
    count = c.Count(now, sent, resent);
  }
  EXPECT_EQ(count, 2) << c.Loss();
}

TEST(ParityChoice, OneWindowsBurstOfRetransmissionsIsNotLoss) {
  // A queue overflow or a time-out resends much of one window: parity could not have saved
  // that, and the count stays where the path's loss puts it.
  ParityChoice c(D, P);
  peerStream peer;
  const uint64_t w = ParityChoice::kWindow;
  uint64_t sent = 0, resent = 0;
  uint32_t now = 0;
  peer.feed(c, 2 * ParityChoice::kWindow, 0.0);
  for (int i = 0; i < 40; i++) {
    peer.feed(c, 20, 0.0);
    sent += w;
    resent += i == 10 ? w / 2 : 0;
    ASSERT_EQ(c.Count(now += 100, sent, resent), 0) << "window " << i << ", " << c.Loss();
  }
  // The same in two windows running is not a burst any more.
  for (int i = 0; i < 2; i++) {
    sent += w;
    resent += w / 2;
    c.Count(now += 100, sent, resent);
  }
  EXPECT_EQ(c.Count(now += 100, sent, resent), P) << c.Loss();
}

TEST(ParityChoice, FirstWindowsAreAveragedThenNewOnesWeighAQuarter) {
  // Window after window of the peer's data shards, exactly 8 of 128 lost in the first and
  // none after: one noisy window must not set the count for long.
  ParityChoice c(D, P);
  const uint32_t w = ParityChoice::kWindow;
  uint32_t seq = 0, dataSeen = 0;
  auto window = [&](uint32_t lost) {
    for (uint32_t i = 0; i < w; seq++) {
      if (seq % (D + P) >= D) continue;
      if (i++ >= lost || dataSeen == 0) c.OnPeerData(seq);
      dataSeen++;
    }
  };
  window(8);
  // The first shard arrived (it starts the numbering), so its window counts from the second.
  window(0);
  c.Count(0, 0, 0);
  const double first = c.Loss();
  EXPECT_GT(first, 0.05);
  window(0);
  window(0);
  window(0);
  c.Count(0, 0, 0);
  EXPECT_NEAR(c.Loss(), first / 4, 1e-9) << "the mean of four windows";
  window(0);
  c.Count(0, 0, 0);
  EXPECT_NEAR(c.Loss(), first / 4 * 0.75, 1e-9) << "then a quarter for the new one";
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
