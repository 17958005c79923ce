// orvane-server under attack, as whole processes on loopback: a flood of forged sessions from
// spoofed sources, a captured datagram replayed from everywhere, and thread exhaustion under
// a pids limit. Each time the server must stay up, stay under its documented bounds, carry a
// legitimate transfer byte-exact meanwhile, and come back to its idle footprint afterwards.
//
// ORVANE_FLOOD_SECONDS sets how long each flood lasts (default 3; scripts/flood runs 60) and
// ORVANE_FLOOD_TASKS how many tasks send it (default 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "tests/e2e/forge.h"
#include "tests/e2e/harness.h"
#include "tests/fault/pids_cgroup.h"
#include "tests/sanitized.h"

namespace e2e {
namespace {

std::chrono::seconds floodSeconds() {
  const char* v = std::getenv("ORVANE_FLOOD_SECONDS");
  return std::chrono::seconds(v ? std::max(1, std::atoi(v)) : 3);
}

int floodTasks() {
  const char* v = std::getenv("ORVANE_FLOOD_TASKS");
  return v ? std::max(1, std::atoi(v)) : 1;
}

// The server's settings in these tests: a session bound the machine can afford, a short frame
// wait, so that forged sessions go quickly, and no cipher, so that the forger knows the key.
constexpr int MAX_SESSIONS = 200;
constexpr int FRAME_WAIT = 2;
// What one session may cost under a flood: its tasks, and memory (an idle one takes about
// 75 KB, see bench/server_sessions; the rest is room for datagrams in flight and allocator
// slack).
constexpr int THREADS_PER_SESSION = 5;
constexpr size_t RSS_PER_SESSION_KB = 300;
// Housekeeping gives memory back every 5 s; sessions go FRAME_WAIT after their last datagram.
constexpr auto SETTLE_TIME = std::chrono::seconds(FRAME_WAIT + 14);
// Memory the allocator may hold at a flood's peak beyond the sessions' own, and keep once
// the housekeeping has given the rest back, beyond the idle footprint. What is kept is the
// allocator's per-task arenas, fragmented by the legitimate transfers that run at full speed
// beside the flood's sessions: 6-11 MB, the same after a 3 s flood as after a 10 s one, so a
// leak that grows with the flood still shows.
constexpr size_t RSS_SLACK_KB = 16 * 1024;
constexpr size_t RSS_KEPT_KB = 14 * 1024;

// Under the sanitizers freed memory waits in a quarantine and the allocator is theirs:
// resident memory says nothing about the server there, so only its tasks and descriptors are
// checked.
constexpr bool MEMORY_MEASURABLE = !testenv::SANITIZED;

const std::vector<std::string> COMMON{"-crypt", "none", "-nocomp", "-ds", "0", "-ps", "0"};

struct footprint {
  int threads = 0;
  size_t fds = 0;
  size_t rssKb = 0;
};

footprint footprintOf(const process& p) {
  footprint f;
  f.threads = p.Threads();
  f.fds = p.OpenFds();
  std::ifstream in("/proc/" + std::to_string(p.Pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return f;
}

// Samples the server's footprint every 100 ms while it runs, keeping the largest.
class sampler {
 public:
  explicit sampler(const process& p) : p_(p), task_([this] { run(); }) {}
  ~sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  footprint Peak() const { return peak_; }
  bool Died() const { return died_; }

 private:
  void run() {
    while (!stop_) {
      if (!p_.Running()) {
        died_ = true;
        return;
      }
      footprint f = footprintOf(p_);
      peak_.threads = std::max(peak_.threads, f.threads);
      peak_.fds = std::max(peak_.fds, f.fds);
      peak_.rssKb = std::max(peak_.rssKb, f.rssKb);
      std::this_thread::sleep_for(100ms);
    }
  }
  const process& p_;
  footprint peak_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> died_{false};
  std::thread task_;
};

// Sends until stopped, as fast as one task can: every datagram a new forged session from a
// new source, or (capture non-empty) the same captured datagram from a new source.
class flooder {
 public:
  // Without a capture, each datagram opens a session of its own, carrying `payload`.
  flooder(int port, std::vector<uint8_t> capture = {}, bool oneHost = false,
          std::vector<uint8_t> payload = {1, 0})
      : out_(port, oneHost),
        capture_(std::move(capture)),
        payload_(std::move(payload)),
        task_([this] { run(); }) {}
  ~flooder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  uint64_t Sent() const { return sent_; }
  bool Spoofing() const { return out_.Spoofing(); }

 private:
  void run() {
    auto block = peerCipher("none", "");
    std::mt19937_64 rng(std::random_device{}());
    std::vector<std::vector<uint8_t>> batch(64);
    std::vector<const std::vector<uint8_t>*> ptrs;
    for (auto& d : batch) ptrs.push_back(capture_.empty() ? &d : &capture_);
    uint64_t source = rng() & 0xFFFFFF;
    while (!stop_) {
      if (capture_.empty()) {
        // A valid segment; by default carrying two bytes that are no frame.
        for (auto& d : batch)
          d = sealDatagram(*block, static_cast<uint32_t>(rng()), 0, payload_, rng());
      }
      out_.Send(ptrs, source);
      source += batch.size();
      sent_ += batch.size();
    }
  }
  sender out_;
  std::vector<uint8_t> capture_;
  std::vector<uint8_t> payload_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread task_;
};

// Exchanges of `bytes` each way, one after another, until stop; counts them and keeps the
// first failure.
struct transfers {
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string failure;
  std::chrono::steady_clock::duration first{};
  std::thread task;

  transfers(int localPort, uint64_t bytes) {
    task = std::thread([this, localPort, bytes] {
      for (uint64_t seed = 100; !stop; seed++) {
        auto t0 = std::chrono::steady_clock::now();
        exchangeResult r = exchange(localPort, bytes, bytes, seed, 60s);
        std::lock_guard<std::mutex> lk(mu);
        if (!r.ok) {
          failure = r.why;
          return;
        }
        if (done++ == 0) first = std::chrono::steady_clock::now() - t0;
      }
    });
  }
  ~transfers() { Finish(); }
  void Finish() {
    stop = true;
    if (task.joinable()) task.join();
  }
};

// Waits up to `within` for the server to come back to its idle footprint; the last reading.
footprint settle(const process& p, const footprint& base, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  footprint f;
  do {
    f = footprintOf(p);
    if (f.threads <= base.threads && f.fds <= base.fds &&
        (!MEMORY_MEASURABLE || f.rssKb <= base.rssKb + RSS_KEPT_KB))
      break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < until);
  return f;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct floodFixture : ::testing::Test {
  target t;
  tunnel tun;
  int serverPort = 0;
  footprint base;
  double alone = 0;  // seconds of one transfer without a flood
  static constexpr uint64_t TRANSFER = 4 << 20;

  void start(std::vector<std::string> extraServerArgs = {}) {
    std::vector<std::string> sa = COMMON, ca = COMMON;
    // One client session for the whole test: a replaced one would linger (the scavenger's
    // grace) and blur the footprint.
    ca.insert(ca.end(), {"-autoexpire", "0"});
    sa.insert(sa.end(), {"-maxsessions", std::to_string(MAX_SESSIONS), "-framewait",
                         std::to_string(FRAME_WAIT)});
    sa.insert(sa.end(), extraServerArgs.begin(), extraServerArgs.end());
    std::string why;
    ASSERT_TRUE(tun.Start(t.Addr(), sa, ca, nullptr, &why)) << why;
    serverPort = tun.server->PortOf("listening on:");
    // The client's session carries two transfers first, the second timed as the measure
    // without a flood; then the idle footprint is taken.
    for (uint64_t seed : {1, 2}) {
      auto t0 = std::chrono::steady_clock::now();
      exchangeResult r = exchange(tun.localPort, TRANSFER, TRANSFER, seed);
      ASSERT_TRUE(r.ok) << r.why;
      alone = seconds(std::chrono::steady_clock::now() - t0);
    }
    std::this_thread::sleep_for(500ms);
    base = footprintOf(*tun.server);
  }

  // Floods while transfers run; checks the bounds during it and the return afterwards.
  void floodAndCheck(const std::vector<uint8_t>& capture, bool oneHost) {
    sampler watch(*tun.server);
    transfers legit(tun.localPort, TRANSFER);
    std::vector<std::unique_ptr<flooder>> flood;
    for (int i = 0; i < floodTasks(); i++)
      flood.push_back(std::make_unique<flooder>(serverPort, capture, oneHost));
    if (!flood[0]->Spoofing()) std::cout << "no raw sockets: flooding from 64 fixed sources\n";
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(floodSeconds());
    uint64_t sent = 0;
    for (auto& f : flood) {
      f->Stop();
      sent += f->Sent();
    }
    const double floodTime = seconds(std::chrono::steady_clock::now() - t0);
    legit.Finish();
    watch.Stop();
    ASSERT_FALSE(watch.Died()) << tun.Logs();
    ASSERT_TRUE(tun.server->Running()) << tun.Logs();
    EXPECT_TRUE(legit.failure.empty()) << legit.failure << "\n"
                                       << tun.server->Log().substr(0, 4000);
    EXPECT_GT(legit.done.load(), 0) << "no transfer finished during the flood";

    const footprint peak = watch.Peak();
    EXPECT_LE(peak.threads, base.threads + THREADS_PER_SESSION * MAX_SESSIONS + 16);
    if (MEMORY_MEASURABLE) {
      EXPECT_LE(peak.rssKb, base.rssKb + RSS_PER_SESSION_KB * MAX_SESSIONS + RSS_SLACK_KB);
    }
    std::printf(
        "flood: %.0f datagrams/s for %.1f s; server peak %d threads, %zu fds, %zu KB "
        "(idle %d, %zu, %zu KB); %d transfers of %llu bytes each way, the first %.2f s "
        "(%.2f s alone, slowdown %.1fx)\n",
        static_cast<double>(sent) / floodTime, floodTime, peak.threads, peak.fds, peak.rssKb,
        base.threads, base.fds, base.rssKb, legit.done.load(),
        static_cast<unsigned long long>(TRANSFER), seconds(legit.first), alone,
        seconds(legit.first) / alone);

    const auto t1 = std::chrono::steady_clock::now();
    footprint after = settle(*tun.server, base, SETTLE_TIME);
    std::printf("back to %d threads, %zu fds, %zu KB after %.1f s\n", after.threads, after.fds,
                after.rssKb, seconds(std::chrono::steady_clock::now() - t1));
    EXPECT_LE(after.threads, base.threads);
    EXPECT_LE(after.fds, base.fds);
    if (MEMORY_MEASURABLE) {
      EXPECT_LE(after.rssKb, base.rssKb + RSS_KEPT_KB);
    }
    // Still serving.
    exchangeResult r = exchange(tun.localPort, 100000, 100000, 9);
    EXPECT_TRUE(r.ok) << r.why;
  }
};

TEST_F(floodFixture, ForgedSessionsFromSpoofedSources) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  floodAndCheck({}, false);
  EXPECT_FALSE(tun.server->WaitFor("sessions refused:", 1s).empty()) << "refusals are logged";
  // At most one line per housekeeping period (5 s), however many were refused.
  const auto periods = (std::chrono::steady_clock::now() - t0) / 5s + 1;
  EXPECT_LE(tun.server->Count("sessions refused:"), static_cast<size_t>(periods));
}

TEST_F(floodFixture, ForgedSessionsFromOneHost) {
  start({"-maxperhost", "16"});
  floodAndCheck({}, true);
  std::string line = tun.server->WaitFor("sessions refused:", 1s);
  EXPECT_FALSE(line.empty());
}

// A datagram that opens a stream and asks the target for data, captured and then sent again
// from everywhere: the target sees it once.
TEST_F(floodFixture, ReplayedCaptureReachesTheTargetOnce) {
  start();
  uint8_t req[24] = {};
  putU64(req + 8, 1000);  // the target is to send 1000 bytes back
  auto payload = frames({strand::newFrame(strand::cmdOpen, 3),
                         strand::newFrame(strand::cmdData, 3, std::span<const uint8_t>(req))});
  auto capture = sealDatagram(*peerCipher("none", ""), 0xCAB1E, 0, payload, 77);
  const int before = t.Connections();
  {
    sender once(serverPort);
    once.Send({&capture}, 1);
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 50 && t.Connections() == before; i++) std::this_thread::sleep_for(100ms);
    return t.Connections() == before + 1;
  }()) << "the genuine datagram reached the target\n"
       << tun.Logs();
  // The session it opened lives until its keep-alive time: it belongs to the idle footprint.
  std::this_thread::sleep_for(500ms);
  base = footprintOf(*tun.server);
  floodAndCheck(capture, false);
  std::string line = tun.server->WaitFor("sessions refused:", 1s);
  EXPECT_NE(line.find("replayed"), std::string::npos) << line;
  EXPECT_EQ(line.find("replayed 0 "), std::string::npos) << line;
  // The client's session and the capture's: no replay opened one.
  EXPECT_EQ(tun.server->Count("remote address:"), 2u) << "a replay opened a session";
}

// Valid sessions from spoofed sources, each with a keep-alive frame, against a server held
// to 1,500 tasks with its default session bound: the bound comes down to what the tasks hold,
// the forged sessions only displace each other, and a client that has been answered goes on
// with its transfer and opens new connections meanwhile.
TEST(FloodUnderATaskLimit, AProvenClientKeepsItsTransferAndNewConnections) {
  constexpr int TASKS = 1500;
  target t;
  tunnel tun;
  pidsCgroup cg;  // destroyed before the tunnel: the server leaves it first
  if (!cg.Ok()) GTEST_SKIP() << "skipped: " << cg.Why();
  ASSERT_TRUE(cg.SetMax(TASKS));
  std::vector<std::string> sa{"-listen", "127.0.0.1:0", "-target", t.Addr(), "-key", tun.key};
  sa.insert(sa.end(), COMMON.begin(), COMMON.end());
  tun.server = std::make_unique<process>("/bin/sh", cg.Joining(ORVANE_SERVER_BIN, sa));
  const int port = tun.server->PortOf("listening on:");
  ASSERT_GT(port, 0) << tun.server->Log();
  const std::string bound = std::to_string(TASKS / 4 / 5);
  EXPECT_FALSE(tun.server->WaitFor("maxsessions: " + bound + " (what the task limit holds", 1s)
                   .empty())
      << tun.server->Log();
  std::vector<std::string> ca{"-localaddr", "127.0.0.1:0", "-remoteaddr",
                              "127.0.0.1:" + std::to_string(port), "-key", tun.key,
                              "-autoexpire", "0"};
  ca.insert(ca.end(), COMMON.begin(), COMMON.end());
  std::string why;
  ASSERT_TRUE(tun.StartClient(ca, &why)) << why;
  ASSERT_TRUE(exchange(tun.localPort, 1000, 1000, 1, 10s).ok) << tun.Logs();

  sampler watch(*tun.server);
  transfers running(tun.localPort, 1 << 20);
  std::vector<std::unique_ptr<flooder>> flood;
  const auto keepAlive = frames({strand::newFrame(strand::cmdPing, 0)});
  for (int i = 0; i < floodTasks(); i++)
    flood.push_back(std::make_unique<flooder>(port, std::vector<uint8_t>{}, false, keepAlive));
  if (!flood[0]->Spoofing()) std::cout << "no raw sockets: flooding from 64 fixed sources\n";
  int fresh = 0, freshFailed = 0;
  std::string freshWhy;
  const auto until = std::chrono::steady_clock::now() + floodSeconds();
  // A sanitizer's runtime slows the server's making and ending of the flood's sessions
  // several times over; each connection is then given longer to be served.
  const auto wait = testenv::SANITIZED ? 60s : 10s;
  for (uint64_t seed = 500; std::chrono::steady_clock::now() < until; seed++) {
    exchangeResult r = exchange(tun.localPort, 1000, 1000, seed, wait);
    fresh++;
    if (!r.ok) {
      freshFailed++;
      freshWhy = r.why;
    }
    std::this_thread::sleep_for(100ms);
  }
  for (auto& f : flood) f->Stop();
  running.Finish();
  watch.Stop();
  ASSERT_FALSE(watch.Died()) << tun.Logs();
  std::printf("flood under %d tasks: server peak %d threads; %d transfers done; %d of %d new "
              "connections failed\n",
              TASKS, watch.Peak().threads, running.done.load(), freshFailed, fresh);
  EXPECT_TRUE(running.failure.empty()) << running.failure << "\n"
                                       << tun.server->Log().substr(0, 4000);
  EXPECT_EQ(freshFailed, 0) << freshWhy;
  EXPECT_GT(fresh, 0);
  EXPECT_LT(watch.Peak().threads, TASKS - 100);
  EXPECT_TRUE(tun.server->Running());
}

}  // namespace
}  // namespace e2e
