// The client never outlives its host: a task watches the parent process and ends the process
// with exit status 1 as soon as the parent process id differs from the one seen at its start.
// The system tells the task when its parent goes (a signal it waits for, so it costs no
// wake-ups meanwhile); where it cannot, the task reads the parent process id once per period.
#pragma once

#include <chrono>
#include <functional>

#include "base/sync.h"

namespace client {

inline constexpr std::chrono::milliseconds PARENT_CHECK_PERIOD{3000};
// While the system tells of the parent's end, the parent process id is still read this often,
// in case that notice was lost (a task that did not block the signal took it).
inline constexpr std::chrono::milliseconds PARENT_BACKSTOP_PERIOD{60000};

// Records the parent process id as the process's own, and blocks the signal that tells of
// the parent's end in this thread, and so in every task started after it: called first thing
// at start-up, before any other task exists, so that a host which dies while the start-up is
// still under way is noticed all the same. REQUIRES: no other task runs yet.
void RecordParent();

// Watches the parent process against the one RecordParent saw (or, when it was never called,
// the one at this call). When it has changed, logs "parent changed:" with both ids, calls
// `onParentChange` and returns. Once RecordParent has run and without `stop`, the system's
// notice of the parent's end wakes it (a parent thread that ends while its process goes on
// changes nothing), with a check every PARENT_BACKSTOP_PERIOD besides; otherwise it reads the
// parent process id every `period` and also returns when `stop` fires. REQUIRES: period > 0.
void parentMonitor(std::chrono::milliseconds period, const std::function<void()>& onParentChange,
                   base::DieEvent* stop = nullptr);

// Ends the process at once with status 1 (stdio flushed, no static destructors run while other
// tasks are still working).
[[noreturn]] void exitOnParentChange();

// Starts parentMonitor(period, exitOnParentChange) as a detached task.
void startParentMonitor(std::chrono::milliseconds period = PARENT_CHECK_PERIOD);

}  // namespace client
