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
// its own: with 2 and 1, a host's second session is refused while a second host gets in, and
// a third host finds no room.
TEST(Server, SessionBoundsInAllAndPerHost) {
  process server(ORVANE_SERVER_BIN,
                 {"-listen", "127.0.0.1:0", "-target", "127.0.0.1:1", "-crypt", "none", "-ds", "0",
                  "-ps", "0", "-framewait", "0", "-maxsessions", "2", "-maxperhost", "1"});
  const int port = server.PortOf("listening on:");
  ASSERT_NE(port, 0) << server.Log();
  auto block = peerCipher("none", "");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* hosts[] = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<int> fds;
  std::vector<std::string> from;
  for (size_t i = 0; i < std::size(hosts); i++) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, hosts[i], &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    from.push_back(std::string(hosts[i]) + ":" + std::to_string(ntohs(a.sin_port)));
    fds.push_back(fd);
    auto d = sealDatagram(*block, 0x5E55u + static_cast<uint32_t>(i), 0, frames({}), i + 1);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  EXPECT_FALSE(server.WaitFor("remote address:", 3s, 2).empty()) << server.Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Count("remote address:"), 2u) << server.Log();
  for (size_t i = 0; i < from.size(); i++) {
    EXPECT_EQ(server.Count("remote address: " + from[i]), i == 0 || i == 2 ? 1u : 0u)
        << from[i] << "\n"
        << server.Log();
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace e2e
