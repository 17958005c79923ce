// Names as on a phone: the program runs in a private mount namespace whose /etc has no
// resolv.conf and a hosts file with localhost only, and whose /dev holds a stand-in for netd
// at /dev/socket/dnsproxyd. Names then resolve through the stand-in at its real path: the
// client's server address from the host's settings, the client's listen address, the
// server's target; a name the stand-in refuses is a dial error like any other. The namespace
// is entered first thing in main, while the process has one thread (a new mount namespace
// belongs to the thread that makes it and to what that thread starts later). It needs root;
// without it the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/listen.h"
#include "kcp/sess_conn.h"
#include "tests/base/netd_standin.h"
#include "tests/e2e/harness.h"

namespace {

const char* const NETD = "/dev/socket/dnsproxyd";
std::string skipReason;  // why the namespace is not there; empty when it is

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file at `to` with `from` bound over it.
std::string bindFile(const std::string& from, const std::string& to) {
  int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText("create " + to);
  ::close(fd);
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return errnoText("bind " + from);
  return "";
}

// A new tmpfs, filled while the originals are still visible, then moved over `target`.
std::string replaceWithTmpfs(const std::string& target,
                             const std::function<std::string(const std::string&)>& fill) {
  char tmpl[] = "/tmp/android-names-XXXXXX";
  if (!::mkdtemp(tmpl)) return errnoText("mkdtemp");
  const std::string stage = tmpl;
  std::string err;
  if (::mount("tmpfs", stage.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    err = errnoText("mount tmpfs");
  } else if ((err = fill(stage)).empty() &&
             ::mount(stage.c_str(), target.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
    err = errnoText("move tmpfs over " + target);
  }
  if (!err.empty()) ::umount2(stage.c_str(), MNT_DETACH);
  ::rmdir(stage.c_str());
  return err;
}

std::string enterPhoneLikeNamespace() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errnoText("make / private");
  std::string err = replaceWithTmpfs("/etc", [](const std::string& stage) -> std::string {
    FILE* f = std::fopen((stage + "/hosts").c_str(), "w");
    if (!f) return errnoText("write hosts");
    std::fputs("127.0.0.1 localhost\n::1 ip6-localhost\n", f);
    std::fclose(f);
    // The dynamic programs under test keep finding their libraries as usual.
    if (exists("/etc/ld.so.cache")) return bindFile("/etc/ld.so.cache", stage + "/ld.so.cache");
    return "";
  });
  if (!err.empty()) return err;
  return replaceWithTmpfs("/dev", [](const std::string& stage) -> std::string {
    for (const char* dev : {"null", "zero", "random", "urandom"}) {
      std::string from = std::string("/dev/") + dev;
      if (!exists(from)) continue;
      if (std::string e = bindFile(from, stage + "/" + dev); !e.empty()) return e;
    }
    if (::mkdir((stage + "/socket").c_str(), 0755) != 0) return errnoText("mkdir /dev/socket");
    return "";
  });
}

#define REQUIRE_NAMESPACE()                                                             \
  do {                                                                                  \
    if (!skipReason.empty()) GTEST_SKIP() << "no phone-like namespace: " << skipReason; \
  } while (0)

std::vector<std::string> requestsFor(netdtest::standIn& netd, const std::string& host) {
  std::vector<std::string> out;
  for (const auto& r : netd.Requests()) {
    if (r.starts_with("getaddrinfo " + host + " ")) out.push_back(r);
  }
  return out;
}

TEST(PhoneNames, NamesGoToNetdAtItsRealPathLiteralsNever) {
  REQUIRE_NAMESPACE();
  ASSERT_FALSE(exists("/etc/resolv.conf"));
  netdtest::standIn netd(NETD);
  ASSERT_TRUE(netd.Ok());
  netd.Answer("server.test", {netdtest::addrsReply({"2001:db8::7", "192.0.2.7"}, 29900)});
  netd.Answer("localhost", {netdtest::addrsReply({"127.0.0.1"}, 0, SOCK_STREAM, IPPROTO_TCP)});

  kcp::udpAddr a;
  base::Error err = kcp::resolveUDPAddr("server.test:29900", &a);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.String(), "192.0.2.7:29900");  // IPv4 preferred when a name has both

  auto [fd, listenErr] = client::listenTCP("localhost:0");
  ASSERT_GE(fd, 0) << listenErr.Text();
  EXPECT_TRUE(client::localAddrOf(fd).starts_with("127.0.0.1:")) << client::localAddrOf(fd);
  ::close(fd);

  err = kcp::resolveUDPAddr("refused.test:29900", &a);
  EXPECT_EQ(err.Text(), std::string("resolveUDPAddr refused.test:29900: netd ") + NETD +
                            ": lookup refused (code 401)");

  for (const char* literal : {"127.0.0.1:1", "[::1]:1", ":1"}) {
    err = kcp::resolveUDPAddr(literal, &a, true);
    EXPECT_FALSE(err) << literal << ": " << err.Text();
  }
  EXPECT_EQ(netd.Requests(),
            (std::vector<std::string>{"getaddrinfo server.test 29900 0 0 2 17 0",
                                      "getaddrinfo localhost 0 1 0 1 0 0",
                                      "getaddrinfo refused.test 29900 0 0 2 17 0"}));
}

// With no daemon either (a Linux machine without a resolver configuration), the C library's
// defaults apply: the hosts file, then a name server on loopback; a failure says both are gone.
TEST(PhoneNames, WithoutNetdTheCLibraryDefaultsApply) {
  REQUIRE_NAMESPACE();
  ASSERT_FALSE(exists(NETD));
  kcp::udpAddr a;
  base::Error err = kcp::resolveUDPAddr("localhost:29900", &a);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.String(), "127.0.0.1:29900");
  err = kcp::resolveUDPAddr("nothing.test:29900", &a);
  EXPECT_TRUE(err.Text().starts_with("resolveUDPAddr nothing.test:29900: ")) << err.Text();
  EXPECT_TRUE(
      err.Text().ends_with(std::string(" (no /etc/resolv.conf, and no netd socket ") + NETD + ")"))
      << err.Text();
}

// The host's settings name the server, the server's -target names the service: both go
// through netd, and a transfer is checked byte for byte.
TEST(PhoneNames, HostNamedServerCarriesACheckedTransfer) {
  REQUIRE_NAMESPACE();
  netdtest::standIn netd(NETD);
  ASSERT_TRUE(netd.Ok());
  e2e::target t;
  netd.Answer("target.test", {netdtest::addrsReply({"127.0.0.1"}, static_cast<uint16_t>(t.Port()),
                                                   SOCK_STREAM, IPPROTO_TCP)});
  e2e::tunnel tun;
  tun.server = std::make_unique<e2e::process>(
      ORVANE_SERVER_BIN,
      std::vector<std::string>{"-listen", "127.0.0.1:0", "-target",
                               "target.test:" + std::to_string(t.Port()), "-key", tun.key});
  int port = tun.server->PortOf("listening on:");
  ASSERT_NE(port, 0) << tun.Logs();
  netd.Answer("tunnel.test", {netdtest::addrsReply({"127.0.0.1"}, static_cast<uint16_t>(port))});

  tun.client = std::make_unique<e2e::process>(
      ORVANE_BIN, std::vector<std::string>{"-key", tun.key}, 0,
      std::vector<std::string>{"LM_REMOTE_HOST=tunnel.test",
                               "LM_REMOTE_PORT=" + std::to_string(port), "LM_LOCAL_HOST=127.0.0.1",
                               "LM_LOCAL_PORT="});
  tun.localPort = tun.client->PortOf("listening on:");
  ASSERT_NE(tun.localPort, 0) << tun.Logs();
  e2e::exchangeResult r = e2e::exchange(tun.localPort, 1 << 20, 1 << 20, 15);
  EXPECT_TRUE(r.ok) << r.why << "\n" << tun.Logs();
  EXPECT_EQ(t.Connections(), 1);
  // The dial resolves the name, and the new session once more for its remote address.
  std::vector<std::string> asked = requestsFor(netd, "tunnel.test");
  EXPECT_FALSE(asked.empty());
  for (const auto& line : asked)
    EXPECT_EQ(line, "getaddrinfo tunnel.test " + std::to_string(port) + " 0 0 2 17 0");
  EXPECT_EQ(requestsFor(netd, "target.test"),
            std::vector<std::string>{"getaddrinfo target.test " + std::to_string(t.Port()) +
                                     " 0 0 1 0 0"});
  EXPECT_EQ(tun.client->Count("re-connecting:"), 0u) << tun.Logs();
}

TEST(PhoneNames, RefusedServerNameIsLoggedAsReconnecting) {
  REQUIRE_NAMESPACE();
  netdtest::standIn netd(NETD);  // refuses every name it has no answer for
  ASSERT_TRUE(netd.Ok());
  e2e::tunnel tun;  // checks the client's log for sanitizer reports when it ends
  tun.client = std::make_unique<e2e::process>(
      ORVANE_BIN, std::vector<std::string>{"-key", tun.key}, 0,
      std::vector<std::string>{"LM_REMOTE_HOST=refused.test", "LM_REMOTE_PORT=29900",
                               "LM_LOCAL_HOST=127.0.0.1", "LM_LOCAL_PORT="});
  std::string line = tun.client->WaitFor("re-connecting:");
  EXPECT_NE(line.find(std::string("re-connecting: createConn(): resolveUDPAddr "
                                  "refused.test:29900: netd ") +
                      NETD + ": lookup refused (code 401)"),
            std::string::npos)
      << tun.Logs();
  EXPECT_FALSE(requestsFor(netd, "refused.test").empty());
}

}  // namespace

int main(int argc, char** argv) {
  skipReason = enterPhoneLikeNamespace();  // first, while the process has one thread
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
