// One client that holds the key opens streams without end against orvane-server under a
// task limit (a pids cgroup made and removed by the test). Its streams past the bounds are
// refused, the server keeps tasks to spare, and another client's transfers complete
// byte-exact while the flood's streams are still held. ORVANE_FLOOD_STREAMS sets how many
// streams the flood opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "client/pool.h"
#include "kcp/crypt.h"
#include "strand/session.h"
#include "tests/fault/fault.h"
#include "tests/fault/pids_cgroup.h"
#include "tests/fault/plain_session.h"
#include "tunnel/mux_config.h"

namespace fault {
namespace {

constexpr int TASKS = 3000;

TEST(StreamFlood, OneClientsStreamsLeaveAnotherClientsTransfersWhole) {
  const char* env = std::getenv("ORVANE_FLOOD_STREAMS");
  const int floodStreams = env ? std::atoi(env) : 100000;
  e2e::target t;
  e2e::tunnel tun;
  e2e::pidsCgroup cg;  // destroyed before the tunnel: the server leaves it first
  if (!cg.Ok()) GTEST_SKIP() << "skipped: " << cg.Why();
  ASSERT_TRUE(cg.SetMax(TASKS));

  // The server starts inside the cgroup, so that it sees the limit it has to live with.
  const std::vector<std::string> common{"-crypt", "none", "-nocomp", "-ds", "0", "-ps", "0"};
  std::vector<std::string> sa{"-listen", "127.0.0.1:0", "-target", t.Addr(), "-key", tun.key};
  sa.insert(sa.end(), common.begin(), common.end());
  tun.server = std::make_unique<e2e::process>("/bin/sh", cg.Joining(ORVANE_SERVER_BIN, sa));
  const int port = tun.server->PortOf("listening on:");
  ASSERT_GT(port, 0) << tun.server->Log();
  EXPECT_FALSE(tun.server->WaitFor("maxstreams: " + std::to_string(TASKS / 4), 1s).empty())
      << tun.server->Log();
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> ca{"-localaddr", "127.0.0.1:0", "-remoteaddr", remote, "-key", tun.key};
  ca.insert(ca.end(), common.begin(), common.end());
  std::string why;
  ASSERT_TRUE(tun.StartClient(ca, &why)) << why;
  ASSERT_TRUE(e2e::exchange(tun.localPort, 1000, 1000, 1, 10s).ok) << tun.Logs();

  // The flood: one session of this process opens its streams as fast as it can and holds
  // every one, so each that the server takes keeps a target connection and its tasks.
  client::Config fc = plainSession(remote, tun.key);
  strand::SessionResult flood =
      client::createConn(fc, kcp::NewNoneBlockCrypt().crypt, tunnel::newMuxConfig(fc));
  ASSERT_FALSE(flood.err) << flood.err.Text();
  std::vector<std::shared_ptr<strand::Stream>> held;
  held.reserve(static_cast<size_t>(floodStreams));
  std::atomic<int> opened{0};
  const auto start = Clock::now();
  std::thread flooder([&] {
    for (int i = 0; i < floodStreams; i++) {
      strand::StreamResult r = flood.session->OpenStream();
      if (r.err) return;  // the flood's own session may not survive what it does
      held.push_back(r.stream);
      opened++;
    }
  });

  // The other client's ten transfers while the flood's streams are held: once the flood has
  // opened all of them, or the server is at its task limit, whichever comes first.
  int mostThreads = 0;
  while (opened < floodStreams && Clock::now() - start < 60s) {
    mostThreads = std::max(mostThreads, tun.server->Threads());
    if (mostThreads >= TASKS - 100) break;
    std::this_thread::sleep_for(20ms);
  }
  const int openedBefore = opened;
  transfers ten(tun.localPort, 10, 1 << 20, 60s);
  ten.Join();
  mostThreads = std::max(mostThreads, tun.server->Threads());
  flooder.join();
  std::cout << held.size() << " streams opened in " << seconds(Clock::now() - start)
            << " s, the transfers began after " << openedBefore << "; the server held up to "
            << mostThreads << " threads, the target " << t.Connections() - 11
            << " of the flood's connections\n";
  int ok = 0;
  for (const auto& r : ten.Results()) {
    if (r.ok) {
      ok++;
    } else {
      ADD_FAILURE() << r.why;
    }
  }
  EXPECT_EQ(ok, 10) << tun.Logs().substr(0, 20000);
  EXPECT_FALSE(tun.server->WaitFor("streams refused:", 5s).empty()) << tun.server->Log();
  EXPECT_TRUE(tun.server->Running());
  EXPECT_LT(mostThreads, TASKS - 100);
  EXPECT_LE(t.Connections(), 1 + 10 + TASKS / 4) << "the flood took more target connections";
  flood.session->Close();
}

}  // namespace
}  // namespace fault
