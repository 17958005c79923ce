// Socket protection against a fake host listening on "protect_path" in a temporary working
// directory: whatever the host does, every outgoing UDP socket is still connected and carries
// datagrams, and each failure leaves its log line.
#include "client/protect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "kcp/crypt.h"
#include "kcp/listener.h"
#include "kcp/sess.h"
#include "kcp/sess_conn.h"
#include "tests/client/helpers/child.h"

namespace {

// Runs socket protection at three depths: a bare UDP dial, a KCP session, and the real client and
// server programs. In each, a FakeHost thread accepts the hand-over on a Unix socket, records what
// it received and then behaves as its HostAnswer says, while an echo peer shows that data still
// flows. The Protect fixture must enter its temporary directory before a FakeHost binds, because
// the socket path is looked up there. It also gathers the log lines that the tests compare. Hook,
// log sink and working directory are process-wide, so they are put back after each test.
enum class HostAnswer { Reply, CloseWithoutReply, NeverReply };

// A host that accepts hand-overs on protect_path, checks what it got, then answers as told.
class FakeHost {
 public:
  // Binds and listens before the thread starts, so a client that dials right after construction is
  // queued by the kernel even if accept4 has not run yet.
  explicit FakeHost(HostAnswer answer) : answer_(answer) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, client::PROTECT_PATH);
    ::unlink(client::PROTECT_PATH);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0) {
      // A fatal assertion cannot be used in a constructor. The thread still starts after this
      // failure, but accept4 fails on a socket that is not listening, so serve() returns and the
      // destructor can join.
      ADD_FAILURE() << "fake host: " << std::strerror(errno);
    }
    task_ = std::thread([this] { serve(); });
  }
  ~FakeHost() {
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown wakes a blocked accept4. Joining before the close keeps the thread from using a
    // descriptor number that has been given out again. With NeverReply the join also waits until
    // the client has closed its end.
    task_.join();
    ::close(listen_);
    ::unlink(client::PROTECT_PATH);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  int connections() const { return connections_.load(); }
  // Whether every hand-over so far was one "!" byte with one UDP socket of this process.
  bool allGood() const { return bad_.load() == 0; }
  // The inode of the last descriptor received.
  ino_t lastInode() const { return lastInode_.load(); }

 private:
  // Serves one connection at a time. The check comes before the answer, so a client that has seen
  // the reply or the close can rely on the counters and the inode being up to date.
  void serve() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections_++;
      check(c);
      if (answer_ == HostAnswer::Reply) {
        [[maybe_unused]] ssize_t n = ::write(c, "k", 1);
      } else if (answer_ == HostAnswer::NeverReply) {
        char b;
        while (::read(c, &b, 1) > 0) {
        }  // until the client gives up and closes
      }
      ::close(c);
    }
  }
  void check(int c) {
    char data = 0;
    iovec iov{&data, 1};
    // Aligned because CMSG_FIRSTHDR reads the start of this buffer as a cmsghdr; a plain char
    // array promises no such alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The flag sets close-on-exec as the descriptor arrives, so a program started meanwhile by
    // this process does not inherit it.
    ssize_t n = ::recvmsg(c, &msg, MSG_CMSG_CLOEXEC);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    // End of stream (0) and an error (-1) both fail the n != 1 test. A rejected hand-over leaves
    // lastInode_ as it was.
    if (n != 1 || data != '!' || !cm || cm->cmsg_type != SCM_RIGHTS) {
      bad_++;
      return;
    }
    int fd;
    // Copied with memcpy because CMSG_DATA need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) bad_++;
    // The descriptor arrives under a new number but refers to the same socket, so the inode is
    // what identifies it: descriptor 7 may arrive as 9 with an equal st_ino.
    struct stat st;
    if (::fstat(fd, &st) == 0) lastInode_ = st.st_ino;
    ::close(fd);
  }

  HostAnswer answer_;
  int listen_ = -1;
  std::thread task_;
  // Atomic because the host thread writes these results while the test thread reads them.
  std::atomic<int> connections_{0};
  std::atomic<int> bad_{0};
  std::atomic<ino_t> lastInode_{0};
};

// A UDP server that sends every datagram back.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind asked for port 0, so the kernel chose one; getsockname is how the real number is
    // learnt.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = std::thread([this] {
      char buf[1500];
      for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // After the destructor's shutdown, recvfrom returns 0 and the thread ends. An empty
        // datagram also reads as 0 and would stop the echo.
        if (n <= 0) return;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.join();
    ::close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread task_;
};

class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/orvane-protect-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    base::log::SetFlags(0);
    // Lines may come from any thread that logs, hence the lock. The last character dropped is the
    // line feed.
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line.substr(0, line.size() - 1));
    });
  }
  // The order matters: the hook goes first so that later dials are unprotected, the sink is reset
  // before the members it captured die, and the directory is left before it is removed.
  void TearDown() override {
    kcp::SetSocketHook(nullptr);
    base::log::ResetSink();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads still
  // log.
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  // Dials the echo server through the socket layer (and its hook) and checks one round trip.
  void dialAndEcho(const UdpEcho& echo, int* fdOut, ino_t* inodeOut) {
    kcp::udpAddr addr;
    ASSERT_FALSE(kcp::resolveUDPAddr(echo.addr(), &addr));
    std::unique_ptr<kcp::connectedUDPConn> conn;
    ASSERT_FALSE(kcp::connectedUDPConn::Dial(addr, &conn));
    // Two seconds at most for the echo, so a lost datagram fails the test instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(conn->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The array holds 5 bytes with its terminator, and all 5 are sent, so the echoed buffer can be
    // compared as a C string.
    const uint8_t ping[] = "ping";
    ASSERT_EQ(conn->WriteTo(ping, sizeof ping, addr), static_cast<ssize_t>(sizeof ping));
    uint8_t buf[16] = {};
    ASSERT_EQ(conn->Read(buf, sizeof buf), static_cast<ssize_t>(sizeof ping));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "ping");
    *fdOut = conn->Fd();
    // conn is destroyed on return, so the number and inode handed out serve only for comparison.
    struct stat st;
    ::fstat(conn->Fd(), &st);
    *inodeOut = st.st_ino;
  }

  std::filesystem::path old_, dir_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(Protect, EverySocketIsStillConnectedWhateverTheHostDoes) {
  struct Case {
    const char* name;
    bool hostListening;
    HostAnswer answer;
    // The one log line expected, or none; followed by the descriptor's number when appendFd.
    std::string wantLog;
    bool appendFd = false;
  };
  const Case cases[] = {
      {"host replies", true, HostAnswer::Reply, ""},
      {"host closes without a reply", true, HostAnswer::CloseWithoutReply,
       "Failed to protect fd:  ", true},
      {"host never replies", true, HostAnswer::NeverReply, "read protect_path: i/o timeout"},
      {"no host", false, HostAnswer::Reply,
       "connect protect_path: " + base::Error::FromErrno("", ENOENT).Text()},
  };
  UdpEcho echo;
  client::installSocketProtection(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      logs_.clear();
    }
    // Lives for one case only: its destructor unlinks the path, which is why the "no host" case
    // gets ENOENT.
    std::unique_ptr<FakeHost> host;
    if (c.hostListening) host = std::make_unique<FakeHost>(c.answer);
    int fd = -1;
    ino_t inode = 0;
    const auto start = std::chrono::steady_clock::now();
    dialAndEcho(echo, &fd, &inode);
    const auto took = std::chrono::steady_clock::now() - start;
    if (host) {
      EXPECT_EQ(host->connections(), 1);
      EXPECT_TRUE(host->allGood());
      EXPECT_EQ(host->lastInode(), inode) << "the host got another socket";
    }
    std::vector<std::string> want;
    if (!c.wantLog.empty()) {
      // With descriptor 9 the expected line is "Failed to protect fd:  9".
      want.push_back(c.appendFd ? c.wantLog + std::to_string(fd) : c.wantLog);
    }
    // Compares whole lists, so an unexpected extra line fails the case too.
    EXPECT_EQ(logs(), want);
    if (c.answer == HostAnswer::NeverReply && c.hostListening) {
      // The hook runs inside the dial, so its wait shows up in the measured time; 900 ms leaves
      // slack below the full second.
      EXPECT_GE(took, std::chrono::milliseconds(900)) << "the read should wait its second";
      EXPECT_LT(took, std::chrono::seconds(3));
    }
  }
}

// One message each way over a KCP session dialled through the hook.
void sessionRoundTrip() {
  const uint8_t key[32] = {7};
  auto block = kcp::NewAESBlockCrypt(key).crypt;
  auto l = kcp::ListenWithOptions("127.0.0.1:0", block, 10, 3);
  ASSERT_FALSE(l.err) << l.err.Text();
  auto d = kcp::DialWithOptions(l.listener->Addr(), block, 10, 3);
  ASSERT_FALSE(d.err) << d.err.Text();
  // One absolute deadline for both ends: the whole exchange gets 5 seconds, not each step.
  const auto deadline = base::Clock::now() + std::chrono::seconds(5);
  d.sess->SetDeadline(deadline);
  const std::string hello = "hello through the tunnel";
  // The write comes before the accept because KCP has no handshake: the listener learns of a
  // session from its first datagram.
  ASSERT_EQ(d.sess->Write(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()).n,
            hello.size());
  auto a = l.listener->Accept(deadline);
  ASSERT_FALSE(a.err) << a.err.Text();
  a.sess->SetDeadline(deadline);
  uint8_t buf[64];
  auto r = a.sess->Read(buf, sizeof buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), hello);
  ASSERT_EQ(a.sess->Write(buf, r.n).n, r.n);
  r = d.sess->Read(buf, sizeof buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), hello);
  a.sess->Close();
  d.sess->Close();
  l.listener->Close();
}

TEST_F(Protect, SessionsCarryDataWhateverTheHostDoes) {
  client::installSocketProtection(true);
  for (HostAnswer answer :
       {HostAnswer::Reply, HostAnswer::CloseWithoutReply, HostAnswer::NeverReply}) {
    SCOPED_TRACE(static_cast<int>(answer));
    {
      std::lock_guard lk(mu_);
      logs_.clear();
    }
    FakeHost host(answer);
    sessionRoundTrip();
    // One hand-over although two UDP sockets exist: the dialled socket passes through the hook,
    // the listener's does not.
    EXPECT_EQ(host.connections(), 1);
    EXPECT_TRUE(host.allGood());
    // Only the count is compared, since the descriptor number in the failure line is not known
    // here.
    EXPECT_EQ(logs().size(), answer == HostAnswer::Reply ? 0u : 1u);
  }
}

TEST_F(Protect, WithoutVpnNoUnixSocketIsOpened) {
  FakeHost host(HostAnswer::Reply);
  UdpEcho echo;
  client::installSocketProtection(false);
  int fd;
  ino_t inode;
  dialAndEcho(echo, &fd, &inode);
  EXPECT_EQ(host.connections(), 0);
  EXPECT_TRUE(logs().empty());
}

TEST_F(Protect, TooLongPathIsReportedNotTruncated) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 200 characters exceed sun_path, which holds 108 bytes on Linux. The call is made directly, so
  // neither hook nor host is needed.
  std::string path(200, 'p');
  EXPECT_FALSE(client::protectSocketAt(path, udp));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0], "connect " + path + ": " + base::Error::FromErrno("", ENAMETOOLONG).Text());
  ::close(udp);
}

#ifdef ORVANE_SERVER_BIN
// A TCP service that sends back whatever it receives.
class TcpEcho {
 public:
  TcpEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        ssize_t n;
        // Echoes until the peer closes, and only then accepts the next connection; the
        // destructor's join waits for that close as well.
        while ((n = ::read(c, buf, sizeof buf)) > 0)
          ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.join();
    ::close(fd_);
  }
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread task_;
};

// The server takes its address as an argument, so the port must be known beforehand. Nothing holds
// it after the close, so use it at once.
int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects to the client's local port and checks that a message comes back through the tunnel.
bool echoThroughTunnel(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string msg = "through the protected tunnel";
  ok = ok && ::send(c, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  std::string got;
  char buf[256];
  // TCP may deliver the 28 bytes in pieces, say 10 and then 18. A time-out or early close ends the
  // loop with got too short, and the result is false.
  while (ok && got.size() < msg.size()) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(c);
  return got == msg;
}

// The orvane program with and without -V, against orvane-server, with the fake host in its
// working directory.
TEST_F(Protect, ProgramTunnelWorksInVpnModeWhateverTheHostDoes) {
  struct Case {
    const char* name;
    bool vpn;
    HostAnswer answer;
    const char* wantLog;  // a piece of the one protection line, or nullptr for none
  };
  const Case cases[] = {
      {"host replies", true, HostAnswer::Reply, nullptr},
      {"host closes without a reply", true, HostAnswer::CloseWithoutReply,
       "Failed to protect fd:  "},
      {"host never replies", true, HostAnswer::NeverReply, "read protect_path: i/o timeout"},
      {"no VPN mode", false, HostAnswer::Reply, nullptr},
  };
  TcpEcho echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the two programs, so it is destroyed after them.
    FakeHost host(c.answer);
    const std::string serverAddr = "127.0.0.1:" + std::to_string(freeUdpPort());
    testhelper::Child server(ORVANE_SERVER_BIN,
                             {"-l", serverAddr, "-t", "127.0.0.1:" + std::to_string(echo.port()),
                              "-key", "protect-test"});
    std::vector<std::string> args = {"-l", "127.0.0.1:0", "-r", serverAddr, "-key", "protect-test"};
    if (c.vpn) args.push_back("-V");
    testhelper::Child client(ORVANE_BIN, args, dir_.string());
    std::string line;
    ASSERT_TRUE(client.ReadUntil(true, "listening on: ", std::chrono::seconds(10), &line))
        << client.err();
    const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
    EXPECT_TRUE(echoThroughTunnel(port)) << client.err();
    EXPECT_EQ(host.connections(), c.vpn ? 1 : 0);
    EXPECT_TRUE(host.allGood());
    if (c.wantLog) {
      EXPECT_TRUE(client.ReadUntil(true, c.wantLog, std::chrono::seconds(3), &line))
          << client.err();
      // The descriptor belongs to another process and its number is unknown here, so the pattern
      // only requires digits at the end of the line.
      if (std::string(c.wantLog).starts_with("Failed")) {
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(Failed to protect fd:  \d+$)"))) << line;
      }
    } else {
      // Collects late output first, so that the absence of a line means something. The -key value
      // also contains "protect", so this check would fail if the client logged its key.
      client.ReadAll(std::chrono::milliseconds(100));
      EXPECT_EQ(client.err().find("protect"), std::string::npos) << client.err();
    }
  }
}
#endif

}  // namespace
