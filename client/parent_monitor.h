// The client never outlives its host: a task reads the parent process id once per period and
// ends the process with exit status 1 as soon as it differs from the one seen at its start.
#pragma once

#include <chrono>
#include <functional>

#include "base/sync.h"

namespace client {

inline constexpr std::chrono::milliseconds PARENT_CHECK_PERIOD{3000};

// Records the parent process id as the process's own: called first thing at start-up, so
// that a host which dies while the start-up is still under way is noticed all the same.
void RecordParent();

// Checks the parent process id every `period` against the one RecordParent saw (or, when it
// was never called, the one at this call). When it has changed, logs "parent changed:" with
// both ids, calls `onParentChange` and returns. Also returns when `stop` (optional) fires.
// REQUIRES: period > 0.
void parentMonitor(std::chrono::milliseconds period, const std::function<void()>& onParentChange,
                   base::DieEvent* stop = nullptr);

// Ends the process at once with status 1 (stdio flushed, no static destructors run while other
// tasks are still working).
[[noreturn]] void exitOnParentChange();

// Starts parentMonitor(period, exitOnParentChange) as a detached task.
void startParentMonitor(std::chrono::milliseconds period = PARENT_CHECK_PERIOD);

}  // namespace client
