// The connection relay between a local socket and a multiplexer stream: bytes both ways,
// its log lines, and how it ends (no half-close; a failed open drops the connection).
#include "tunnel/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "strand/session.h"
#include "tests/client/log_capture.h"

namespace tunnel {
namespace {

std::pair<int, int> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

// A client multiplexer session and its server peer over a local socket pair, and the two
// ends of the "local" connection handed to the relay: `local` for the relay, `user` for us.
struct relayFixture : ::testing::Test {
  std::shared_ptr<strand::Session> client, server;
  int user = -1;
  std::shared_ptr<tcpConn> local;
  std::thread relay;

  void SetUp() override {
    auto [a, b] = socketPair();
    client = strand::Client(std::make_shared<tcpConn>(a)).session;
    server = strand::Server(std::make_shared<tcpConn>(b)).session;
    ASSERT_TRUE(client && server);
    auto [l, u] = socketPair();
    local = std::make_shared<tcpConn>(l);
    user = u;
  }
  void TearDown() override {
    if (relay.joinable()) relay.join();
    if (user >= 0) ::close(user);
    client->Close();
    server->Close();
  }
  void startRelay() {
    relay = std::thread([s = client, l = local] { handleClient(s, l); });
  }
};

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void writeAll(base::StreamConn& c, const std::string& data) {
  ASSERT_FALSE(c.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()).err);
}

std::string readExactly(base::StreamConn& c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < n) {
    base::IoResult r = c.Read(buf.data(), std::min(buf.size(), n - got.size()));
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return got;
}

// Reads until the end of the stream; true when it ended with EOF.
bool readsEof(base::StreamConn& c) {
  uint8_t b[256];
  for (;;) {
    base::IoResult r = c.Read(b, sizeof b);
    if (r.err) return r.err.IsEof();
  }
}

TEST_F(relayFixture, CarriesBytesBothWaysThenClosesBothEnds) {
  client::logCapture logs;
  startRelay();
  strand::StreamResult accepted = server->AcceptStream();
  ASSERT_FALSE(accepted.err) << accepted.err.Text();
  strand::Stream& far = *accepted.stream;

  // More than the copy buffer in both directions at once.
  const std::string up = randomBytes(300000, 1), down = randomBytes(500000, 2);
  tcpConn user_(user);
  user = -1;
  std::thread sender([&] { writeAll(user_, up); });
  std::thread farSender([&] { writeAll(far, down); });
  EXPECT_TRUE(readExactly(far, up.size()) == up);
  EXPECT_TRUE(readExactly(user_, down.size()) == down);
  sender.join();
  farSender.join();

  // The local user leaves: the relay ends, the far side sees the stream's end.
  user_.Close();
  EXPECT_TRUE(readsEof(far));
  relay.join();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"stream opened", "stream closed"}));
  EXPECT_EQ(local->Close().Text(), "broken pipe");  // already closed by the relay
}

TEST_F(relayFixture, ConnectThenCloseAtOnceOpensAndClosesTheStream) {
  client::logCapture logs;
  ::close(user);
  user = -1;
  startRelay();
  strand::StreamResult accepted = server->AcceptStream();
  ASSERT_FALSE(accepted.err);
  EXPECT_TRUE(readsEof(*accepted.stream));
  relay.join();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"stream opened", "stream closed"}));
}

TEST_F(relayFixture, ClosedSessionDropsTheConnection) {
  client::logCapture logs;
  client->Close();
  startRelay();
  relay.join();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"stream opened", "stream closed"}));
}

TEST_F(relayFixture, HalfCloseEndsTheRelayAndLosesTheReply) {
  startRelay();
  strand::StreamResult accepted = server->AcceptStream();
  ASSERT_FALSE(accepted.err);
  tcpConn user_(user);
  user = -1;
  writeAll(user_, "request");
  ::shutdown(user_.Fd(), SHUT_WR);
  EXPECT_EQ(readExactly(*accepted.stream, 7), "request");
  // The stream ends right behind the request: the relay did not wait for a reply.
  EXPECT_TRUE(readsEof(*accepted.stream));
  relay.join();
  accepted.stream->Write(reinterpret_cast<const uint8_t*>("reply"), 5);
  EXPECT_TRUE(readsEof(user_));
}

// Both ends of a loopback TCP connection.
std::pair<int, int> tcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {s, c};
}

// The session dies in the middle of a relay: the local user sees a reset, not an end.
TEST_F(relayFixture, SessionDyingUnderTheRelayResetsTheLocalConnection) {
  auto [l, u] = tcpPair();
  local = std::make_shared<tcpConn>(l);
  ::close(user);
  user = u;
  startRelay();
  strand::StreamResult accepted = server->AcceptStream();
  ASSERT_FALSE(accepted.err);
  writeAll(*accepted.stream, "partial");
  char buf[16];
  ASSERT_EQ(::recv(user, buf, 7, MSG_WAITALL), 7);
  server->Close();
  relay.join();
  errno = 0;
  EXPECT_EQ(::recv(user, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

// How the local connection ends when the far end ends its stream, or the stream cannot be
// had: a clean end once the far end has said something, a reset when the connection was never
// served (the server refuses a stream it cannot serve by ending it at once), so that the
// local user cannot take the refusal for an empty answer.
TEST_F(relayFixture, ALocalConnectionThatWasNotServedIsReset) {
  enum class farEnd { answersThenEnds, endsAtOnce, sessionClosedBeforeTheOpen };
  struct {
    const char* name;
    farEnd how;
    std::string bytes;  // what the local user reads before the end
    bool reset;
  } cases[] = {
      {"answers then ends", farEnd::answersThenEnds, "bye", false},
      {"ends at once", farEnd::endsAtOnce, "", true},
      {"session closed before the open", farEnd::sessionClosedBeforeTheOpen, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [l, u] = tcpPair();
    if (c.how == farEnd::sessionClosedBeforeTheOpen) client->Close();
    std::thread r([s = client, l = l] { handleClient(s, std::make_shared<tcpConn>(l)); });
    if (c.how != farEnd::sessionClosedBeforeTheOpen) {
      strand::StreamResult accepted = server->AcceptStream();
      ASSERT_FALSE(accepted.err);
      if (c.how == farEnd::answersThenEnds) writeAll(*accepted.stream, c.bytes);
      accepted.stream->Close();
    }
    r.join();
    std::string got(16, '\0');
    ssize_t n = c.bytes.empty() ? 0 : ::recv(u, got.data(), c.bytes.size(), MSG_WAITALL);
    EXPECT_EQ(got.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.bytes);
    errno = 0;
    ssize_t end = ::recv(u, got.data(), got.size(), 0);
    if (c.reset) {
      EXPECT_EQ(end, -1);
      EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    } else {
      EXPECT_EQ(end, 0) << std::strerror(errno);
    }
    ::close(u);
  }
}

// A local reader that stops takes the session's whole receive budget; the session resets
// its stream, its relay must then end although its writer is blocked on the stalled socket,
// and another connection's transfer goes on.
TEST(Relay, StalledLocalReaderIsResetAndTheOtherConnectionCompletes) {
  strand::Config cfg = strand::StandardConfig();
  cfg.MaxReceiveBuffer = 256 * 1024;
  cfg.StalledStreamTimeout = std::chrono::milliseconds(100);
  // The session's connection holds little, as the transport's window does, so that the
  // path fills quickly.
  auto [a, b] = socketPair();
  for (int fd : {a, b}) {
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  auto client = strand::Client(std::make_shared<tcpConn>(a), cfg).session;
  auto server = strand::Server(std::make_shared<tcpConn>(b), cfg).session;
  ASSERT_TRUE(client && server);
  auto [stalledLocal, stalledUser] = tcpPair();
  auto [busyLocal, busyUser] = tcpPair();
  std::thread stalledRelay(
      [&, l = stalledLocal] { handleClient(client, std::make_shared<tcpConn>(l)); });
  strand::StreamResult stalled = server->AcceptStream();
  ASSERT_FALSE(stalled.err);
  // The stalled connection's far end writes until everything between is full (its writes
  // stop going through), and on until its stream is gone.
  std::atomic<int> written{0};
  std::thread flood([s = stalled.stream, &written] {
    std::vector<uint8_t> chunk(32 * 1024, 's');
    for (int i = 0; i < 4096; i++) {
      if (s->Write(chunk.data(), chunk.size()).err) return;
      written++;
    }
  });
  for (int last = -1, steady = 0; steady < 3;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    steady = written.load() == last ? steady + 1 : 0;
    last = written.load();
  }
  // Only now the second connection: its bytes queue behind the stalled stream's.
  std::thread busyRelay([&, l = busyLocal] { handleClient(client, std::make_shared<tcpConn>(l)); });
  strand::StreamResult busy = server->AcceptStream();
  ASSERT_FALSE(busy.err);
  const std::string payload = randomBytes(1 << 20, 7);
  std::thread sender([&, s = busy.stream] { writeAll(*s, payload); });

  std::string got(payload.size(), '\0');
  ASSERT_EQ(::recv(busyUser, got.data(), got.size(), MSG_WAITALL),
            static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(got == payload);
  // The stalled connection is reset, and its relay has ended.
  stalledRelay.join();
  std::vector<char> drain(1 << 16);
  ssize_t n;
  while ((n = ::recv(stalledUser, drain.data(), drain.size(), 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);

  sender.join();
  ::close(busyUser);
  busyRelay.join();
  server->Close();
  flood.join();
  client->Close();
  ::close(stalledUser);
}

TEST(TcpConn, AbortResetsThePeerAndWakesABlockedReader) {
  auto [a, b] = tcpPair();
  tcpConn c(a);
  base::IoResult r;
  std::thread reader([&] {
    uint8_t buf[16];
    r = c.Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.Abort());
  reader.join();
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.err.IsEof());
  char buf[4];
  errno = 0;
  EXPECT_EQ(::recv(b, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(c.Close().Text(), "broken pipe");
  ::close(b);
}

TEST(TcpConn, CloseWakesABlockedReaderAndIsIdempotent) {
  auto [a, b] = socketPair();
  tcpConn c(a);
  base::IoResult r;
  std::thread reader([&] {
    uint8_t buf[16];
    r = c.Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.Close());
  reader.join();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(c.Close().Text(), "broken pipe");
  ::close(b);
}

}  // namespace
}  // namespace tunnel
