// Parking of idle entries: the scheduler stops flushing an entry whose flush would emit
// nothing, and every event that gives a session work files it again on its old grid.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kcp/updater.h"
#include "sess_fixture.h"
#include "tests/kcp/kcp_test_peer.h"

namespace kcp {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;

struct Fake final : Updatable {
  Next update() override {
    count++;
    return {10ms, idle.load()};
  }
  std::atomic<bool> idle{true};
  std::atomic<int> count{0};
};

// Adds f to u, runs its first flush at t0 and returns t0 (the grid is t0 + 10 ms + k * 10 ms).
TimePoint parkAfterFirstFlush(Updater& u, Fake& f) {
  u.addSession(&f);
  TimePoint t0 = base::Clock::now() + 1ms;
  u.pass(t0);
  EXPECT_EQ(f.count, 1);
  EXPECT_TRUE(u.parked(&f));
  return t0;
}

TEST(UpdaterPark, ParkedEntryIsNotFlushedAndWakesOnItsGrid) {
  struct Case {
    std::chrono::nanoseconds wakeAt;  // after t0
    std::chrono::nanoseconds dueAt;   // after t0
  };
  const Case cases[] = {
      {2ms, 10ms},   // before the tick it was parked with: that tick
      {10ms, 10ms},  // at it
      {11ms, 20ms},  // just past it: the next one
      {305ms, 310ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wakeAt.count());
    Updater u(false);
    Fake f;
    Fake busy;
    busy.idle = false;
    TimePoint t0 = parkAfterFirstFlush(u, f);
    EXPECT_FALSE(u.pass(t0 + 1ms).has_value()) << "a parked entry armed the timer";
    u.addSession(&busy);
    for (int i = 1; i <= 300; i++) u.pass(t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(f.count, 1) << "parked entry flushed";
    EXPECT_GE(busy.count, 25) << "busy entry lost its cadence";
    f.idle = false;
    u.wake(&f, t0 + c.wakeAt);
    EXPECT_FALSE(u.parked(&f));
    u.removeSession(&busy);
    EXPECT_EQ(u.pass(t0 + c.wakeAt), t0 + c.dueAt);
    u.pass(t0 + c.dueAt);
    EXPECT_EQ(f.count, 1) << "flushed before its tick";
    u.pass(t0 + c.dueAt + 1ns);
    EXPECT_EQ(f.count, 2);
    EXPECT_FALSE(u.parked(&f));
    u.removeSession(&f);
  }
}

TEST(UpdaterPark, WakeLeavesUnparkedAndRemovedEntriesAlone) {
  Updater u(false);
  Fake f;
  f.idle = false;
  u.addSession(&f);
  TimePoint t0 = base::Clock::now() + 1ms;
  EXPECT_EQ(u.pass(t0), t0 + 10ms);
  u.wake(&f, t0 + 1ms);
  EXPECT_EQ(u.pass(t0 + 1ms), t0 + 10ms) << "wake moved a busy entry";

  Fake parked;
  parkAfterFirstFlush(u, parked);
  u.removeSession(&parked);
  EXPECT_EQ(u.indexOf(&parked), -1);
  u.wake(&parked);
  EXPECT_EQ(u.indexOf(&parked), -1) << "wake brought back a removed entry";
  EXPECT_EQ(u.size(), 1u);
  u.removeSession(&f);
}

TEST(UpdaterPark, WakeReArmsTheRunningTask) {
  Updater u(true);
  Fake f;
  u.addSession(&f);
  while (f.count == 0) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.count, 1);
  f.idle = false;
  u.wake(&f);
  TimePoint until = base::Clock::now() + 2s;
  while (f.count < 3 && base::Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GE(f.count, 3);
  u.removeSession(&f);
}

// A control block clock that counts its reads (every flush reads it) and can jump ahead.
struct CountingClock {
  std::atomic<int> reads{0};
  std::atomic<uint32_t> offset{0};
  static uint32_t now(void* ctx) {
    auto* c = static_cast<CountingClock*>(ctx);
    c->reads++;
    return currentMs() + c->offset.load();
  }
};

void installClock(UDPSession& s, CountingClock& c) {
  s.withKCP([&c](KCP& k) { k.SetClock(CountingClock::now, &c); });
}

bool waitParked(UDPSession& s) {
  TimePoint until = base::Clock::now() + 3s;
  while (!Updater::Default().parked(&s)) {
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reads exactly n bytes within a generous deadline; a session left parked never delivers.
bool readAll(UDPSession& s, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  s.SetReadDeadline(base::Clock::now() + 3s);
  while (got < n) {
    auto r = s.Read(buf.data() + got, n - got);
    if (r.err) return false;
    got += r.n;
  }
  s.SetReadDeadline(base::kNoDeadline);
  return true;
}

TEST(SessionPark, IdleSessionCostsNoFlushes) {
  CountingClock cc, sc;
  auto p = testing::makePair("none", 0, 0);
  ASSERT_TRUE(p->server);
  installClock(*p->client, cc);
  installClock(*p->server, sc);
  ASSERT_TRUE(waitParked(*p->client));
  ASSERT_TRUE(waitParked(*p->server));
  cc.reads = 0;
  sc.reads = 0;
  std::this_thread::sleep_for(300ms);
  // At a 10 ms interval an unparked session would have flushed about 30 times.
  EXPECT_LE(cc.reads, 2);
  EXPECT_LE(sc.reads, 2);
}

TEST(SessionPark, WorkUnparks) {
  auto p = testing::makePair("none", 0, 0);
  ASSERT_TRUE(p->server);
  const std::vector<uint8_t> data(3000, 0x5A);

  // Delayed writes leave only from the scheduler's flush.
  p->client->SetWriteDelay(true);
  ASSERT_TRUE(waitParked(*p->client));
  ASSERT_EQ(p->client->Write(data.data(), data.size()).n, data.size());
  EXPECT_TRUE(readAll(*p->server, data.size())) << "write to a parked session never left";

  // Without ack no-delay the acknowledgements of received data leave from it too.
  p->client->SetACKNoDelay(false);
  ASSERT_TRUE(waitParked(*p->client));
  ASSERT_EQ(p->server->Write(data.data(), data.size()).n, data.size());
  EXPECT_TRUE(readAll(*p->client, data.size()));
  TimePoint until = base::Clock::now() + 3s;
  int waiting = 1;
  while (waiting > 0 && base::Clock::now() < until) {
    p->server->withKCP([&](KCP& k) { waiting = k.WaitSnd(); });
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(waiting, 0) << "a parked receiver never acknowledged";
}

TEST(SessionPark, ClosedRemoteWindowKeepsTheProbeTimerRunning) {
  CountingClock cc;
  auto p = testing::makePair("none", 0, 0);
  ASSERT_TRUE(p->server);
  constexpr int RCV_WND = 8;
  p->server->SetWindowSize(512, RCV_WND);
  installClock(*p->client, cc);
  uint32_t mss = 0;
  p->client->withKCP([&](KCP& k) { mss = k.Mss(); });
  // Exactly a window's worth the server never reads: all acknowledged, the window closed.
  const std::vector<uint8_t> data(RCV_WND * mss, 1);
  ASSERT_EQ(p->client->Write(data.data(), data.size()).n, data.size());
  TimePoint until = base::Clock::now() + 3s;
  size_t queued = 0;
  while (queued < RCV_WND && base::Clock::now() < until) {
    p->server->withKCP([&](KCP& k) { queued = internals(k).rcv_queue.size(); });
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queued, static_cast<size_t>(RCV_WND));
  std::this_thread::sleep_for(100ms);  // the closing acknowledgement reaches the client

  cc.reads = 0;
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(cc.reads, 5) << "parked while the remote window is closed";
  cc.offset = PROBE_INIT;  // the first probe is due
  std::this_thread::sleep_for(200ms);
  p->client->withKCP([&](KCP& k) {
    EXPECT_TRUE(internals(k).snd_queue.empty() && internals(k).snd_buf.empty());
    EXPECT_EQ(internals(k).rmt_wnd, 0u);
    EXPECT_GT(internals(k).probe_wait, PROBE_INIT) << "no probe was sent";
  });
}

}  // namespace
}  // namespace kcp
