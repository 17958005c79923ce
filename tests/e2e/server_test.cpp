// orvane-server seen from outside: its start-up failures, and what it does with sessions that
// strangers open.
#include <gtest/gtest.h>

#include "tests/e2e/forge.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST(Server, BindFailureIsAFatalStartUpError) {
  int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  process server(ORVANE_SERVER_BIN, {"-listen", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  EXPECT_EQ(server.Wait(), 255) << server.Log();
  EXPECT_NE(server.Log().find("listen:"), std::string::npos) << server.Log();
  ::close(held);
}

// A session whose peer never sends a multiplexer frame is closed after the frame wait; a
// genuine idle client, which pings once per keep-alive interval, keeps its session.
TEST(Server, SessionsWithoutAFrameCloseAfterTheFrameWait) {
  target t;
  tunnel tun;
  std::string why;
  const std::vector<std::string> common{"-crypt", "none", "-nocomp", "-ds", "0", "-ps", "0"};
  std::vector<std::string> sa = common, ca = common;
  sa.insert(sa.end(), {"-framewait", "2"});
  ca.insert(ca.end(), {"-keepalive", "1"});
  ASSERT_TRUE(tun.Start(t.Addr(), sa, ca, nullptr, &why)) << why;
  const int serverPort = tun.server->PortOf("listening on:");
  ASSERT_FALSE(tun.client->WaitFor("connection: ").empty());

  // A stranger's session: one valid segment whose two bytes are no frame.
  sender s(serverPort);
  auto block = peerCipher("none", "");
  auto d = sealDatagram(*block, 0xC0FFEE, 0, {1, 0}, 42);
  s.Send({&d}, 7);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tun.server->WaitFor("sent no frame", 5s).empty()) << tun.Logs();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(tun.server->Count("remote address:"), 2u) << tun.Logs();

  // The client's session, idle but for its pings, is still the one that carries a transfer.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tun.server->Count("sent no frame"), 1u) << tun.Logs();
  exchangeResult r = exchange(tun.localPort, 100000, 100000, 3);
  EXPECT_TRUE(r.ok) << r.why << "\n" << tun.Logs();
  EXPECT_EQ(tun.client->Count("connection: "), 1u);
  EXPECT_EQ(tun.server->Count("remote address:"), 2u);
}

// -maxsessions bounds the sessions in all and -maxperhost those of one source host, each on
// its own. None of these forged sessions proves its address, so at a limit the newcomer takes
// the place of the oldest that the limit counts: with a host limit of 1 the host's first
// session makes room for its second while another host gets in beside it; with 2 in all the
// first of three hosts makes room for the third. The two options swapped would close other
// sessions in both cases.
TEST(Server, SessionBoundsInAllAndPerHost) {
  struct Case {
    const char* maxSessions;
    const char* maxPerHost;
    std::vector<const char*> hosts;
    std::vector<bool> closed;  // of each host's session, once all have arrived
  };
  const Case cases[] = {
      {"5", "1", {"127.0.0.2", "127.0.0.2", "127.0.0.3"}, {true, false, false}},
      {"2", "5", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "-maxsessions " << c.maxSessions << " -maxperhost "
                                    << c.maxPerHost);
    process server(ORVANE_SERVER_BIN,
                   {"-listen", "127.0.0.1:0", "-target", "127.0.0.1:1", "-crypt", "none", "-ds",
                    "0", "-ps", "0", "-framewait", "0", "-maxsessions", c.maxSessions,
                    "-maxperhost", c.maxPerHost});
    const int port = server.PortOf("listening on:");
    ASSERT_NE(port, 0) << server.Log();
    auto block = peerCipher("none", "");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    std::vector<std::string> from;
    for (size_t i = 0; i < c.hosts.size(); i++) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, c.hosts[i], &a.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      from.push_back(std::string(c.hosts[i]) + ":" + std::to_string(ntohs(a.sin_port)));
      fds.push_back(fd);
      auto d = sealDatagram(*block, 0x5E55u + static_cast<uint32_t>(i), 0, frames({}), i + 1);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Each arrives after the one before has been taken in.
      EXPECT_FALSE(server.WaitFor("remote address: " + from[i], 3s).empty()) << server.Log();
    }
    std::this_thread::sleep_for(300ms);
    for (size_t i = 0; i < from.size(); i++) {
      EXPECT_EQ(server.Count("remote address: " + from[i]), 1u) << from[i] << "\n" << server.Log();
      EXPECT_EQ(server.Count("session closed: " + from[i]), c.closed[i] ? 1u : 0u)
          << from[i] << "\n"
          << server.Log();
    }
    for (int fd : fds) ::close(fd);
  }
}

// The stream bounds as the server states them: by default what its descriptor (and task)
// limits hold, each stream taking one descriptor and three tasks; or as given.
TEST(Server, StreamBoundsFollowTheLimitsOrTheOptions) {
  process derived(ORVANE_SERVER_BIN, {"-listen", "127.0.0.1:0"}, 400);
  EXPECT_NE(derived.WaitFor("maxstreams:"), "") << derived.Log();
  EXPECT_EQ(
      derived.Count("maxstreams: 200 (what the task and descriptor limits hold) per session: 100"),
      1u)
      << derived.Log();
  process given(ORVANE_SERVER_BIN,
                {"-listen", "127.0.0.1:0", "-maxstreams", "10", "-maxpersession", "3"});
  EXPECT_NE(given.WaitFor("maxstreams:"), "") << given.Log();
  EXPECT_EQ(given.Count("maxstreams: 10 per session: 3"), 1u) << given.Log();
}

// A connection past the session's bound: the server refuses its stream, says so, and the
// local user sees a reset; the connection within the bound goes on untouched.
TEST(Server, AStreamPastTheSessionBoundIsRefusedAndTheUserSeesAReset) {
  target t;
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {"-maxpersession", "1"}, {}, nullptr, &why)) << why;
  int held = dialLocal(tun.localPort);  // holds the session's one stream, the target waiting
  ASSERT_GE(held, 0);
  for (int i = 0; i < 200 && t.Connections() < 1; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t.Connections(), 1);
  int fd = dialLocal(tun.localPort);
  ASSERT_GE(fd, 0);
  setTimeouts(fd, 5s);
  char b;
  errno = 0;
  EXPECT_EQ(::recv(fd, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  ::close(fd);
  EXPECT_NE(tun.server->WaitFor("streams refused: 1 over the bound of 1 per session"), "")
      << tun.Logs();
  EXPECT_EQ(t.Connections(), 1);
  ::close(held);
  // With the first stream gone there is room again.
  exchangeResult r;
  for (int i = 0; i < 50 && !(r = exchange(tun.localPort, 1000, 1000, 4, 10s)).ok; i++) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(r.ok) << r.why << "\n" << tun.Logs();
}

}  // namespace
}  // namespace e2e
