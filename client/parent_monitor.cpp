/*
 * Detects the host's death by polling getppid: an orphaned process is handed to another parent, so
 * a changed id means the first one is gone. RecordParent stores the baseline that the monitor
 * thread later compares against.
 */
#include "client/parent_monitor.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"

namespace client {

namespace {
std::atomic<pid_t> recordedParent{0};
}  // namespace

void RecordParent() { recordedParent.store(::getppid()); }

void parentMonitor(std::chrono::milliseconds period, const std::function<void()>& onParentChange,
                   base::DieEvent* stop) {
  pid_t recorded = recordedParent.load();
  if (recorded == 0) recorded = ::getppid();
  base::TimePoint next = base::Clock::now();
  for (;;) {
    // Counted from the previous deadline, not the wake-up, so late wake-ups do not add up.
    next += period;
    if (stop ? stop->WaitUntil(next) : (std::this_thread::sleep_until(next), false)) return;
    const pid_t now = ::getppid();
    if (now != recorded) {
      LOG("parent changed:", recorded, now);
      onParentChange();
      return;
    }
  }
}

void exitOnParentChange() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void startParentMonitor(std::chrono::milliseconds period) {
  std::thread([period] { parentMonitor(period, exitOnParentChange); }).detach();
}

}  // namespace client
