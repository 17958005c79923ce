// The server stopped (SIGSTOP) in the middle of transfers and continued: every connection
// completes byte-exact or ends with an error, none hangs, both programs stay up, and both
// come back to what they held before. The pause is 5 s here, shorter than the keep-alive time
// so that the transfers resume; ORVANE_FAULT_STOP_SECONDS=30 runs the long form, in which
// the client may give its session up instead.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/fault/fault.h"

namespace fault {
namespace {

TEST(Stop, ServerStoppedThenContinued) {
  const auto pause = envSeconds("ORVANE_FAULT_STOP_SECONDS", 5000ms);
  const int n = 10;
  const uint64_t bytes = 4 << 20;
  e2e::target t;
  e2e::tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {}, nullptr, &why)) << why;
  ASSERT_TRUE(e2e::exchange(tun.localPort, 1000, 1000, 1).ok);
  std::this_thread::sleep_for(300ms);  // the first stream's tasks end
  const usage clientBase = usageOf(*tun.client), serverBase = usageOf(*tun.server);

  const auto start = Clock::now();
  transfers all(tun.localPort, n, bytes);
  ASSERT_TRUE(waitUnderWay(t, n + 1, 500ms)) << tun.Logs();
  ::kill(tun.server->Pid(), SIGSTOP);
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(pause);
  ::kill(tun.server->Pid(), SIGCONT);
  const auto continued = Clock::now();
  all.Join();

  int ok = 0;
  Clock::duration lastEnd{};
  for (const auto& r : all.Results()) {
    ASSERT_TRUE(r.done);
    ok += r.ok;
    lastEnd = std::max(lastEnd, r.end - stopped);
    EXPECT_EQ(r.why.find("wrong bytes"), std::string::npos) << r.why;
  }
  std::cout << "[ figures  ] stopped " << seconds(pause) << " s: " << ok << " completed intact, "
            << n - ok << " failed; the last ended " << seconds(lastEnd) << " s after the stop ("
            << seconds(Clock::now() - start) << " s in all)\n";
  EXPECT_LT(lastEnd - (continued - stopped), 60s);
  EXPECT_TRUE(running(*tun.client));
  EXPECT_TRUE(running(*tun.server));

  // A new connection works, and neither side keeps what the transfers used.
  EXPECT_TRUE(e2e::exchange(tun.localPort, 1000, 1000, 2, 20s).ok) << tun.Logs();
  usage last;
  EXPECT_GE(waitBaseline(*tun.client, clientBase, 10s, &last), 0s)
      << "client: " << last.threads << " threads, " << last.fds << " descriptors";
  // A session the client gave up is closed by the server's keep-alive (30 s).
  EXPECT_GE(waitBaseline(*tun.server, serverBase, 45s, &last), 0s)
      << "server: " << last.threads << " threads, " << last.fds << " descriptors";
}

}  // namespace
}  // namespace fault
