// orvane-server out of threads: under a pids limit (a cgroup made and removed by the test) a
// flood of forged sessions finds no task to spare. Each session that cannot have its tasks
// fails alone, with a log line; the process goes on, a transfer already running completes
// byte-exact, and once the forged sessions are gone new connections work again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "tests/e2e/forge.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

bool fileHas(const std::string& path, const std::string& word) {
  std::ifstream in(path);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

// A pids cgroup of its own (cgroup v2 with the pids controller enabled for children of the
// root, or the v1 pids hierarchy). Removed with the object, after its processes are moved
// back to the parent.
class pidsCgroup {
 public:
  pidsCgroup() {
    const std::string name = "orvane-fault-" + std::to_string(::getpid());
    if (fileHas("/sys/fs/cgroup/cgroup.subtree_control", "pids")) {
      parent_ = "/sys/fs/cgroup";
    } else if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
      parent_ = "/sys/fs/cgroup/pids";
    } else {
      why_ = "no writable pids cgroup (v2 with pids in the root's subtree_control, or v1)";
      return;
    }
    dir_ = parent_ + "/" + name;
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      why_ = "cannot create " + dir_ + ": " + std::strerror(errno);
      dir_.clear();
    }
  }
  ~pidsCgroup() {
    if (dir_.empty()) return;
    std::ifstream in(dir_ + "/cgroup.procs");
    std::string pid;
    while (in >> pid) writeFile(parent_ + "/cgroup.procs", pid);
    ::rmdir(dir_.c_str());
  }
  pidsCgroup(const pidsCgroup&) = delete;
  pidsCgroup& operator=(const pidsCgroup&) = delete;

  bool Ok() const { return !dir_.empty(); }
  const std::string& Why() const { return why_; }
  bool Add(pid_t pid) { return writeFile(dir_ + "/cgroup.procs", std::to_string(pid)); }
  bool SetMax(int n) { return writeFile(dir_ + "/pids.max", std::to_string(n)); }

 private:
  std::string parent_, dir_, why_;
};

TEST(ThreadExhaustion, SessionsThatGetNoTaskFailAloneUnderAPidsLimit) {
  target t;
  tunnel tun;
  std::string why;
  const std::vector<std::string> common{"-crypt", "none", "-nocomp", "-ds", "0", "-ps", "0"};
  std::vector<std::string> sa = common;
  sa.insert(sa.end(), {"-maxsessions", "0", "-maxperhost", "0", "-framewait", "2"});
  ASSERT_TRUE(tun.Start(t.Addr(), sa, common, nullptr, &why)) << why;
  ASSERT_TRUE(exchange(tun.localPort, 1000, 1000, 1).ok);
  const int serverPort = tun.server->PortOf("listening on:");

  pidsCgroup cg;  // destroyed before the tunnel: the server leaves it first
  if (!cg.Ok()) GTEST_SKIP() << "skipped: " << cg.Why();

  // A transfer that runs through the whole flood.
  exchangeResult running;
  std::thread transfer([&] { running = exchange(tun.localPort, 24 << 20, 24 << 20, 2, 60s); });
  ASSERT_FALSE(tun.server->WaitFor("stream opened:", 5s, 2).empty());
  const int threads = tun.server->Threads();
  ASSERT_TRUE(cg.SetMax(threads + 12) && cg.Add(tun.server->Pid())) << "cgroup not usable";

  // Forged sessions, each wanting five tasks, until the limit has refused many of them.
  {
    sender s(serverPort);
    auto block = peerCipher("none", "");
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; i++) {
      auto d = sealDatagram(*block, static_cast<uint32_t>(rng()), 0, {1, 0}, rng());
      s.Send({&d}, 1000 + static_cast<uint64_t>(i));
      std::this_thread::sleep_for(2ms);
    }
  }
  // Whichever task could not be had first: a session's own ("new session: start task") or the
  // one that serves it ("session: no task for").
  EXPECT_FALSE(tun.server->WaitFor(" task", 8s).empty()) << tun.server->Log();
  EXPECT_TRUE(tun.server->Running()) << "the server went away";
  EXPECT_LE(tun.server->Threads(), threads + 12);

  transfer.join();
  EXPECT_TRUE(running.ok) << running.why;
  // The forged sessions go after the frame wait; a new connection then has its tasks, still
  // under the limit.
  std::this_thread::sleep_for(3s);
  exchangeResult after = exchange(tun.localPort, 100000, 100000, 3, 20s);
  EXPECT_TRUE(after.ok) << after.why << "\n" << tun.server->Log();
  EXPECT_TRUE(tun.server->Running());
  if (std::getenv("ORVANE_SHOW_LOG")) std::cout << tun.server->Log();
}

}  // namespace
}  // namespace e2e
