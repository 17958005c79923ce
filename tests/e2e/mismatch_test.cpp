// Settings that differ between the two programs, and a server that is not there, named in
// their logs soon after the first connection: a wrong key, compression on one side only, no
// server at all; and the session that failed says why when it is replaced.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Opens a local connection and sends a request through it; the descriptor.
int connectAndAsk(int localPort) {
  int fd = dialLocal(localPort);
  uint8_t req[24] = {};
  putU64(req, 10);
  putU64(req + 8, 10);
  sendAll(fd, req, sizeof req);
  return fd;
}

TEST(Mismatch, AWrongKeyIsNamedAtBothEnds) {
  target t;
  tunnel tun;
  std::string why;
  ASSERT_TRUE(
      tun.Start(t.Addr(), {}, {"-key", "not-the-server-key", "-answerwait", "1"}, nullptr, &why))
      << why;
  const std::string server = "127.0.0.1:" + std::to_string(tun.server->PortOf("listening on:"));
  int fd = connectAndAsk(tun.localPort);
  const std::string line = tun.client->WaitFor("warning: no answer from " + server, 20s);
  EXPECT_NE(line.find("in 1 s: is the server running there, and do -key, -crypt"),
            std::string::npos)
      << tun.Logs();
  EXPECT_FALSE(tun.server->WaitFor("checksum: do -key and -crypt match the client's?", 5s).empty())
      << tun.Logs();
  ::close(fd);
}

TEST(Mismatch, CompressionOnOneSideOnlyIsNamedAtBothEnds) {
  for (bool serverPlain : {true, false}) {
    target t;
    tunnel tun;
    std::string why;
    const std::vector<std::string> plain{"-nocomp"}, none{};
    std::vector<std::string> sa = serverPlain ? plain : none;
    sa.insert(sa.end(), {"-framewait", "1"});
    ASSERT_TRUE(tun.Start(t.Addr(), sa, serverPlain ? none : plain, nullptr, &why)) << why;
    const auto t0 = std::chrono::steady_clock::now();
    int fd = connectAndAsk(tun.localPort);
    EXPECT_TRUE(endsWithin(fd, 10s)) << "the connection hangs\n" << tun.Logs();
    ::close(fd);
    EXPECT_FALSE(tun.client->WaitFor("-nocomp on one side only?", 20s).empty()) << tun.Logs();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(tun.server->WaitFor("warning: the stream from", 5s).empty()) << tun.Logs();
    // The server's session ends at its frame wait, the client's when it is replaced: both
    // say why.
    EXPECT_NE(tun.server->WaitFor("session closed:", 5s).find("-nocomp on one side only?"),
              std::string::npos)
        << tun.Logs();
    fd = connectAndAsk(tun.localPort);
    EXPECT_NE(tun.client->WaitFor("session closed:", 5s).find("-nocomp on one side only?"),
              std::string::npos)
        << tun.Logs();
    EXPECT_EQ(tun.client->Count("session normally closed"), 0u) << tun.Logs();
    ::close(fd);
  }
}

TEST(Mismatch, AMissingServerIsNamed) {
  int gone = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(gone, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(gone);  // nothing listens on that port any more
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.StartClient(
      {"-localaddr", "127.0.0.1:0", "-remoteaddr", server, "-answerwait", "1"}, &why))
      << why;
  int fd = connectAndAsk(tun.localPort);
  EXPECT_NE(tun.client->WaitFor("warning: no answer from " + server, 20s)
                .find("its port refuses datagrams: is the server running there?"),
            std::string::npos)
      << tun.Logs();
  // The refusals end the session; the next connection replaces it and says why.
  EXPECT_TRUE(endsWithin(fd, 15s)) << tun.Logs();
  ::close(fd);
  fd = connectAndAsk(tun.localPort);
  EXPECT_NE(
      tun.client->WaitFor("session closed:", 5s)
          .find("session closed: " + server + " refuses datagrams: is the server running there?"),
      std::string::npos)
      << tun.Logs();
  ::close(fd);
}

}  // namespace
}  // namespace e2e
