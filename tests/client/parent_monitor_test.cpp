// The parent monitor: quiet while the parent stays, and, in a process whose parent exits, the
// end of that process with status 1 within one period, or, where the system tells of the
// parent's end, at once and with no wake-ups meanwhile.
#include "client/parent_monitor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/client/helpers/child.h"

namespace {

using std::chrono::milliseconds;

// Makes this process the parent of its children's orphans. qemu-user does not implement this
// prctl and answers EINVAL: there the orphan cannot be reaped, so the caller skips.
bool becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

#define BECOME_SUBREAPER_OR_SKIP()                                           \
  do {                                                                       \
    if (!becomeSubreaper()) {                                                \
      ASSERT_EQ(errno, EINVAL) << std::strerror(errno);                      \
      GTEST_SKIP() << "PR_SET_CHILD_SUBREAPER is not available (emulator?)"; \
    }                                                                        \
  } while (0)

// Waits for an adopted child of this process, killing it when it does not end in time.
int reapOrphan(pid_t pid, std::chrono::milliseconds timeout) {
  int status = testhelper::Child::waitPid(pid, timeout);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

// The wake-ups of every thread of process pid so far.
long processWakeups(pid_t pid) {
  long sum = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(24));
    }
  }
  closedir(d);
  return sum;
}

// 'R', 'S', 'Z'... for a live process; 0 when there is none.
char processState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Reads the grandchild's pid from the helper's first line.
pid_t grandchildOf(testhelper::Child& intermediate) {
  if (!intermediate.ReadUntil(false, "\n", std::chrono::seconds(10))) return -1;
  return std::stoi(intermediate.out());
}

// A period far longer than the test: only the system's notice can end the orphan in time.
TEST(ParentMonitor, NoticeOfTheParentsEndComesLongBeforeAPeriod) {
  BECOME_SUBREAPER_OR_SKIP();
  testhelper::Child intermediate({"monitor-notice", "60000"});
  ASSERT_GT(intermediate.pid(), 0) << testhelper::helperPath();
  const pid_t grandchild = grandchildOf(intermediate);
  ASSERT_GT(grandchild, 0);
  int status = intermediate.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  status = reapOrphan(grandchild, std::chrono::seconds(2));
  ASSERT_NE(status, -1) << "the orphan waited for its 60 s period";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The thread that started the client ends while the host goes on: the notice comes, and the
// client stays. Meanwhile it does not wake, although its period is 20 ms. Then the host ends.
TEST(ParentMonitor, OutlivesTheThreadThatStartedItAndSleepsMeanwhile) {
  BECOME_SUBREAPER_OR_SKIP();
  testhelper::Child intermediate({"monitor-thread", "20"});
  ASSERT_GT(intermediate.pid(), 0) << testhelper::helperPath();
  const pid_t grandchild = grandchildOf(intermediate);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(intermediate.ReadUntil(false, "thread ended", std::chrono::seconds(10)));
  std::this_thread::sleep_for(milliseconds(100));
  const long before = processWakeups(grandchild);
  std::this_thread::sleep_for(milliseconds(300));
  const long woke = processWakeups(grandchild) - before;
  const char state = processState(grandchild);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the client ended with the thread that started it";
  EXPECT_GE(before, 0);
  EXPECT_LE(woke, 3) << "wake-ups in 300 ms while the parent stayed";

  int status = intermediate.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  status = reapOrphan(grandchild, std::chrono::seconds(2));
  ASSERT_NE(status, -1) << "the orphan was still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ParentMonitor, StaysQuietWhileTheParentIsTheSame) {
  base::DieEvent stop;
  std::atomic<int> calls{0};
  std::thread monitor([&] {
    client::parentMonitor(
        milliseconds(5), [&] { calls++; }, &stop);
  });
  std::this_thread::sleep_for(milliseconds(60));  // a dozen checks
  stop.Fire();
  monitor.join();
  EXPECT_EQ(calls.load(), 0);
}

TEST(ParentMonitor, EndsTheProcessWithStatusOneWhenItsParentExits) {
  // Orphans of our children come to this process, so the monitored grandchild can be reaped.
  BECOME_SUBREAPER_OR_SKIP();
  constexpr int PERIOD_MS = 100;
  testhelper::Child intermediate({"monitor", std::to_string(PERIOD_MS)});
  ASSERT_GT(intermediate.pid(), 0) << testhelper::helperPath();
  ASSERT_TRUE(intermediate.ReadUntil(false, "\n", std::chrono::seconds(10)));
  const pid_t grandchild = std::stoi(intermediate.out());

  int status = intermediate.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto orphaned = std::chrono::steady_clock::now();

  status = reapOrphan(grandchild, std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - orphaned;
  ASSERT_NE(status, -1) << "the orphaned client was still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // One period plus scheduling slack (the real period is 3 s).
  EXPECT_LT(took, milliseconds(PERIOD_MS + 1000));
}

// The parent is already gone when the monitor starts: the parent recorded at start-up still
// counts, so the orphan ends at the first check instead of watching its new parent.
TEST(ParentMonitor, ParentLostBeforeTheMonitorStartsIsNoticed) {
  BECOME_SUBREAPER_OR_SKIP();
  constexpr int PERIOD_MS = 100;
  testhelper::Child intermediate({"monitor-late", std::to_string(PERIOD_MS)});
  ASSERT_GT(intermediate.pid(), 0) << testhelper::helperPath();
  ASSERT_TRUE(intermediate.ReadUntil(false, "\n", std::chrono::seconds(10)));
  const pid_t grandchild = std::stoi(intermediate.out());
  int status = intermediate.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  status = reapOrphan(grandchild, std::chrono::seconds(3));
  ASSERT_NE(status, -1) << "the orphan took its new parent for its host";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The orvane program itself, with its fixed 3-second period, outside VPN mode: with a server
// that resolves, and with one that never does, so the pool is still retrying its first session.
TEST(ParentMonitor, ProgramExitsWithStatusOneWithinThreeSecondsOfLosingItsParent) {
  BECOME_SUBREAPER_OR_SKIP();
  for (const char* remote : {"127.0.0.1:9", "no-such-host.invalid:9"}) {
    SCOPED_TRACE(remote);
    testhelper::Child parent(
        {"parent", ORVANE_BIN, "-l", "127.0.0.1:0", "-r", remote, "-key", "monitor-test"});
    ASSERT_GT(parent.pid(), 0) << testhelper::helperPath();
    ASSERT_TRUE(parent.ReadUntil(false, "\n", std::chrono::seconds(10)));
    const pid_t client = std::stoi(parent.out());
    // The last parameter line; the monitor starts right after it.
    ASSERT_TRUE(parent.ReadUntil(true, "vpn: false", std::chrono::seconds(10))) << parent.err();
    std::this_thread::sleep_for(milliseconds(500));

    ::kill(parent.pid(), SIGKILL);
    parent.Wait(std::chrono::seconds(10));
    const auto orphaned = std::chrono::steady_clock::now();
    int status = reapOrphan(client, std::chrono::seconds(6));
    const auto took = std::chrono::steady_clock::now() - orphaned;
    if (status == -1) ::kill(client, SIGKILL);
    ASSERT_NE(status, -1) << "the orphaned client was still running";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LE(took, std::chrono::milliseconds(3500));
  }
}

}  // namespace
