// The server killed in the middle of many transfers and started again on the same port:
// every old connection ends, with an error, soon after the server is back (the client
// recognises the fresh server, or the refused port when it stays down past the grace
// period), a new connection works within seconds, with and without session expiry, and the
// client stays up and goes back to what it held before.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/fault/fault.h"

namespace fault {
namespace {

struct restartCase {
  const char* name;
  const char* autoexpire;
  std::chrono::milliseconds down;  // how long the server stays away
};

void PrintTo(const restartCase& c, std::ostream* os) { *os << c.name; }

class Restart : public ::testing::TestWithParam<restartCase> {};

TEST_P(Restart, OldConnectionsFailAndNewOnesWork) {
  const restartCase& c = GetParam();
  const int n = 20;
  const uint64_t bytes = 8 << 20;
  e2e::target t;
  e2e::tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {"-autoexpire", c.autoexpire}, nullptr, &why)) << why;
  const int port = tun.server->PortOf("listening on:");
  ASSERT_TRUE(e2e::exchange(tun.localPort, 1000, 1000, 1).ok);
  const usage clientBase = usageOf(*tun.client);

  transfers old(tun.localPort, n, bytes);
  ASSERT_TRUE(waitUnderWay(t, n + 1, 1500ms)) << tun.Logs();
  const auto killed = Clock::now();
  tun.server->Stop(SIGKILL);
  std::this_thread::sleep_for(c.down);
  tun.server = std::make_unique<e2e::process>(
      ORVANE_SERVER_BIN, std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port),
                                                  "-target", t.Addr(), "-key", tun.key});
  ASSERT_EQ(tun.server->PortOf("listening on:"), port) << tun.server->Log();
  const auto back = Clock::now();

  // New connections from the moment the server is back, until one works.
  Clock::duration firstNew = -1s;
  int attempts = 0;
  while (Clock::now() - back < 20s) {
    attempts++;
    if (e2e::exchange(tun.localPort, 20000, 20000, 100 + static_cast<uint64_t>(attempts), 10s).ok) {
      firstNew = Clock::now() - back;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  old.Join();

  Clock::duration lastEnd{};
  int failed = 0;
  for (const auto& r : old.Results()) {
    ASSERT_TRUE(r.done);
    lastEnd = std::max(lastEnd, r.end - killed);
    failed += !r.ok;
    // Cut short, never corrupted.
    EXPECT_EQ(r.why.find("wrong bytes"), std::string::npos) << r.why;
  }
  std::cout << "[ figures  ] " << c.name << ": " << failed << " of " << n
            << " old connections failed, the last ended " << seconds(lastEnd)
            << " s after the kill (" << seconds(lastEnd - (back - killed))
            << " s after the restart); first new connection " << seconds(firstNew)
            << " s after the restart, attempt " << attempts << "\n";
  EXPECT_GT(failed, 0) << "the kill came after every transfer had finished";
  EXPECT_LT(lastEnd - (back - killed), 45s) << tun.Logs();
  EXPECT_GE(firstNew, 0s) << tun.Logs();
  EXPECT_LT(firstNew, 5s) << tun.Logs();
  EXPECT_TRUE(running(*tun.client)) << tun.Logs();

  // The replaced session and every relay task are gone again.
  usage last;
  Clock::duration settled = waitBaseline(*tun.client, clientBase, 10s, &last);
  EXPECT_GE(settled, 0s) << "client holds " << last.threads << " threads and " << last.fds
                         << " descriptors, " << clientBase.threads << " and " << clientBase.fds
                         << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Fault, Restart,
    ::testing::Values(restartCase{"expiry60_down1s", "60", 1000ms},
                      restartCase{"expiry0_down1s", "0", 1000ms},
                      // Longer than the client's refusal grace: the refused port ends them.
                      restartCase{"expiry0_down7s", "0", 7000ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
