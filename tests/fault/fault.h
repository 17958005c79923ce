// What the fault cases share on top of the end-to-end harness: many transfers running at
// once with the time and outcome of each, a process that is still running, and a wait for a
// process's threads and descriptors to come back to a baseline.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace fault {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A duration in seconds from the environment, for running a case in its long form by hand.
inline std::chrono::milliseconds envSeconds(const char* name, std::chrono::milliseconds dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  return std::chrono::milliseconds(static_cast<int64_t>(std::atof(v) * 1000));
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// n exchanges of `bytes` each way through the tunnel, each in its own task; every one ends
// by itself (the socket time-out is only a backstop for a hang, which then shows as late).
class transfers {
 public:
  struct outcome {
    bool done = false;
    bool ok = false;
    std::string why;
    Clock::time_point end;
  };

  transfers(int localPort, int n, uint64_t bytes, std::chrono::seconds backstop = 120s)
      : results_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; i++) {
      tasks_.emplace_back([this, i, localPort, bytes, backstop] {
        e2e::exchangeResult r =
            e2e::exchange(localPort, bytes, bytes, 0xfa017 + static_cast<uint64_t>(i), backstop);
        std::lock_guard<std::mutex> lk(mu_);
        results_[static_cast<size_t>(i)] = {true, r.ok, r.why, Clock::now()};
      });
    }
  }
  ~transfers() { Join(); }
  void Join() {
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<outcome> Results() {
    std::lock_guard<std::mutex> lk(mu_);
    return results_;
  }
  int Finished() {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& r : results_) n += r.done;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<outcome> results_;
  std::vector<std::thread> tasks_;
};

// True while the child runs; an exited child is left for the harness to reap.
inline bool running(const e2e::process& p) { return p.Running(); }

struct usage {
  int threads = 0;
  size_t fds = 0;
};
inline usage usageOf(const e2e::process& p) { return {p.Threads(), p.OpenFds()}; }

// Waits until the process holds no more threads and descriptors than `base`; how long it
// took, or a negative duration when it had not by `limit`.
inline Clock::duration waitBaseline(const e2e::process& p, usage base,
                                    std::chrono::milliseconds limit, usage* last) {
  const auto start = Clock::now();
  for (;;) {
    *last = usageOf(p);
    if (last->threads <= base.threads && last->fds <= base.fds) return Clock::now() - start;
    if (Clock::now() - start > limit) return -1s;
    std::this_thread::sleep_for(100ms);
  }
}

// Waits until `n` connections have reached the target and the transfers have run for `run`.
inline bool waitUnderWay(const e2e::target& t, int n, std::chrono::milliseconds run) {
  const auto until = Clock::now() + 30s;
  while (t.Connections() < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(run);
  return true;
}

}  // namespace fault
