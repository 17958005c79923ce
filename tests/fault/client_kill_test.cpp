// The server after losing a client: a client killed in the middle of transfers, and a client
// that rotates its sessions as it should (autoexpire). Either way the server gives back every
// thread and descriptor within a keep-alive time-out (30 s) and a little, well inside 90 s.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/fault/fault.h"

namespace fault {
namespace {

constexpr auto BASELINE_LIMIT = 90s;

TEST(ClientGone, KilledMidTransferLeavesNothingOnTheServer) {
  e2e::target t;
  e2e::tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {}, nullptr, &why)) << why;
  // No session yet (the client has sent nothing): the baseline is this plus the scheduler
  // task that the first session starts and that serves every later one.
  usage serverBase = usageOf(*tun.server);
  serverBase.threads += 1;

  transfers all(tun.localPort, 10, 8 << 20);
  ASSERT_TRUE(waitUnderWay(t, 10, 1000ms)) << tun.Logs();
  const usage loaded = usageOf(*tun.server);
  tun.client->Stop(SIGKILL);
  all.Join();

  usage last;
  Clock::duration took = waitBaseline(*tun.server, serverBase, BASELINE_LIMIT, &last);
  std::cout << "[ figures  ] server under load " << loaded.threads << " threads, " << loaded.fds
            << " descriptors; back to " << last.threads << " and " << last.fds << " ("
            << serverBase.threads << " and " << serverBase.fds << " allowed) " << seconds(took)
            << " s after the client was killed\n";
  EXPECT_GE(took, 0s) << tun.server->Log();
  EXPECT_TRUE(running(*tun.server));
}

TEST(ClientGone, RotatedSessionsLeaveNothingOnTheServer) {
  e2e::target t;
  e2e::tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {"-autoexpire", "1"}, nullptr, &why)) << why;
  ASSERT_TRUE(e2e::exchange(tun.localPort, 100000, 100000, 1).ok);
  std::this_thread::sleep_for(500ms);  // the stream's tasks end; one idle session is left
  const usage oneSession = usageOf(*tun.server);

  // Each connection finds its slot's session expired and gets a fresh one.
  for (int i = 0; i < 4; i++) {
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(e2e::exchange(tun.localPort, 1 << 20, 1 << 20, 10 + i).ok) << tun.Logs();
  }
  EXPECT_TRUE(tun.client->WaitFor("session normally closed", 5s, 4).size() > 0) << tun.Logs();
  const usage rotated = usageOf(*tun.server);

  usage last;
  Clock::duration took = waitBaseline(*tun.server, oneSession, BASELINE_LIMIT, &last);
  std::cout << "[ figures  ] after 4 rotations the server held " << rotated.threads << " threads, "
            << rotated.fds << " descriptors; back to " << last.threads << " and " << last.fds
            << " (one idle session: " << oneSession.threads << " and " << oneSession.fds << ") "
            << seconds(took) << " s later\n";
  EXPECT_GE(took, 0s) << tun.server->Log();
  EXPECT_TRUE(running(*tun.server));
}

}  // namespace
}  // namespace fault
