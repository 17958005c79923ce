#include "client/parent_monitor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"

namespace client {

namespace {

std::atomic<pid_t> recordedParent{0};
// Whether RecordParent blocked DEATH_SIGNAL before any other task existed: only then does
// every task leave it pending for the monitor's wait.
std::atomic<bool> deathSignalBlocked{false};
// Sent by the system when the thread that started this process ends (the host going, or one
// of its threads): ignored by default, so a task that has not blocked it is never ended by it.
constexpr int DEATH_SIGNAL = SIGURG;

sigset_t deathSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, DEATH_SIGNAL);
  return set;
}

bool changed(pid_t recorded, const std::function<void()>& onParentChange) {
  const pid_t now = ::getppid();
  if (now == recorded) return false;
  LOG("parent changed:", recorded, now);
  onParentChange();
  return true;
}

// Waits for the system's notice; false at once when it cannot be asked for.
bool awaitDeathSignal(pid_t recorded, const std::function<void()>& onParentChange) {
  if (!deathSignalBlocked.load()) return false;
  // The notice comes when the thread that started us ends; the parent process id (a process,
  // not a thread) tells whether that was the whole host.
  if (::prctl(PR_SET_PDEATHSIG, DEATH_SIGNAL, 0, 0, 0) != 0) return false;
  const sigset_t set = deathSet();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(PARENT_BACKSTOP_PERIOD);
  const timespec backstop{static_cast<time_t>(s.count()),
                          static_cast<long>((PARENT_BACKSTOP_PERIOD - s).count() * 1000000)};
  // Checked first, as the parent may have gone before the notice was asked for.
  while (!changed(recorded, onParentChange)) {
    siginfo_t info;
    ::sigtimedwait(&set, &info, &backstop);  // the notice, the backstop or EINTR: look again
  }
  return true;
}

}  // namespace

void RecordParent() {
  const sigset_t set = deathSet();
  deathSignalBlocked.store(::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0);
  recordedParent.store(::getppid());
}

void parentMonitor(std::chrono::milliseconds period, const std::function<void()>& onParentChange,
                   base::DieEvent* stop) {
  pid_t recorded = recordedParent.load();
  if (recorded == 0) recorded = ::getppid();
  if (!stop && awaitDeathSignal(recorded, onParentChange)) return;
  base::TimePoint next = base::Clock::now();
  for (;;) {
    next += period;
    if (stop ? stop->WaitUntil(next) : (std::this_thread::sleep_until(next), false)) return;
    if (changed(recorded, onParentChange)) return;
  }
}

void exitOnParentChange() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void startParentMonitor(std::chrono::milliseconds period) {
  std::thread([period] {
    pthread_setname_np(pthread_self(), "parent-watch");
    parentMonitor(period, exitOnParentChange);
  }).detach();
}

}  // namespace client
