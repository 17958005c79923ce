// The session pool: slot rotation with its 16-bit counter, lazy replacement of closed and
// expired sessions, retries, the scavenger's three outcomes, the accept loop's error policy,
// and createConn's failures. Sessions are real multiplexer sessions over local socket pairs.
#include "client/pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/log.h"
#include "kcp/crypt.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "tests/client/log_capture.h"
#include "tests/sanitized.h"
#include "tunnel/relay.h"

namespace client {
namespace {

using namespace std::chrono_literals;


// Makes client sessions over socket pairs and keeps their server peers.
struct sessionMaker {
  std::mutex mu;
  std::vector<std::shared_ptr<strand::Session>> servers;
  int calls = 0;
  int failFirst = 0;  // this many calls fail before the first success

  strand::SessionResult operator()() {
    std::lock_guard<std::mutex> lk(mu);
    if (calls++ < failFirst) return {nullptr, base::Error::Make("createConn(): dial failed")};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
      return {nullptr, base::Error::Make("socketpair")};
    servers.push_back(strand::Server(std::make_shared<tunnel::tcpConn>(fds[1])).session);
    return strand::Client(std::make_shared<tunnel::tcpConn>(fds[0]));
  }
  sessionFactory Factory() {
    return [this] { return (*this)(); };
  }
  ~sessionMaker() {
    for (auto& s : servers) s->Close();
  }
};

TEST(SessionPool, SlotCountIsConnModulo65536) {
  scavengeQueue q;
  sessionMaker m;
  struct {
    int64_t conn;
    size_t slots;
  } cases[] = {{1, 1}, {3, 3}, {65537, 1}, {-1, 65535}, {65535, 65535}};
  for (auto c : cases) {
    EXPECT_EQ(sessionPool(c.conn, 0ms, m.Factory(), q).Size(), c.slots) << c.conn;
  }
  EXPECT_EQ(m.calls, 0);  // nothing is dialled before Fill
}

TEST(SessionPool, ConnectionsTakeSlotsInTurnWithA16BitCounter) {
  scavengeQueue q;
  sessionMaker m;
  sessionPool pool(3, 0ms, m.Factory(), q);
  pool.Fill();
  ASSERT_EQ(m.calls, 3);
  std::vector<std::shared_ptr<strand::Session>> got;
  for (int i = 0; i < 4; i++) got.push_back(pool.Next());
  EXPECT_NE(got[0], got[1]);
  EXPECT_NE(got[1], got[2]);
  EXPECT_NE(got[0], got[2]);
  EXPECT_EQ(got[3], got[0]);
  // The counter wraps at 65536 (not a multiple of 3): after the wrap slot 0 comes next
  // although the previous connection also went to slot 0.
  while (pool.NextSlot() != 0) pool.Next();
  EXPECT_EQ(pool.Next(), got[0]);
  EXPECT_EQ(m.calls, 3);  // nothing was replaced
}

TEST(SessionPool, ClosedSessionIsReplacedAndQueuedNotClosed) {
  scavengeQueue q;
  sessionMaker m;
  sessionPool pool(2, 0ms, m.Factory(), q);
  pool.Fill();
  std::shared_ptr<strand::Session> first = pool.Next();
  std::shared_ptr<strand::Session> second = pool.Next();
  m.servers[0]->Close();  // the peer goes away: the client session closes by itself
  for (int i = 0; i < 200 && !first->IsClosed(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(first->IsClosed());
  std::shared_ptr<strand::Session> replaced = pool.Next();
  EXPECT_NE(replaced, first);
  EXPECT_FALSE(replaced->IsClosed());
  EXPECT_EQ(q.TakeUntil(base::Clock::now(), nullptr), first);
  EXPECT_EQ(pool.Next(), second);  // the other slot is untouched
  EXPECT_EQ(m.calls, 3);
}

TEST(SessionPool, ExpiryIsLazyAndOnlyWithPositiveAutoExpire) {
  for (auto autoExpire : {0ms, -5ms, 30ms}) {
    scavengeQueue q;
    sessionMaker m;
    sessionPool pool(1, autoExpire, m.Factory(), q);
    pool.Fill();
    std::shared_ptr<strand::Session> old = pool.Next();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m.calls, 1);  // no timer replaces anything
    std::shared_ptr<strand::Session> now = pool.Next();
    if (autoExpire > 0ms) {
      EXPECT_NE(now, old);
      EXPECT_EQ(m.calls, 2);
      EXPECT_EQ(q.TakeUntil(base::Clock::now(), nullptr), old);
      EXPECT_FALSE(old->IsClosed());  // the scavenger closes it, not the pool
      EXPECT_EQ(pool.Next(), now);    // a fresh ttl
    } else {
      EXPECT_EQ(now, old) << autoExpire.count();
    }
  }
}

// An expired session whose replacement cannot be made serves on instead of holding up the
// connection (and every one behind it); the replacement is tried again a retry delay later.
TEST(SessionPool, AnExpiredSessionServesOnWhileItCannotBeReplaced) {
  logCapture logs;
  scavengeQueue q;
  sessionMaker m;
  sessionPool pool(1, 20ms, m.Factory(), q, 50ms);
  pool.Fill();
  std::shared_ptr<strand::Session> old = pool.Next();
  std::this_thread::sleep_for(30ms);
  m.failFirst = m.calls + 1;  // the next creation fails
  EXPECT_EQ(pool.Next(), old);
  EXPECT_EQ(m.calls, 2);
  EXPECT_EQ(logs.Count("re-connecting: createConn(): dial failed"), 1u);
  EXPECT_EQ(pool.Next(), old) << "tried again before the retry delay";
  EXPECT_EQ(m.calls, 2);
  EXPECT_FALSE(q.TakeUntil(base::Clock::now(), nullptr));
  std::this_thread::sleep_for(60ms);
  std::shared_ptr<strand::Session> fresh = pool.Next();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(m.calls, 3);
  EXPECT_EQ(q.TakeUntil(base::Clock::now(), nullptr), old);
}

TEST(SessionPool, RetryLogsEachFailureAndWaits) {
  logCapture logs;
  sessionMaker m;
  m.failFirst = 3;
  auto start = base::Clock::now();
  std::shared_ptr<strand::Session> s = retryCreateConn(m.Factory(), 10ms);
  EXPECT_TRUE(s);
  EXPECT_GE(base::Clock::now() - start, 30ms);
  EXPECT_EQ(m.calls, 4);
  EXPECT_EQ(logs.Count("re-connecting: createConn(): dial failed"), 3u);
}

TEST(ScavengeQueue, HoldsOneHundredTwentyEightThenWaits) {
  scavengeQueue q;
  sessionMaker m;
  std::shared_ptr<strand::Session> s = m().session;
  for (size_t i = 0; i < scavengeQueue::CAPACITY; i++) q.Put(s);
  std::atomic<bool> put{false};
  std::thread extra([&] {
    q.Put(s);
    put = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(put);
  EXPECT_EQ(q.TakeUntil(base::Clock::now(), nullptr), s);
  extra.join();
  EXPECT_TRUE(put);
  s->Close();
}

// A replaced session with `streams` open streams, handed to a scavenger with `ttl`.
struct scavengeCase {
  const char* name;
  int streams;
  std::chrono::milliseconds ttl;
  const char* line;  // the line that closes it; null: never closed
};

TEST(Scavenger, ClosesIdleSessionsAndThoseOverTheirGraceTime) {
  const scavengeCase cases[] = {
      {"idle", 0, -1ms, "session normally closed"},
      {"busy, no ttl", 1, -1ms, nullptr},
      {"busy, ttl 0", 1, 0ms, "session reached scavenge ttl"},
      {"busy, ttl 60ms", 2, 60ms, "session reached scavenge ttl"},
  };
  for (const scavengeCase& c : cases) {
    logCapture logs;
    sessionMaker m;
    scavengeQueue q;
    base::DieEvent stop;
    std::shared_ptr<strand::Session> s = m().session;
    std::vector<std::shared_ptr<strand::Stream>> streams;
    for (int i = 0; i < c.streams; i++) streams.push_back(s->OpenStream().stream);
    std::thread t(scavenger, std::ref(q), c.ttl, 20ms, &stop);
    auto queued = base::Clock::now();
    q.Put(s);
    for (int i = 0; i < 60 && !s->IsClosed(); i++) std::this_thread::sleep_for(5ms);
    auto closedAfter = base::Clock::now() - queued;
    stop.Fire();
    t.join();
    std::vector<std::string> lines = logs.Lines();
    ASSERT_GE(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], "session marked as expired") << c.name;
    if (c.line) {
      EXPECT_TRUE(s->IsClosed()) << c.name;
      EXPECT_EQ(lines, (std::vector<std::string>{"session marked as expired", c.line})) << c.name;
      EXPECT_GE(closedAfter, c.ttl) << c.name;
    } else {
      EXPECT_FALSE(s->IsClosed()) << c.name;
      EXPECT_EQ(lines.size(), 1u) << c.name;
      s->Close();
    }
  }
}

TEST(Scavenger, SessionWhoseStreamsEndIsClosedAtTheNextTick) {
  logCapture logs;
  sessionMaker m;
  scavengeQueue q;
  base::DieEvent stop;
  std::shared_ptr<strand::Session> s = m().session;
  std::shared_ptr<strand::Stream> st = s->OpenStream().stream;
  std::thread t(scavenger, std::ref(q), -1ms, 20ms, &stop);
  q.Put(s);
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(s->IsClosed());
  st->Close();
  for (int i = 0; i < 40 && !s->IsClosed(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s->IsClosed());
  stop.Fire();
  t.join();
  EXPECT_EQ(logs.Count("session normally closed"), 1u);
}

// A session that closed by itself says why when its trouble source can tell; one that the
// scavenger closes itself (idle), or whose source tells nothing, closed normally.
TEST(Scavenger, ASessionThatFailedSaysWhy) {
  const struct {
    const char* name;
    bool failed;
    std::string trouble;
    const char* line;
  } cases[] = {
      {"failed, trouble known", true, "no answer from h:1 in 10 s",
       "session closed: no answer from h:1 in 10 s"},
      {"failed, nothing known", true, "", "session normally closed"},
      {"idle, trouble known", false, "no answer from h:1 in 10 s", "session normally closed"},
  };
  for (const auto& c : cases) {
    logCapture logs;
    sessionMaker m;
    scavengeQueue q;
    base::DieEvent stop;
    std::shared_ptr<strand::Session> s = m().session;
    if (c.failed) {
      m.servers[0]->Close();
      for (int i = 0; i < 200 && !s->IsClosed(); i++) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(s->IsClosed()) << c.name;
    }
    std::thread t(scavenger, std::ref(q), -1ms, 20ms, &stop);
    const std::string trouble = c.trouble;
    q.Put(s, [trouble] { return trouble; });
    for (int i = 0; i < 100 && logs.Lines().size() < 2; i++) std::this_thread::sleep_for(5ms);
    stop.Fire();
    t.join();
    EXPECT_TRUE(s->IsClosed()) << c.name;
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"session marked as expired", c.line}))
        << c.name;
  }
}

// The waits a thread of this process has made so far (blocking waits only, not preemption).
long voluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// An idle client holds no replaced session most of its life: the scavenger then waits for the
// next one without ticking, and still ticks for one it holds.
TEST(Scavenger, TicksOnlyWhileItHoldsASession) {
  sessionMaker m;
  scavengeQueue q;
  base::DieEvent stop;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    scavenger(q, -1ms, 5ms, &stop);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  const long before = voluntarySwitches(tid);
  std::this_thread::sleep_for(100ms);
  const long idle = voluntarySwitches(tid) - before;
  EXPECT_GE(before, 0);
  EXPECT_LE(idle, 2) << "wake-ups in 100 ms with nothing held, ticking every 5 ms";

  std::shared_ptr<strand::Session> s = m().session;
  std::shared_ptr<strand::Stream> st = s->OpenStream().stream;
  q.Put(s);
  const long held = voluntarySwitches(tid);
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(voluntarySwitches(tid) - held, 10) << "a held session is checked every tick";
  st->Close();
  for (int i = 0; i < 40 && !s->IsClosed(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s->IsClosed());
  stop.Fire();
  t.join();
}

TEST(AcceptLoop, ErrorPolicy) {
  struct {
    int e;
    acceptAction want;
  } cases[] = {{EINTR, acceptAction::retry},   {ECONNABORTED, acceptAction::retry},
               {EMFILE, acceptAction::pause},  {ENFILE, acceptAction::pause},
               {ENOBUFS, acceptAction::pause}, {ENOMEM, acceptAction::pause},
               {EBADF, acceptAction::fatal},   {EINVAL, acceptAction::fatal},
               {ENOTSOCK, acceptAction::fatal}};
  for (auto c : cases) EXPECT_EQ(classifyAcceptError(c.e), c.want) << c.e;
}

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(AcceptLoop, SpreadsConnectionsOverTheSlotsAndRelaysThem) {
  sessionMaker m;
  scavengeQueue q;
  sessionPool pool(2, 0ms, m.Factory(), q);
  pool.Fill();
  int port = 0;
  int lfd = listenLoopback(&port);
  base::DieEvent stop;
  std::thread loop([&] { acceptLoop(lfd, pool, 100ms, &stop); });

  // Connections 0, 1, 2 land on the server peers of slots 0, 1, 0.
  int expectPeer[] = {0, 1, 0};
  for (int i = 0; i < 3; i++) {
    int c = dialLoopback(port);
    strand::StreamResult st = m.servers[expectPeer[i]]->AcceptStream();
    ASSERT_FALSE(st.err) << i;
    std::string msg = "hello " + std::to_string(i);
    ASSERT_EQ(::write(c, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    uint8_t buf[32];
    base::IoResult r = st.stream->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), msg);
    ::close(c);
  }

  stop.Fire();
  ::shutdown(lfd, SHUT_RDWR);  // wakes the blocked accept
  loop.join();
  ::close(lfd);
}

using testenv::SANITIZED;

TEST(AcceptLoop, DescriptorShortageBacksOffAndLogsSparingly) {
  // The sanitizer runtimes need descriptors of their own and misreport without them.
  if (SANITIZED) GTEST_SKIP() << "needs a build without sanitizers";
  sessionMaker m;
  scavengeQueue q;
  sessionPool pool(1, 0ms, m.Factory(), q);
  pool.Fill();
  int port = 0;
  int lfd = listenLoopback(&port);
  int c = dialLoopback(port);  // waits in the backlog while no descriptor is left
  logCapture logs;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);  // the next descriptor is one too many
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  base::DieEvent stop;
  std::thread loop([&] { acceptLoop(lfd, pool, 10ms, &stop); });
  std::this_thread::sleep_for(1300ms);  // past one log interval (100 pauses)
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  strand::StreamResult st = m.servers[0]->AcceptStream();  // the connection goes through
  EXPECT_FALSE(st.err);

  std::vector<std::string> accepts;
  for (const auto& l : logs.Lines()) {
    if (l.rfind("accept:", 0) == 0) accepts.push_back(l);
  }
  // The first failure, then one line for the rest of the interval; the pauses grew, so there
  // were far fewer tries than 1.3 s of 10 ms pauses. Then the end of it.
  ASSERT_EQ(accepts.size(), 3u) << ::testing::PrintToString(accepts);
  EXPECT_EQ(accepts[0], "accept: Too many open files");
  int times = std::atoi(accepts[1].c_str() + accepts[1].find('(') + 1);
  EXPECT_GE(times, 2) << accepts[1];
  EXPECT_LE(times, 15) << accepts[1];
  EXPECT_EQ(accepts[2].rfind("accept: connections accepted again", 0), 0u) << accepts[2];

  ::close(c);
  stop.Fire();
  ::shutdown(lfd, SHUT_RDWR);
  loop.join();
  ::close(lfd);
}

// Out of descriptors once it is serving, the loop resets each new connection at once instead
// of leaving it connected in the backlog, says so sparingly, and serves again once
// descriptors are back.
TEST(AcceptLoop, OutOfDescriptorsNewConnectionsAreResetNotLeftHanging) {
  if (SANITIZED) GTEST_SKIP() << "needs a build without sanitizers";
  sessionMaker m;
  scavengeQueue q;
  sessionPool pool(1, 0ms, m.Factory(), q);
  pool.Fill();
  int port = 0;
  int lfd = listenLoopback(&port);
  base::DieEvent stop;
  std::thread loop([&] { acceptLoop(lfd, pool, 10ms, &stop); });
  struct stopLoop {
    base::DieEvent& stop;
    std::thread& loop;
    int lfd;
    ~stopLoop() {
      stop.Fire();
      ::shutdown(lfd, SHUT_RDWR);
      loop.join();
      ::close(lfd);
    }
  } stopper{stop, loop, lfd};
  // The loop holds its reserve: a second descriptor of the listening socket.
  auto target = [](int fd) {
    char buf[64] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::readlink(path.c_str(), buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string();
  };
  const std::string listener = target(lfd);
  auto copies = [&] {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) n += ::fcntl(fd, F_GETFD) >= 0 && target(fd) == listener;
    return n;
  };
  for (int i = 0; i < 200 && copies() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(copies(), 2);
  // The sockets this test dials are made while descriptors are left.
  constexpr int REFUSED = 3;
  int users[REFUSED];
  for (int& u : users) u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A waiting accept has its descriptor already: the first connection gets that one.
  std::this_thread::sleep_for(100ms);
  logCapture logs;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  m.servers[0]->SetDeadline(base::Clock::now() + 2s);
  EXPECT_FALSE(m.servers[0]->AcceptStream().err) << "the first connection was not served";
  m.servers[0]->SetDeadline(base::kNoDeadline);
  for (int u : users) {
    timeval tv{2, 0};  // a connection left hanging shows as a time-out
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char b;
    errno = 0;
    EXPECT_EQ(::recv(u, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int u : users) ::close(u);
  ::close(first);
  int c = dialLoopback(port);
  EXPECT_FALSE(m.servers[0]->AcceptStream().err);

  std::vector<std::string> accepts;
  for (const auto& l : logs.Lines()) {
    if (l.rfind("accept:", 0) == 0) accepts.push_back(l);
  }
  // Three refusals within one log interval: the first line, then the end with the rest.
  ASSERT_EQ(accepts.size(), 2u) << ::testing::PrintToString(accepts);
  EXPECT_EQ(accepts[0], "accept: Too many open files: new connections refused");
  EXPECT_EQ(accepts[1], "accept: connections accepted again (2 more before)");
  ::close(c);
}

TEST(CreateConn, FailuresAreWrappedAndLeakNoSession) {
  std::shared_ptr<kcp::BlockCrypt> block = kcp::NewNoneBlockCrypt().crypt;
  Config config;
  config.RemoteAddr = "127.0.0.1:9";
  config.MTU = 1350;
  config.SndWnd = 128;
  config.RcvWnd = 512;
  config.SockBuf = 4194304;
  strand::Config bad = strand::StandardConfig();
  bad.KeepAliveInterval = std::chrono::seconds(31);  // longer than the 30 s time-out

  uint64_t before = kcp::SharedSnmp.CurrEstab.load();
  strand::SessionResult r = createConn(config, block, bad);
  EXPECT_FALSE(r.session);
  EXPECT_EQ(r.err.Text().rfind("createConn(): ", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "createConn(): " + strand::VerifyConfig(bad).Text());
  EXPECT_EQ(kcp::SharedSnmp.CurrEstab.load(), before);  // the UDP session was closed again

  config.RemoteAddr = "no-such-host.invalid:29900";
  r = createConn(config, block, strand::StandardConfig());
  EXPECT_FALSE(r.session);
  EXPECT_EQ(r.err.Text().rfind("createConn(): ", 0), 0u) << r.err.Text();

  // A good configuration gives a session and the "connection:" line.
  logCapture logs;
  config.RemoteAddr = "127.0.0.1:9";
  r = createConn(config, block, strand::StandardConfig());
  ASSERT_TRUE(r.session) << r.err.Text();
  std::vector<std::string> lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("connection: 127.0.0.1:", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" -> 127.0.0.1:9"), std::string::npos) << lines.back();
  r.session->Close();
}

// A short request with nothing queued before it leaves at once, not at the next flush of a
// long interval. The peer never answers, so the opening frame stays in flight; the request is
// told from its retransmissions by its sequence number.
TEST(CreateConn, LoneShortWriteLeavesBeforeTheNextFlush) {
  int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Whether a data segment with sequence number `sn` arrives within `wait`; with no cipher
  // and no FEC a datagram is a 20-byte header and then whole segments.
  auto segmentArrives = [peer](uint32_t sn, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    uint8_t buf[2048];
    pollfd p{peer, POLLIN, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      for (ssize_t off = 20; off + 24 <= n;) {
        uint32_t segSn = base::GetU32(buf + off + 12);
        if (buf[off + 4] == kcp::CMD_PUSH && segSn == sn) return true;
        off += 24 + base::GetU32(buf + off + 20);
      }
    }
  };

  Config config;
  config.RemoteAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  config.MTU = 1350;
  config.SndWnd = 128;
  config.RcvWnd = 512;
  config.SockBuf = 4194304;
  config.NoComp = true;
  config.DataShard = config.ParityShard = 0;
  config.Interval = 500;
  config.NoCongestion = 1;
  strand::SessionResult r =
      createConn(config, kcp::NewNoneBlockCrypt().crypt, strand::StandardConfig());
  ASSERT_TRUE(r.session) << r.err.Text();
  auto opened = r.session->OpenStream();
  ASSERT_TRUE(opened.stream) << opened.err.Text();
  ASSERT_TRUE(segmentArrives(0, 1000ms)) << "the opening frame never left";
  std::this_thread::sleep_for(100ms);  // clear of the flush that sent it

  const uint8_t request[20] = {};
  ASSERT_EQ(opened.stream->Write(request, sizeof request).n, sizeof request);
  EXPECT_TRUE(segmentArrives(1, 200ms)) << "the request waited for the next flush";
  r.session->Close();
  ::close(peer);
}

}  // namespace
}  // namespace client
