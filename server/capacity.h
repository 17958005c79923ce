// What the system lets the server hold, and how many streams fit in it: each stream it
// serves takes three tasks (its own and one per direction of its relay) and one descriptor
// (its connection to the target), so past that many a stream is better refused than left to
// fail for want of a task, taking the others' tasks with it.
#pragma once

#include <cstdint>
#include <string>

namespace server {

struct systemLimits {
  int64_t tasks = 0;        // 0: no bound known
  int64_t descriptors = 0;  // 0: no bound known
};

// The soft limit on tasks (RLIMIT_NPROC unless the process runs as root, which it does not
// bind, and the pids.max of every pids cgroup the process is in and of their ancestors) and
// the soft limit on descriptors (RLIMIT_NOFILE). `cgroupRoot` is where the cgroup file
// systems are mounted; `self` the process's cgroup list.
systemLimits readSystemLimits(const std::string& cgroupRoot = "/sys/fs/cgroup",
                              const std::string& self = "/proc/self/cgroup");

// A quarter of the tasks (three per stream leave a quarter to the sessions and the process
// itself) and half the descriptors, whichever is less, and at least 1; 0 (no bound) when
// neither is bounded.
int64_t streamsThatFit(const systemLimits& l);

// Sessions cost five tasks each (receiving, sending, keep-alive, accepting streams and the
// session's own) and no descriptor of their own: the quarter of the tasks that the streams
// leave, at five a session, and at least 1; 0 (no bound) when the tasks are not bounded. A
// session bound above that is no bound: a flood of sessions from forged sources would take
// every task before it, and the streams of proven clients would find none.
inline constexpr int64_t TASKS_PER_SESSION = 5;
int64_t sessionsThatFit(const systemLimits& l);

}  // namespace server
