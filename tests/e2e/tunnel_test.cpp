// The whole tunnel as processes: orvane and orvane-server over loopback UDP in front of a
// TCP target, every byte checked both ways: bulk transfers under several settings, many
// concurrent connections, and a lossy, reordering link between the two programs.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <random>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct setting {
  const char* name;
  std::vector<std::string> args;  // given to both programs
};

void PrintTo(const setting& s, std::ostream* os) { *os << s.name; }

std::vector<std::string> both(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Wider windows than the defaults so that 32 MB cross loopback in seconds.
const std::vector<std::string> WIDE = {"-sndwnd", "1024", "-rcvwnd", "1024"};

class Bulk : public ::testing::TestWithParam<setting> {};

TEST_P(Bulk, ThirtyTwoMegabytesEachWayThroughOneConnection) {
  target t;
  tunnel tun;
  std::string why;
  auto args = both(WIDE, GetParam().args);
  ASSERT_TRUE(tun.Start(t.Addr(), args, args, nullptr, &why)) << why;
  exchangeResult r = exchange(tun.localPort, 32 << 20, 32 << 20, 7);
  EXPECT_TRUE(r.ok) << r.why << "\n" << tun.Logs();
  EXPECT_EQ(t.Connections(), 1);
  // The server leaves cleanly on SIGTERM.
  EXPECT_EQ(tun.server->Stop(SIGTERM), 0);
  EXPECT_FALSE(tun.server->WaitFor("stopped", 1s).empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, Bulk,
                         ::testing::Values(setting{"defaults_aes_fec_comp", {}},
                                           setting{"none_nocomp_nofec",
                                                   {"-crypt", "none", "-nocomp", "-ds", "0", "-ps",
                                                    "0"}},
                                           setting{"salsa20", {"-crypt", "salsa20"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// `n` connections at once, sizes drawn from `seed` up to `maxSize` each way.
void concurrentExchanges(tunnel& tun, int n, uint64_t maxSize, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<uint64_t, uint64_t>> sizes;
  for (int i = 0; i < n; i++) sizes.push_back({rng() % (maxSize + 1), rng() % (maxSize + 1)});
  sizes[0] = {0, 0};  // an empty exchange is a case too
  std::vector<exchangeResult> results(n);
  std::vector<std::thread> users;
  for (int i = 0; i < n; i++) {
    users.emplace_back([&, i] {
      results[i] = exchange(tun.localPort, sizes[i].first, sizes[i].second, seed + i);
    });
  }
  for (auto& u : users) u.join();
  int failed = 0;
  for (int i = 0; i < n; i++) {
    if (!results[i].ok && failed++ < 5) {
      ADD_FAILURE() << "connection " << i << " (" << sizes[i].first << " up, " << sizes[i].second
                    << " down): " << results[i].why;
    }
  }
  EXPECT_EQ(failed, 0) << tun.Logs();
}

class Concurrent : public ::testing::TestWithParam<setting> {};

TEST_P(Concurrent, TwoHundredConnectionsWithRandomSizes) {
  target t;
  tunnel tun;
  std::string why;
  ASSERT_TRUE(
      tun.Start(t.Addr(), both(WIDE, GetParam().args), both(WIDE, GetParam().args), nullptr, &why))
      << why;
  concurrentExchanges(tun, 200, 256 << 10, 1000);
  EXPECT_EQ(t.Connections(), 200);
  EXPECT_EQ(tun.client->Count("stream opened"), 200u);
}

INSTANTIATE_TEST_SUITE_P(Settings, Concurrent,
                         ::testing::Values(setting{"compressed", {}},
                                           setting{"nocomp", {"-nocomp"}}),
                         [](const auto& info) { return std::string(info.param.name); });

class Lossy : public ::testing::TestWithParam<setting> {};

TEST_P(Lossy, TenPercentLossWithReorderingLosesNoByte) {
  target t;
  tunnel tun;
  std::string why;
  std::vector<std::string> link = {"-drop", "0.1",  "-reorder", "0.05", "-reorderdelay", "15",
                                   "-dup",  "0.01", "-delay",   "2",    "-seed",         "42"};
  auto args = both(WIDE, GetParam().args);
  ASSERT_TRUE(tun.Start(t.Addr(), args, args, &link, &why)) << why;
  // One long transfer and several short ones side by side.
  exchangeResult bulk;
  std::thread big([&] { bulk = exchange(tun.localPort, 4 << 20, 4 << 20, 99); });
  concurrentExchanges(tun, 16, 128 << 10, 5000);
  big.join();
  EXPECT_TRUE(bulk.ok) << bulk.why;
  // The relay really dropped and reordered datagrams.
  tun.relay->Stop();
  std::string stats = tun.relay->WaitFor("stats:", 2s);
  EXPECT_NE(stats.find("dropped"), std::string::npos);
  EXPECT_EQ(stats.find("dropped 0 "), std::string::npos) << stats;
  EXPECT_EQ(stats.find("reordered 0"), std::string::npos) << stats;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Lossy,
    ::testing::Values(setting{"fec", {}}, setting{"nofec", {"-ds", "0", "-ps", "0"}},
                      setting{"nofec_nocomp", {"-ds", "0", "-ps", "0", "-nocomp"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A local connection whose reader stops (a paused player) must not hold the other
// connections of its session: the client resets it, and a transfer started after it has
// stalled goes through.
TEST(Stall, StalledReaderIsResetAndLaterTransfersComplete) {
  target t;
  tunnel tun;
  std::string why;
  // A small receive budget, so that it is spent as soon as the local socket is full.
  std::vector<std::string> args = {"-conn", "1", "-sockbuf", "262144"};
  ASSERT_TRUE(tun.Start(t.Addr(), {}, args, nullptr, &why)) << why;
  int stalled = dialLocal(tun.localPort);
  ASSERT_GE(stalled, 0);
  uint8_t req[24];
  putU64(req, 0);
  putU64(req + 8, uint64_t{1} << 30);
  putU64(req + 16, 3);
  ASSERT_TRUE(sendAll(stalled, req, sizeof req));
  // Its bytes fill the local socket, the relay's send buffer and then the budget, until the
  // whole path back to the target is full: the target's count stops growing. A second of
  // that also means the reader has taken nothing for the stall time.
  uint64_t sent = 0;
  for (int steady = 0; steady < 10;) {
    std::this_thread::sleep_for(100ms);
    uint64_t now = t.BytesSent();
    steady = now > 0 && now == sent ? steady + 1 : 0;
    sent = now;
  }
  std::vector<exchangeResult> results(2);
  std::vector<std::thread> users;
  for (int i = 0; i < 2; i++) {
    users.emplace_back([&, i] { results[i] = exchange(tun.localPort, 0, 1 << 20, 40 + i, 30s); });
  }
  for (auto& u : users) u.join();
  for (auto& r : results) EXPECT_TRUE(r.ok) << r.why << "\n" << tun.Logs();
  // Without the reset the stalled connection would flow again for a gigabyte below.
  ASSERT_EQ(tun.client->Count("reset: its reader took nothing"), 1u) << tun.Logs();
  // The stalled connection ends in a reset once its buffered bytes are read.
  setTimeouts(stalled, 10s);
  std::vector<uint8_t> drain(1 << 16);
  ssize_t n;
  while ((n = ::recv(stalled, drain.data(), drain.size(), 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(stalled);
}

}  // namespace
}  // namespace e2e
