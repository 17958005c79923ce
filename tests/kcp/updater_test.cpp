#include "kcp/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace kcp {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;

struct Fake final : Updatable {
  explicit Fake(std::chrono::nanoseconds iv) : interval(iv) {}
  Next update() override {
    count++;
    if (order) order->push_back(this);
    return {interval.load()};
  }
  std::atomic<std::chrono::nanoseconds> interval;
  std::atomic<int> count{0};
  std::vector<Fake*>* order = nullptr;
};

// Drives the scheduler with a clock the test owns: 1 ms steps from t0.
int runFor(Updater& u, TimePoint t0, int steps) {
  int passes = 0;
  for (int i = 1; i <= steps; i++, passes++) u.pass(t0 + std::chrono::milliseconds(i));
  return passes;
}

TEST(Updater, EachEntryFlushedAtItsOwnInterval) {
  Updater u(false);
  Fake fast(10ms), slow(100ms);
  TimePoint t0 = base::Clock::now();
  u.addSession(&fast);
  u.addSession(&slow);
  // Due at insertion; a pass flushes only entries strictly past due, then files them at
  // now + interval, so with 1 ms steps the period is interval + 1 ms.
  runFor(u, t0, 1000);
  EXPECT_EQ(fast.count, 91);
  EXPECT_EQ(slow.count, 10);
  u.removeSession(&fast);
  u.removeSession(&slow);
}

TEST(Updater, IntervalChangeTakesEffectAfterNextFlush) {
  Updater u(false);
  Fake f(100ms);
  TimePoint t0 = base::Clock::now();
  u.addSession(&f);
  u.pass(t0 + 1ms);  // first flush, next due at +101 ms
  ASSERT_EQ(f.count, 1);
  f.interval = 20ms;
  u.pass(t0 + 50ms);
  EXPECT_EQ(f.count, 1) << "the due time already filed still holds";
  u.pass(t0 + 102ms);
  EXPECT_EQ(f.count, 2);
  u.pass(t0 + 121ms);
  EXPECT_EQ(f.count, 2);
  u.pass(t0 + 123ms);
  EXPECT_EQ(f.count, 3);
  u.removeSession(&f);
}

TEST(Updater, ZeroIntervalIsFlushedOncePerPass) {
  Updater u(false);
  Fake f(0ns);
  TimePoint t0 = base::Clock::now();
  u.addSession(&f);
  auto next = u.pass(t0 + 1ms);
  EXPECT_EQ(f.count, 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, t0 + 1ms);
  u.pass(t0 + 2ms);
  EXPECT_EQ(f.count, 2);
  u.removeSession(&f);
  EXPECT_FALSE(u.pass(t0 + 3ms).has_value());
}

TEST(Updater, HeapIndexStaysExactUnderChurn) {
  Updater u(false);
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<Fake>> fakes;
  std::vector<bool> in;
  std::vector<Fake*> order;
  for (int i = 0; i < 200; i++) {
    fakes.push_back(std::make_unique<Fake>(std::chrono::milliseconds(1 + rng() % 50)));
    fakes.back()->order = &order;
    in.push_back(false);
  }
  TimePoint now = base::Clock::now();
  for (int round = 0; round < 2000; round++) {
    size_t k = rng() % fakes.size();
    if (in[k]) {
      u.removeSession(fakes[k].get());
      EXPECT_EQ(u.indexOf(fakes[k].get()), -1);
      u.removeSession(fakes[k].get());  // a second removal does nothing
    } else {
      u.addSession(fakes[k].get());
    }
    in[k] = !in[k];
    if (round % 10 == 0) {
      now += std::chrono::milliseconds(rng() % 20);
      order.clear();
      u.pass(now);
      for (Fake* f : order) EXPECT_NE(u.indexOf(f), -1) << "a removed entry was flushed";
    }
  }
  size_t present = 0;
  std::vector<bool> seen(fakes.size() + 1, false);
  for (size_t k = 0; k < fakes.size(); k++) {
    int idx = u.indexOf(fakes[k].get());
    if (!in[k]) {
      EXPECT_EQ(idx, -1);
      continue;
    }
    present++;
    ASSERT_GE(idx, 0);
    ASSERT_LT(static_cast<size_t>(idx), fakes.size());
    EXPECT_FALSE(seen[idx]) << "two entries claim index " << idx;
    seen[idx] = true;
  }
  EXPECT_EQ(u.size(), present);
  for (auto& f : fakes) u.removeSession(f.get());
  EXPECT_EQ(u.size(), 0u);
}

// Every pass flushes exactly the entries due before it and reports the earliest due time left,
// checked against the due times the test keeps itself. Many entries with mixed intervals put
// every shape of parent and two children under the heap's reordering, so an entry sunk below
// one that is due later shows as a missed flush or a late deadline.
TEST(Updater, EveryPassFlushesExactlyTheDueEntries) {
  Updater u(false);
  std::mt19937 rng(11);
  std::vector<std::unique_ptr<Fake>> fakes;
  std::vector<Fake*> order;
  for (int i = 0; i < 64; i++) {
    fakes.push_back(std::make_unique<Fake>(std::chrono::milliseconds(1 + rng() % 40)));
    fakes.back()->order = &order;
    u.addSession(fakes.back().get());
  }
  // All are due at insertion, so the first pass flushes every one; from then on the test
  // knows each due time exactly.
  TimePoint now = base::Clock::now() + 1ms;
  std::vector<TimePoint> due(fakes.size());
  u.pass(now);
  ASSERT_EQ(order.size(), fakes.size());
  for (size_t k = 0; k < fakes.size(); k++) due[k] = now + fakes[k]->interval.load();
  for (int step = 0; step < 500; step++) {
    now += std::chrono::milliseconds(1 + rng() % 3);
    order.clear();
    const std::optional<TimePoint> next = u.pass(now);
    std::vector<bool> flushed(fakes.size(), false);
    for (Fake* f : order) {
      for (size_t k = 0; k < fakes.size(); k++) flushed[k] = flushed[k] || fakes[k].get() == f;
    }
    for (size_t k = 0; k < fakes.size(); k++) {
      ASSERT_EQ(flushed[k], now > due[k]) << "entry " << k << " at step " << step;
      if (flushed[k]) due[k] = now + fakes[k]->interval.load();
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(std::count(flushed.begin(), flushed.end(), true)))
        << "an entry flushed twice in one pass";
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, *std::min_element(due.begin(), due.end())) << "at step " << step;
  }
  for (auto& f : fakes) u.removeSession(f.get());
}

TEST(Updater, TaskWakesForFirstSessionAndKeepsPace) {
  Updater u(true);
  Fake fast(10ms), slow(100ms);
  std::this_thread::sleep_for(20ms);  // the task is idle with nothing to do
  u.addSession(&fast);
  auto deadline = base::Clock::now() + 100ms;
  while (fast.count == 0 && base::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(fast.count, 1) << "the first session was not flushed promptly";
  u.addSession(&slow);
  std::this_thread::sleep_for(450ms);
  u.removeSession(&fast);
  u.removeSession(&slow);
  int f = fast.count, s = slow.count;
  // Real time on a shared machine: the pace, not exact counts (the driven-clock test has those).
  EXPECT_GE(s, 2);
  EXPECT_LE(s, 6);
  EXPECT_GE(f, 4 * s);
  EXPECT_LE(f, 50);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fast.count, f) << "flushed after removal";
}

struct Blocking final : Updatable {
  Next update() override {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
    return {1ms};
  }
  std::atomic<bool> entered{false}, release{false}, finished{false};
};

TEST(Updater, RemoveWaitsForARunningPass) {
  Updater u(true);
  Blocking b;
  u.addSession(&b);
  while (!b.entered) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread t([&] {
    u.removeSession(&b);
    removed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removed) << "removeSession returned while the entry was being flushed";
  b.release = true;
  t.join();
  EXPECT_TRUE(b.finished);
  EXPECT_EQ(u.indexOf(&b), -1);
}

}  // namespace
}  // namespace kcp
