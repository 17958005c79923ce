// The client's session pool seen from outside: connections spread over the sessions in
// order, expiry and scavenging with their log lines, retries while the server cannot be
// reached or the multiplexer refuses its configuration, and accept under descriptor shortage.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/harness.h"
#include "tests/sanitized.h"

namespace e2e {
namespace {

// The text between `from` and the next blank (or the end) in line.
std::string field(const std::string& line, const std::string& from) {
  auto at = line.find(from);
  if (at == std::string::npos) return "";
  at += from.size();
  return line.substr(at, line.find(' ', at) - at);
}

TEST(Pool, ThreeSessionsTakeConnectionsInTurn) {
  target t;
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {"-conn", "3"}, nullptr, &why)) << why;
  // The slots are dialled in order; each "connection:" line names the session's local address.
  std::vector<std::string> slotAddr;
  for (size_t i = 1; i <= 3; i++)
    slotAddr.push_back(field(tun.client->WaitFor("connection: ", 10s, i), "connection: "));
  ASSERT_EQ(slotAddr.size(), 3u);
  for (int i = 0; i < 4; i++) {
    exchangeResult r = exchange(tun.localPort, 1000, 1000, static_cast<uint64_t>(i));
    ASSERT_TRUE(r.ok) << r.why;
    std::string line = tun.server->WaitFor("stream opened:", 5s, static_cast<size_t>(i) + 1);
    EXPECT_EQ(field(line, "in: "), slotAddr[static_cast<size_t>(i) % 3])
        << "connection " << i << "\n"
        << tun.Logs();
  }
  EXPECT_NE(slotAddr[0], slotAddr[1]);
  EXPECT_NE(slotAddr[1], slotAddr[2]);
}

// A connection held open through the tunnel: the target reads for ever.
int holdOpen(int localPort) {
  int fd = dialLocal(localPort);
  uint8_t req[24] = {};
  putU64(req, uint64_t{1} << 40);
  sendAll(fd, req, sizeof req);
  sendAll(fd, req, sizeof req);
  return fd;
}

TEST(Pool, ExpiredSessionsAreReplacedAndScavenged) {
  target t;
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {"-autoexpire", "1", "-scavengettl", "2"}, nullptr, &why))
      << why;
  ASSERT_FALSE(tun.client->WaitFor("connection: ").empty());

  // A long-lived connection on the first session, then a connection after its expiry.
  int held = holdOpen(tun.localPort);
  ASSERT_FALSE(tun.server->WaitFor("stream opened:").empty());
  std::this_thread::sleep_for(1300ms);
  exchangeResult r = exchange(tun.localPort, 5000, 5000, 1);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_FALSE(tun.client->WaitFor("session marked as expired", 2s).empty()) << tun.Logs();
  EXPECT_EQ(tun.client->Count("connection: "), 2u);

  // The replaced session still carries the long-lived stream until its grace time is up.
  EXPECT_FALSE(tun.client->WaitFor("session reached scavenge ttl", 4s).empty()) << tun.Logs();
  EXPECT_TRUE(endsWithin(held, 3s));
  ::close(held);

  // The second session expires with no stream left: closed at the next tick.
  std::this_thread::sleep_for(1300ms);
  r = exchange(tun.localPort, 5000, 5000, 2);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_FALSE(tun.client->WaitFor("session marked as expired", 2s, 2).empty()) << tun.Logs();
  EXPECT_FALSE(tun.client->WaitFor("session normally closed", 3s).empty()) << tun.Logs();
  EXPECT_EQ(tun.client->Count("session reached scavenge ttl"), 1u);
}

// Counts "re-connecting:" lines over `span`; the connection made meanwhile gets no byte
// and is not closed.
void expectRetriesWhileWaiting(tunnel& tun, const std::string& cause) {
  int fd = dialLocal(tun.localPort);
  ASSERT_GE(fd, 0);  // accepted by the kernel's backlog
  size_t before = tun.client->Count("re-connecting:");
  std::this_thread::sleep_for(3500ms);
  size_t lines = tun.client->Count("re-connecting:") - before;
  EXPECT_GE(lines, 3u) << tun.Logs();
  EXPECT_LE(lines, 5u) << tun.Logs();
  EXPECT_NE(tun.client->WaitFor("re-connecting: createConn(): ").find(cause), std::string::npos)
      << tun.Logs();
  setTimeouts(fd, 1s);
  uint8_t b;
  ssize_t n = ::recv(fd, &b, 1, 0);
  EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << n;
  ::close(fd);
  EXPECT_EQ(tun.client->Count("stream opened"), 0u);
}

TEST(Pool, UnresolvableServerIsRetriedOncePerSecond) {
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.StartClient(
      {"-localaddr", "127.0.0.1:0", "-remoteaddr", "no-such-host.invalid:29900"}, &why))
      << why;
  expectRetriesWhileWaiting(tun, "no-such-host.invalid");
}

TEST(Pool, SilentServerLeavesConnectionsWaiting) {
  // A UDP socket that never answers.
  int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.StartClient({"-localaddr", "127.0.0.1:0", "-remoteaddr",
                               "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                              &why))
      << why;
  int fd = dialLocal(tun.localPort);
  uint8_t req[24] = {};
  sendAll(fd, req, sizeof req);
  setTimeouts(fd, 2s);
  uint8_t b;
  ssize_t n = ::recv(fd, &b, 1, 0);
  EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << n;
  // The datagrams did leave for the server.
  uint8_t dgram[1500];
  EXPECT_GT(::recv(quiet, dgram, sizeof dgram, MSG_DONTWAIT), 0);
  ::close(fd);
  ::close(quiet);
}

using testenv::SANITIZED;

// How a fresh local connection fares: answered with a reset, or still open after `wait` (the
// client took it and relays it, or it hangs in the backlog: no difference from here).
enum class fate { reset, open, other };
fate fateOf(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return fate::open;
  char b;
  errno = 0;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET ? fate::reset : fate::other;
}

TEST(AcceptLoop, OutOfDescriptorsNewConnectionsAreRefusedNotLeftHanging) {
  // The sanitizer runtimes open descriptors of their own (a pipe to probe memory in the
  // type checks) and misreport once none is left.
  if (SANITIZED) GTEST_SKIP() << "needs a build without sanitizers";
  // This process holds a hundred connections of its own: lift its soft limit, which some
  // machines set low, so that the shortage is the client's alone.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  nofile.rlim_cur = nofile.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  target t;
  tunnel tun;
  tun.clientNofile = 48;
  std::string why;
  ASSERT_TRUE(tun.Start(t.Addr(), {}, {}, nullptr, &why)) << why;
  ASSERT_FALSE(tun.client->WaitFor("connection: ").empty());
  // Idle connections, each holding one of the client's descriptors, until new ones are
  // refused: each of those is reset at once, none is left connected with nobody behind it.
  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < 100 && refused < 3; i++) {
    int fd = dialLocal(tun.localPort);
    if (fd < 0) {
      // Some network stacks refuse the handshake itself while nothing takes connections off
      // the backlog: refused at once too, which is what is asked. Anything else is a fault.
      const int e = errno;
      ASSERT_TRUE(e == ECONNREFUSED || e == ECONNRESET)
          << "connection " << i << ": " << std::strerror(e) << "\n" << tun.Logs();
      refused++;
      continue;
    }
    fate f = fateOf(fd, 100ms);
    ASSERT_NE(f, fate::other) << "connection " << i;
    if (f == fate::reset) {
      refused++;
      ::close(fd);
    } else {
      ASSERT_EQ(refused, 0) << "a connection hangs after the first was refused";
      held.push_back(fd);
    }
  }
  EXPECT_EQ(refused, 3) << "no connection was refused; " << held.size() << " open";
  EXPECT_GT(held.size(), 10u);
  // The line may reach the log a moment after the reset reached us.
  EXPECT_FALSE(
      tun.client->WaitFor("accept: Too many open files: new connections refused", 2s).empty())
      << tun.Logs();
  // Serving again once descriptors are back.
  for (int fd : held) ::close(fd);
  exchangeResult r;
  for (int i = 0; i < 50 && !(r = exchange(tun.localPort, 1000, 1000, 9, 10s)).ok; i++) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(r.ok) << r.why << "\n" << tun.Logs();
  EXPECT_FALSE(tun.client->WaitFor("accept: connections accepted again", 2s).empty())
      << tun.Logs();
  EXPECT_EQ(::kill(tun.client->Pid(), 0), 0);
}

}  // namespace
}  // namespace e2e
