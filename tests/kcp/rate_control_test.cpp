// Send pacing: a window spread over a round trip instead of one burst, retransmissions
// holding back new segments, nothing held back before the first round-trip sample; and the
// engine sending all that the window admits when pacing is off. Then the delivery-rate
// estimate over a simulated path: it reaches the path's rate, random loss leaves it there,
// acknowledgement batches that arrive late do not raise it above the path, a standing queue
// lowers it, start-up stops once its queue stands but never for random loss
// alone, and parity is paced with the data.
#include "kcp/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "kcp/kcp.h"
#include "tests/kcp/kcp_test_peer.h"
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

// A block with windows of `window` that has measured a 100 ms round trip (its first segment,
// sent at 0, acknowledged at 100 ms), counting the data segments it puts on the wire.
struct SampledBlock {
  SampledBlock(uint32_t window, bool pace)
      : k(1, [this](const uint8_t* p, int n) {
          for (int off = 0; off + 24 <= n;) {
            uint32_t len =
                static_cast<uint32_t>(p[off + 20]) | (static_cast<uint32_t>(p[off + 21]) << 8);
            if (p[off + 4] == CMD_PUSH) ++pushed;
            off += 24 + static_cast<int>(len);
          }
        }) {
    k.SetClock(FakeClock::Read, &clock);
    k.NoDelay(1, 10, 2, 1);
    k.SetWindows(static_cast<int>(window), static_cast<int>(window));
    k.SetPacing(pace);
    k.Send(&one, 1);
    k.flush(false);
    clock.ms = 100;
    uint8_t ack[24] = {1, 0, 0, 0, CMD_ACK, 0};
    ack[6] = static_cast<uint8_t>(window);  // the peer's window
    ack[7] = static_cast<uint8_t>(window >> 8);
    ack[16] = 1;  // una 1
    EXPECT_EQ(k.Input(ack, 24, true, false), 0);
    pushed = 0;
  }
  FakeClock clock;
  size_t pushed = 0;
  uint8_t one = 1;
  KCP k;
};

// A block that has measured a 100 ms round trip gets 100 one-byte messages; returns how many
// data segments left by 10 ms later.
size_t SentWithinTenMs(bool pace) {
  SampledBlock b(128, pace);
  for (int i = 0; i < 100; ++i) b.k.Send(&b.one, 1);
  b.k.flush(false);
  b.clock.ms = 110;
  b.k.flush(false);
  return b.pushed;
}

// A paced block whose writer tops its queue up whenever the block lets it, as a session's
// Write does, keeps about what a flush may send unsent, yet sends as much as one whose writer
// fills the whole window: the rest can wait with the writer at no cost to the link.
struct TopUpRun {
  size_t sent = 0;
  size_t maxUnsent = 0;
  uint32_t mark = 0;
};

TopUpRun topUp(bool holdBack) {
  SampledBlock b(1024, true);
  TopUpRun r;
  KCPTestPeer peer(b.k);
  // Five flushes, well inside the window: only the pacer limits what leaves.
  for (; b.clock.ms < 150; b.clock.ms += 10) {
    while (!(holdBack ? b.k.WriteBlocked() : b.k.SendWindowFull())) b.k.Send(&b.one, 1);
    r.maxUnsent = std::max(r.maxUnsent, peer.snd_queue.size());
    r.mark = std::max(r.mark, b.k.UnsentMark());
    b.k.flush(false);
  }
  r.sent = b.pushed;
  return r;
}

TEST(RateControl, TheUnsentQueueStaysUnderItsMarkAndTheLinkBusy) {
  TopUpRun held = topUp(true), all = topUp(false);
  // A window per 100 ms round trip: about 103 segments per 10 ms flush, and eight more.
  EXPECT_GE(held.mark, 105u);
  EXPECT_LE(held.mark, 120u);
  EXPECT_LE(held.maxUnsent, held.mark);
  EXPECT_GE(all.maxUnsent, 900u);
  EXPECT_GE(all.sent, 400u);
  EXPECT_GE(held.sent, all.sent * 95 / 100);
}

TEST(RateControl, TheEngineSpreadsAWindowOnlyWhenPacing) {
  EXPECT_EQ(SentWithinTenMs(false), 100u);  // everything the window admits, at once
  size_t paced = SentWithinTenMs(true);     // about 128 segments per 100 ms
  EXPECT_GE(paced, 10u);
  EXPECT_LE(paced, 13u);
}


// A bulk sender driven only by a RateControl with its delivery-rate estimate, over a
// simulated path in whole milliseconds: random loss, then a bottleneck of ratePerMs datagrams
// with a queue of queueLimit datagrams, then delayMs each way. The receiver acknowledges
// once per 10 ms, so acknowledgements arrive in batches; a lost or dropped segment is resent
// at the first flush a round trip after it was sent. With parity, every tenth segment is
// followed by that many parity datagrams, which take the bottleneck but are never
// acknowledged.
struct PacedPath {
  double ratePerMs = 9;
  uint32_t delayMs = 25;
  double queueLimit = 250;
  uint32_t lossEvery = 0;  // drop every n-th datagram before the bottleneck (0: none)
  uint32_t parity = 0;
  bool tellParity = true;
  uint32_t window = 2048;
  int64_t backlog = -1;  // segments the application has queued; -1: always more than allowed
  // With backlog -1: the application keeps this many segments queued at every flush, fewer
  // than the window admits (0: more than the window admits).
  uint32_t topUp = 0;
  // With backlog -1: the application keeps as many queued as the engine's unsent mark lets
  // it (what a flush may send, and UNSENT_MARK_FLOOR more).
  bool toMark = false;
  // With backlog -1: exactly as many queued as the window admits at every flush.
  bool toRoom = false;
  // The receiver's flush interval, and up to how many ms each batch of acknowledgements is
  // late on the way back (0 to ackJitter, from a fixed sequence; batches stay in order).
  uint32_t peerInterval = 10;
  uint32_t ackJitter = 0;
  static constexpr uint32_t kInterval = 10;

  RateControl rc;
  uint64_t queueDrops = 0, randomDrops = 0, delivered = 0, offered = 0;

  // Runs until endMs; a path whose rate changes can be run again with a new ratePerMs.
  void RunUntil(uint32_t endMs) {
    for (; now_ < endMs; ++now_) {
      // Acknowledgement batches reaching the sender.
      uint32_t acked = 0, newestSent = 0;
      while (!acks_.empty() && acks_.front().at <= now_) {
        acked++;
        newestSent = acks_.front().sent;
        acks_.pop_front();
      }
      if (acked > 0) {
        rc.OnRtt(now_, static_cast<int32_t>(now_ - newestSent));
        rc.OnDelivered(now_, acked, &newestSent);
        inflight_ -= acked;
        delivered += acked;
        srtt_ = static_cast<int32_t>(now_ - newestSent);
      }
      // The receiver's flush: everything that arrived since the last one.
      if (now_ % peerInterval == peerInterval / 2) {
        uint32_t at = now_ + delayMs;
        if (ackJitter > 0) {
          jitterState_ = jitterState_ * 1103515245u + 12345u;
          at += (jitterState_ >> 16) % (ackJitter + 1);
        }
        if (!acks_.empty()) at = std::max(at, acks_.back().at);
        while (!arriving_.empty() && arriving_.front().at <= now_) {
          acks_.push_back({at, arriving_.front().sent});
          arriving_.pop_front();
        }
      }
      if (now_ % kInterval == 0) flush();
    }
  }

  // Bandwidth() in datagrams per ms over the path's datagram rate.
  double Share() const { return rc.Bandwidth() / ratePerMs; }

 private:
  struct Packet {
    uint32_t at, sent;
  };

  void flush() {
    uint32_t resent = 0;
    while (!lost_.empty() && lost_.front() + 2 * delayMs + 2 * kInterval <= now_) {
      lost_.pop_front();
      resent++;
      enter();
    }
    uint32_t room = window > inflight_ ? window - inflight_ : 0;
    size_t queued = backlog >= 0 ? static_cast<size_t>(backlog)
                    : topUp > 0  ? size_t{topUp}
                    : toMark     ? size_t{markQueued_}
                    : toRoom     ? size_t{room}
                                 : size_t{1} << 20;
    uint32_t n = rc.Allowance(now_, inflight_, room, srtt_, kInterval, queued);
    if (backlog >= 0) backlog -= n;
    for (uint32_t i = 0; i < n; ++i) {
      inflight_++;
      enter();
      if (parity > 0 && ++sinceParity_ == 10) {
        sinceParity_ = 0;
        for (uint32_t p = 0; p < parity; ++p) occupy();
        if (tellParity) rc.OnOverhead(parity);
      }
    }
    rc.OnSent(n, resent);
    // The writer tops the queue up right after the flush; acknowledgements arrive before
    // the next one.
    if (toMark) {
      markQueued_ -= std::min(markQueued_, n);
      markQueued_ = std::max(
          markQueued_, rc.SegmentsPerFlush(inflight_, window, srtt_, kInterval) + UNSENT_MARK_FLOOR);
    }
  }

  // One datagram through loss and the bottleneck; true if it got past both.
  bool occupy() {
    offered++;
    if (lossEvery > 0 && ++sinceLoss_ == lossEvery) {
      sinceLoss_ = 0;
      randomDrops++;
      return false;
    }
    double start = std::max(busyUntil_, static_cast<double>(now_));
    if ((start - now_) * ratePerMs + 1 > queueLimit) {
      queueDrops++;
      return false;
    }
    busyUntil_ = start + 1 / ratePerMs;
    return true;
  }

  void enter() {
    if (occupy()) {
      arriving_.push_back({static_cast<uint32_t>(busyUntil_) + delayMs, now_});
    } else {
      lost_.push_back(now_);
    }
  }

  uint32_t now_ = 0;
  uint32_t inflight_ = 0;
  int32_t srtt_ = 0;
  uint32_t sinceParity_ = 0, sinceLoss_ = 0;
  uint32_t markQueued_ = 0;
  uint32_t jitterState_ = 1;
  double busyUntil_ = 0;
  std::deque<Packet> arriving_, acks_;
  std::deque<uint32_t> lost_;
};

TEST(RateEstimate, ReachesThePathRateFromBatchedAcknowledgements) {
  // Round trips of several acknowledgement batches, of about two, and shorter than one flush
  // interval.
  struct Case {
    uint32_t window, delayMs;
  };
  for (Case c : {Case{1024, 25}, Case{2048, 25}, Case{1024, 5}, Case{1024, 0}}) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << ", delay " << c.delayMs);
    PacedPath path;
    path.window = c.window;
    path.delayMs = c.delayMs;
    path.rc.EnableEstimate(true);
    path.RunUntil(3000);
    EXPECT_FALSE(path.rc.InStartup());
    EXPECT_GT(path.Share(), 0.9);
    EXPECT_LT(path.Share(), 1.15);
    // Once started the queue seldom overflows.
    uint64_t drops = path.queueDrops, offered = path.offered;
    path.RunUntil(6000);
    EXPECT_LT(path.queueDrops - drops, (path.offered - offered) / 100);
  }
}

TEST(RateEstimate, ABulkTransferAfterSmallExchangesStartsAsFastAsOnAFreshPath) {
  // Rounds with one reply to send measure the application, not the path; a transfer that
  // follows must not grow from that rate as if it were what the path carries.
  PacedPath fresh;
  fresh.rc.EnableEstimate(true);
  fresh.RunUntil(1000);

  PacedPath used;
  used.rc.EnableEstimate(true);
  used.backlog = 0;
  for (uint32_t t = 0; t < 5000; t += 50) {
    used.backlog += 1;
    used.RunUntil(t + 50);
  }
  const uint64_t before = used.delivered;
  used.backlog = -1;
  used.RunUntil(6000);
  EXPECT_GT(used.delivered - before, fresh.delivered * 9 / 10);
  EXPECT_GT(used.Share(), 0.9);
}

TEST(RateEstimate, AQueueHeldToTheUnsentMarkLosesNoGoodput) {
  // Start-up included: a queue held to the first flight's room would look like an
  // application with nothing more to send, and the flight would never grow past its cap (on
  // a path as fast as loopback, one hundredth of the goodput).
  struct Case {
    uint32_t delayMs;
    double ratePerMs;
  };
  for (Case c : {Case{25, 9}, Case{1, 9}, Case{0, 400}}) {
    SCOPED_TRACE(testing::Message() << "delay " << c.delayMs << " rate " << c.ratePerMs);
    PacedPath all, held;
    for (PacedPath* p : {&all, &held}) {
      p->delayMs = c.delayMs;
      p->ratePerMs = c.ratePerMs;
      p->queueLimit = 4 * c.ratePerMs * PacedPath::kInterval;
      p->window = 4096;
      p->rc.EnableEstimate(true);
    }
    held.toMark = true;
    all.RunUntil(4000);
    held.RunUntil(4000);
    EXPECT_GE(held.delivered, all.delivered * 95 / 100) << all.delivered;
    EXPECT_FALSE(held.rc.InStartup());
  }
}

TEST(RateEstimate, RandomLossDoesNotLowerIt) {
  for (uint32_t every : {20u, 10u}) {  // 5% and 10%
    PacedPath path;
    path.lossEvery = every;
    path.rc.EnableEstimate(true);
    path.RunUntil(8000);
    EXPECT_GT(path.Share(), 0.9) << every;
  }
}

TEST(RateEstimate, AQueueThatStaysLowersIt) {
  PacedPath path;
  path.rc.EnableEstimate(true);
  path.RunUntil(3000);
  ASSERT_GT(path.Share(), 0.9);
  // The path halves its rate: the queue fills and the round trip rises and stays up, which
  // lowers the estimate well before the larger samples would leave the filter.
  path.ratePerMs /= 2;
  path.RunUntil(3500);  // ten rounds of the old rate have not yet left the filter
  EXPECT_LT(path.Share(), 1.5);
  path.RunUntil(5000);
  EXPECT_LT(path.Share(), 1.2);
  EXPECT_GT(path.Share(), 0.7);
}

TEST(RateEstimate, JitteredAcknowledgementsDoNotRaiseItAboveThePath) {
  // A mobile-like path: the peer acknowledges once per 30 ms, each batch up to 10 ms late, and
  // the bottleneck queue holds 0.3 of the path's product. A sample over one round between two
  // late batches ran up to a fifth above the path's rate, the largest of the recent ones was
  // the estimate, and paced at it the queue overflowed over and over: about 18 times the drops
  // of the same path with punctual batches.
  // Bounded by when the delivered segments left and taken over two rounds, the estimate stays
  // near the path's rate, and the queue drops about what it does with punctual batches.
  auto run = [](uint32_t jitter) {
    PacedPath path;
    path.queueLimit = 160;
    path.peerInterval = 30;
    path.ackJitter = jitter;
    path.rc.EnableEstimate(true);
    path.RunUntil(2000);  // past start-up
    EXPECT_FALSE(path.rc.InStartup());
    const uint64_t dropsBefore = path.queueDrops, deliveredBefore = path.delivered;
    double highest = 0;
    for (uint32_t t = 2100; t <= 12000; t += 100) {
      path.RunUntil(t);
      highest = std::max(highest, path.Share());
    }
    struct Result {
      double highest;
      uint64_t drops, delivered;
    };
    return Result{highest, path.queueDrops - dropsBefore, path.delivered - deliveredBefore};
  };
  const auto punctual = run(0);
  const auto late = run(10);
  EXPECT_LT(late.highest, 1.1);
  EXPECT_LT(late.drops, 2 * punctual.drops + 100);
  // The path stays busy: 10 s at 9 datagrams a ms.
  EXPECT_GT(late.delivered, 0.95 * 90000);
  EXPECT_GT(punctual.delivered, 0.95 * 90000);
}

// Runs a path until its start-up ends (or until limitMs), noting when it ended, what the
// queue had dropped by then and the estimate at the end.
struct StartUp {
  uint32_t endedAt = 0;
  uint64_t drops = 0;
  double share = 0;
};

StartUp RunStartUp(PacedPath& path, uint32_t limitMs = 5000) {
  StartUp s;
  for (uint32_t t = 1; t <= limitMs && path.rc.InStartup(); ++t) {
    path.RunUntil(t);
    s.endedAt = t;
  }
  s.drops = path.queueDrops;
  s.share = path.Share();
  return s;
}

TEST(RateEstimate, StartUpOverflowsAQueueAtMostOnce) {
  // Queues of half and of one bandwidth-delay product, with a sender whose queue always holds
  // more than the window admits and with one that keeps fewer queued, as a session's writer
  // does: its rounds are not short of data while this control holds them back, and must not
  // pass for it (they did, and start-up grew its first flight unpaced until the window was
  // full). One round at start-up's gain of 2.5 sends 1.5 products beyond what the path
  // carries; the acknowledgements that waited in the queue must stop it before a second such
  // round, with the estimate at the path's rate. The rules before dropped 2 to 5 times as much.
  const PacedPath defaults;
  const double bdp = defaults.ratePerMs * (2 * defaults.delayMs + PacedPath::kInterval);
  struct Case {
    double queue;
    uint32_t topUp;
  };
  for (Case c : {Case{250, 0}, Case{500, 0}, Case{250, 300}, Case{500, 300}}) {
    SCOPED_TRACE(testing::Message() << "queue " << c.queue << ", kept queued " << c.topUp);
    PacedPath path;
    path.queueLimit = c.queue;
    path.topUp = c.topUp;
    path.rc.EnableEstimate(true);
    StartUp s = RunStartUp(path);
    ASSERT_FALSE(path.rc.InStartup());
    EXPECT_LT(s.drops, 1.5 * bdp);
    EXPECT_GT(s.share, 0.9);
    EXPECT_LT(s.share, 1.15);
  }
}

TEST(RateEstimate, AFlowHeldByItsWindowEndsStartUp) {
  // A window of a tenth of the path's product: the rate stops growing at once, and the
  // rounds count as flat whether more is queued than the window admits or exactly as much
  // (the window, not the application, held them).
  for (bool toRoom : {false, true}) {
    SCOPED_TRACE(toRoom ? "as many queued as the window admits" : "more queued");
    PacedPath path;
    path.window = 64;
    path.toRoom = toRoom;
    path.rc.EnableEstimate(true);
    StartUp s = RunStartUp(path, 2000);
    EXPECT_FALSE(path.rc.InStartup()) << "after " << s.endedAt << " ms";
    // 64 segments a round trip of 60 ms, and a little for the acknowledgements' batching.
    EXPECT_GT(s.share * path.ratePerMs, 0.8);
    EXPECT_LT(s.share * path.ratePerMs, 1.4);
  }
}

TEST(RateEstimate, RandomLossAloneDoesNotEndStartUpEarly) {
  // 2, 5 and 10% loss with a queue that never overflows (the round trip still rises as
  // start-up fills it) and with one of half a bandwidth-delay product, with either sender:
  // start-up ends with an estimate it would not have grown much further, and the round then
  // in flight brings it to the path's rate.
  for (double queue : {1e9, 250.0}) {
    for (uint32_t topUp : {0u, 300u}) {
      for (uint32_t every : {50u, 20u, 10u}) {
        SCOPED_TRACE(testing::Message() << "queue " << queue << ", kept queued " << topUp
                                        << ", loss 1 in " << every);
        PacedPath path;
        path.queueLimit = queue;
        path.topUp = topUp;
        path.lossEvery = every;
        path.rc.EnableEstimate(true);
        StartUp s = RunStartUp(path);
        ASSERT_FALSE(path.rc.InStartup());
        EXPECT_GT(s.share, 0.8);
        path.RunUntil(s.endedAt + 2 * path.delayMs + 2 * PacedPath::kInterval);
        EXPECT_GT(path.Share(), 0.95);
      }
    }
  }
}

TEST(RateEstimate, ParityIsCharged) {
  // Told about the parity, the estimate counts datagrams and reaches the path's rate; the
  // segments sent leave room for their parity.
  PacedPath told;
  told.parity = 3;
  told.rc.EnableEstimate(true);
  told.RunUntil(6000);
  EXPECT_NEAR(told.rc.Overhead(), 1.3, 0.01);
  EXPECT_GT(told.Share(), 0.9);
  EXPECT_LT(told.Share(), 1.15);
  EXPECT_LT(told.queueDrops, told.offered / 50);

  // A report of parity holds back new segments at once.
  RateControl a, b;
  for (RateControl* rc : {&a, &b}) {
    rc->OnDelivered(0, 1);
    rc->Allowance(0, 0, 1000, 100, 10, 10000);
    rc->OnSent(rc->Allowance(10, 0, 1000, 100, 10, 10000), 0);
  }
  b.OnOverhead(30);
  EXPECT_LT(b.Allowance(20, 0, 1000, 100, 10, 10000), a.Allowance(20, 0, 1000, 100, 10, 10000));
}

}  // namespace
}  // namespace kcp
