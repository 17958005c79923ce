// Parking of idle entries: the scheduler stops flushing an entry whose flush would emit
// nothing, and every event that gives a session work files it again on its old grid.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/endian.h"
#include "kcp/snmp.h"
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

// The threads of this process with the given name.
std::set<pid_t> threadsNamed(const std::string& name) {
  std::set<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) out.insert(static_cast<pid_t>(std::stoi(e->d_name)));
  }
  closedir(d);
  return out;
}

// How often the thread has gone to sleep (and so been woken) so far; -1 when it is gone.
long voluntarySwitches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// The wake-ups of tid over the span.
long wakeupsOver(pid_t tid, std::chrono::milliseconds span) {
  const long before = voluntarySwitches(tid);
  std::this_thread::sleep_for(span);
  return voluntarySwitches(tid) - before;
}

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

// The task sleeps on a timer that is moved without waking it: a parked entry woken onto its
// grid costs one wake-up (its flush), and one parked before its due time costs none.
TEST(UpdaterPark, MovingTheTimerDoesNotWakeTheTask) {
  const std::set<pid_t> before = threadsNamed("kcp-scheduler");
  Updater u(true);
  pid_t task = 0;
  ASSERT_TRUE(testing::eventually([&] {
    for (pid_t t : threadsNamed("kcp-scheduler"))
      if (!before.count(t)) task = t;
    return task != 0;
  }));
  // Work given through `pending` is done by the next flush; `busy` keeps it from parking.
  struct Parkable final : Updatable {
    Next update() override {
      count++;
      pending = false;
      return {20ms, !busy.load()};
    }
    bool stillIdle() override { return !pending.load() && !busy.load(); }
    std::atomic<bool> pending{false}, busy{false};
    std::atomic<int> count{0};
  } f;
  u.addSession(&f);
  ASSERT_TRUE(testing::eventually([&] { return u.parked(&f); }));
  std::this_thread::sleep_for(10ms);

  constexpr int WAKES = 8;
  long start = voluntarySwitches(task);
  for (int i = 0; i < WAKES; i++) {
    const int n = f.count;
    f.pending = true;
    u.wake(&f);
    ASSERT_TRUE(testing::eventually([&] { return f.count > n; }));
    std::this_thread::sleep_for(5ms);
  }
  // Woken through its wake-up channel, the task would also wake for the pass that finds the
  // entry not yet due: twice per flush.
  EXPECT_LE(voluntarySwitches(task) - start, WAKES + 2) << "wake-ups for " << WAKES << " flushes";

  f.busy = true;
  u.wake(&f);
  ASSERT_TRUE(testing::eventually([&] { return !u.parked(&f) && f.count > WAKES + 2; }));
  // Filed 20 ms ahead, not idle: parked before that, its timer must not fire.
  f.busy = false;
  start = voluntarySwitches(task);
  u.park(&f);
  const int flushes = f.count;
  EXPECT_TRUE(u.parked(&f));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(f.count, flushes);
  EXPECT_LE(voluntarySwitches(task) - start, 0) << "the timer of a parked entry fired";
  u.removeSession(&f);
}

TEST(UpdaterPark, ParkAndWakeAskTheEntryAndKeepItsGrid) {
  Updater u(false);
  struct Parkable final : Updatable {
    Next update() override { return {10ms, false}; }
    bool stillIdle() override { return idle; }
    bool idle = false;
  } f;
  u.addSession(&f);
  TimePoint t0 = base::Clock::now() + 1ms;
  EXPECT_EQ(u.pass(t0), t0 + 10ms);
  u.park(&f);
  EXPECT_FALSE(u.parked(&f)) << "parked while it said it had work";
  f.idle = true;
  u.park(&f);
  EXPECT_TRUE(u.parked(&f));
  EXPECT_FALSE(u.pass(t0 + 50ms).has_value());
  // A wake for work that is done already (the entry is idle again) leaves it parked.
  u.wake(&f, t0 + 35ms);
  EXPECT_TRUE(u.parked(&f));
  f.idle = false;
  u.wake(&f, t0 + 35ms);
  EXPECT_EQ(u.pass(t0 + 35ms), t0 + 40ms) << "woken off the grid it was filed on";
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

// A pair whose opening exchange is a silence ago: the peer no longer counts as busy, and the
// probe that the silence after a busy spell draws is over.
std::unique_ptr<testing::Pair> quietPair(int ds = 0, int ps = 0) {
  auto p = testing::makePair("none", ds, ps);
  std::this_thread::sleep_for(PATH_SILENCE + 200ms);
  return p;
}

// A session with its own socket, dialled to a peer that never answers.
struct Unanswered {
  testing::RawPeer peer;
  std::shared_ptr<UDPSession> s;
  pid_t receiver = 0;
  Unanswered() {
    const std::set<pid_t> before = threadsNamed("udp-receiver");
    auto d = DialWithOptions(peer.Addr(), testing::cipher("none"), 0, 0);
    EXPECT_TRUE(d.err.ok()) << d.err.Text();
    s = d.sess;
    testing::tune(*s);
    testing::eventually([&] {
      for (pid_t t : threadsNamed("udp-receiver"))
        if (!before.count(t)) receiver = t;
      return receiver != 0;
    });
  }
  ~Unanswered() {
    if (s) s->Close();
  }
};

TEST(SessionPark, ReceiverSleepsUntilSomethingIsAwaited) {
  Unanswered u;
  ASSERT_TRUE(u.s);
  ASSERT_NE(u.receiver, 0);
  // Path checks every 5 ms, idle or not: only the rest keeps an idle receiver asleep.
  u.s->SetPathCheckEvery(5ms, 5ms);
  ASSERT_TRUE(waitParked(*u.s));
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(wakeupsOver(u.receiver, 150ms), 2) << "an idle receiver woke";

  const uint8_t ping[4] = {1, 2, 3, 4};
  ASSERT_EQ(u.s->Write(ping, sizeof ping).n, sizeof ping);
  ASSERT_FALSE(u.peer.recv().empty());
  // Data in flight that nobody answers: the receiver watches the path again.
  EXPECT_GE(wakeupsOver(u.receiver, 150ms), 10) << "the path watch slept through data in flight";
}

// A peer's 1+3 group: one data shard (a window report) and three parity shards, as they
// come while the loss is not yet measured. Counted as datagrams heard, the parity would make
// the peer look busy and keep the receiver watching a path that has nothing to wait for.
TEST(SessionPark, ParityDoesNotMakeAnIdlePeerLookBusy) {
  testing::RawPeer peer;
  auto d = DialWithOptions(peer.Addr(), testing::cipher("none"), 1, 3);
  ASSERT_TRUE(d.err.ok()) << d.err.Text();
  const std::shared_ptr<UDPSession> s = d.sess;
  const auto block = testing::cipher("none");
  const std::string to = s->LocalAddr();
  const uint64_t in = SharedSnmp.InPkts.load();
  for (uint32_t seqid = 0; seqid < 4; seqid++) {
    constexpr size_t N = CIPHER_HEADER_SIZE + FEC_HEADER_SIZE_PLUS2 + SEGMENT_HEADER_SIZE;
    uint8_t p[N] = {};
    uint8_t* fec = p + CIPHER_HEADER_SIZE;
    base::PutU32(fec, seqid);
    base::PutU16(fec + 4, seqid == 0 ? FEC_TYPE_DATA : FEC_TYPE_PARITY);
    if (seqid == 0) {
      base::PutU16(fec + 6, static_cast<uint16_t>(2 + SEGMENT_HEADER_SIZE));
      uint8_t* seg = fec + FEC_HEADER_SIZE_PLUS2;
      base::PutU32(seg, s->GetConv());
      seg[4] = CMD_WINDOW_SIZE;
      base::PutU16(seg + 6, 128);
    }
    testing::sealForPeer(*block, p, N, static_cast<uint8_t>(seqid + 1));
    peer.sendTo(to, p, N);
  }
  ASSERT_TRUE(testing::eventually([&] { return SharedSnmp.InPkts.load() >= in + 4; }));
  EXPECT_FALSE(s->PeerBusy()) << "one data shard and its parity made the peer busy";
  s->Close();
}

// The acknowledgement of all in flight parks the session at once, well before the next flush.
TEST(SessionPark, AcknowledgedWriteParksWithoutAFlush) {
  auto p = quietPair();
  ASSERT_TRUE(p->server);
  p->client->SetNoDelay(1, 5000, 2, 1);
  p->client->SetFlushLoneWrites(true);
  ASSERT_TRUE(waitParked(*p->client));
  const uint8_t ping[4] = {1, 2, 3, 4};
  ASSERT_EQ(p->client->Write(ping, sizeof ping).n, sizeof ping);
  EXPECT_TRUE(readAll(*p->server, sizeof ping));
  // The write filed the session on its 5 s grid; parked again, it will not be flushed then.
  EXPECT_TRUE(
      testing::eventually([&] { return Updater::Default().parked(p->client.get()); }, 300ms));
  int waiting = -1;
  p->client->withKCP([&](KCP& k) { waiting = k.WaitSnd(); });
  EXPECT_EQ(waiting, 0);
}

// An idle session with delayed acknowledgements that hears its peer after a silence (here
// PATH_SILENCE, shorter than its interval) sends the acknowledgement at once instead of at
// its next flush.
TEST(SessionPark, PeerHeardAfterSilenceIsAcknowledgedAtOnce) {
  auto p = quietPair();
  ASSERT_TRUE(p->server);
  p->server->SetACKNoDelay(false);
  p->server->SetNoDelay(1, 5000, 2, 1);
  ASSERT_TRUE(waitParked(*p->server));
  ASSERT_TRUE(waitParked(*p->client));
  std::this_thread::sleep_for(PATH_SILENCE + 100ms);
  const uint8_t ping[4] = {1, 2, 3, 4};
  ASSERT_EQ(p->client->Write(ping, sizeof ping).n, sizeof ping);
  int waiting = -1;
  EXPECT_TRUE(testing::eventually(
      [&] {
        p->client->withKCP([&](KCP& k) { waiting = k.WaitSnd(); });
        return waiting == 0;
      },
      300ms))
      << "acknowledged only at the server's next flush, up to 5 s later";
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
