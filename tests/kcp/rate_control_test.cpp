// Send pacing: a window spread over a round trip instead of one burst, retransmissions
// holding back new segments, nothing held back before the first round-trip sample; and the
// engine sending all that the window admits when pacing is off.
#include "kcp/rate_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "kcp/kcp.h"
#include "tests/support/fake_clock.h"

namespace kcp {
namespace {

TEST(RateControl, NothingHeldBackBeforeTheFirstSample) {
  RateControl rc;
  EXPECT_EQ(rc.Allowance(0, 0, 300, 0, 10, 500), 300u);   // no round trip known
  EXPECT_EQ(rc.Allowance(5, 0, 300, 100, 10, 500), 300u);  // nothing delivered yet
  EXPECT_EQ(rc.Allowance(6, 0, 300, 100, 10, 40), 40u);    // never more than is queued
}

TEST(RateControl, AWindowIsSpreadOverOneRoundTrip) {
  RateControl rc;
  rc.OnDelivered(1000, 1);
  uint32_t total = 0, largest = 0;
  const uint32_t window = 200;
  uint32_t inflight = 0;
  // A flush every 10 ms with an RTT of 100 ms: about a tenth of the window per flush.
  for (uint32_t t = 1010; t <= 1100; t += 10) {
    uint32_t n = rc.Allowance(t, inflight, window - inflight, 100, 10, 10000);
    rc.OnSent(n, 0);
    inflight += n;
    total += n;
    largest = std::max(largest, n);
  }
  EXPECT_GE(total, window * 9 / 10);
  EXPECT_LE(total, window);
  EXPECT_LE(largest, window / 10 + 1);
}

TEST(RateControl, AnIdleSpellEarnsAtMostTwoIntervalsWorth) {
  RateControl rc;
  rc.OnDelivered(0, 1);
  EXPECT_EQ(rc.Allowance(0, 0, 1000, 100, 10, 10000), 0u);
  // Ten seconds without sending: the next flush may still send only two intervals' worth
  // (1000 segments per 100 ms is 100 per interval).
  EXPECT_EQ(rc.Allowance(10000, 0, 1000, 100, 10, 10000), 200u);
}

TEST(RateControl, RetransmissionsHoldBackNewSegments) {
  RateControl a, b;
  for (RateControl* rc : {&a, &b}) {
    rc->OnDelivered(0, 1);
    rc->Allowance(0, 0, 1000, 100, 10, 10000);
  }
  uint32_t na = a.Allowance(10, 0, 1000, 100, 10, 10000);
  uint32_t nb = b.Allowance(10, 0, 1000, 100, 10, 10000);
  ASSERT_EQ(na, nb);
  a.OnSent(na, 0);
  b.OnSent(nb, 40);  // the same flush also resent 40 segments
  EXPECT_LT(b.Allowance(20, 0, 1000, 100, 10, 10000), a.Allowance(20, 0, 1000, 100, 10, 10000));
}

using testsupport::FakeClock;

// A block that has measured a 100 ms round trip gets 100 one-byte messages; returns how many
// data segments left by 10 ms later.
size_t SentWithinTenMs(bool pace) {
  FakeClock clock;
  size_t pushed = 0;
  KCP k(1, [&](const uint8_t* p, int n) {
    for (int off = 0; off + 24 <= n;) {
      uint32_t len = static_cast<uint32_t>(p[off + 20]) | (static_cast<uint32_t>(p[off + 21]) << 8);
      if (p[off + 4] == CMD_PUSH) ++pushed;
      off += 24 + static_cast<int>(len);
    }
  });
  k.SetClock(FakeClock::Read, &clock);
  k.NoDelay(1, 10, 2, 1);
  k.SetWindows(128, 128);
  k.SetPacing(pace);
  uint8_t one = 1;
  k.Send(&one, 1);
  k.flush(false);
  clock.ms = 100;
  // The peer acknowledges segment 0, sent at 0: a 100 ms sample and one segment delivered.
  uint8_t ack[24] = {1, 0, 0, 0, CMD_ACK, 0, 128, 0};
  ack[16] = 1;  // una 1
  if (k.Input(ack, 24, true, false) != 0) return 0;
  pushed = 0;
  for (int i = 0; i < 100; ++i) k.Send(&one, 1);
  k.flush(false);
  clock.ms = 110;
  k.flush(false);
  return pushed;
}

TEST(RateControl, TheEngineSpreadsAWindowOnlyWhenPacing) {
  EXPECT_EQ(SentWithinTenMs(false), 100u);  // everything the window admits, at once
  size_t paced = SentWithinTenMs(true);     // about 128 segments per 100 ms
  EXPECT_GE(paced, 10u);
  EXPECT_LE(paced, 13u);
}

}  // namespace
}  // namespace kcp
