// orvane-server out of threads: under a pids limit (a cgroup made and removed by the test) a
// flood of forged sessions finds no task to spare. Each session that cannot have its tasks
// fails alone, with a log line; the process goes on, a transfer already running completes
// byte-exact, and once the forged sessions are gone new connections work again.
#include <gtest/gtest.h>

#include <random>

#include "tests/e2e/forge.h"
#include "tests/e2e/harness.h"
#include "tests/fault/pids_cgroup.h"

namespace e2e {
namespace {

TEST(ThreadExhaustion, SessionsThatGetNoTaskFailAloneUnderAPidsLimit) {
  target t;
  tunnel tun;
  std::string why;
  const std::vector<std::string> common{"-crypt", "none", "-nocomp", "-ds", "0", "-ps", "0"};
  std::vector<std::string> sa = common;
  sa.insert(sa.end(), {"-maxsessions", "0", "-maxperhost", "0", "-framewait", "2"});
  ASSERT_TRUE(tun.Start(t.Addr(), sa, common, nullptr, &why)) << why;
  ASSERT_TRUE(exchange(tun.localPort, 1000, 1000, 1).ok);
  const int serverPort = tun.server->PortOf("listening on:");

  pidsCgroup cg;  // destroyed before the tunnel: the server leaves it first
  if (!cg.Ok()) GTEST_SKIP() << "skipped: " << cg.Why();

  // A transfer that runs through the whole flood.
  exchangeResult running;
  std::thread transfer([&] { running = exchange(tun.localPort, 24 << 20, 24 << 20, 2, 60s); });
  ASSERT_FALSE(tun.server->WaitFor("stream opened:", 5s, 2).empty());
  const int threads = tun.server->Threads();
  ASSERT_TRUE(cg.SetMax(threads + 12) && cg.Add(tun.server->Pid())) << "cgroup not usable";

  // Forged sessions, each wanting five tasks, until the limit has refused many of them.
  {
    sender s(serverPort);
    auto block = peerCipher("none", "");
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; i++) {
      auto d = sealDatagram(*block, static_cast<uint32_t>(rng()), 0, {1, 0}, rng());
      s.Send({&d}, 1000 + static_cast<uint64_t>(i));
      std::this_thread::sleep_for(2ms);
    }
  }
  // Whichever task could not be had first: a session's own ("new session: start task") or the
  // one that serves it ("session: no task for").
  EXPECT_FALSE(tun.server->WaitFor(" task", 8s).empty()) << tun.server->Log();
  EXPECT_TRUE(tun.server->Running()) << "the server went away";
  EXPECT_LE(tun.server->Threads(), threads + 12);

  transfer.join();
  EXPECT_TRUE(running.ok) << running.why;
  // The forged sessions go after the frame wait; a new connection then has its tasks, still
  // under the limit.
  std::this_thread::sleep_for(3s);
  exchangeResult after = exchange(tun.localPort, 100000, 100000, 3, 20s);
  EXPECT_TRUE(after.ok) << after.why << "\n" << tun.server->Log();
  EXPECT_TRUE(tun.server->Running());
  if (std::getenv("ORVANE_SHOW_LOG")) std::cout << tun.server->Log();
}

}  // namespace
}  // namespace e2e
