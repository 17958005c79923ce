// Bounds on the streams that peers open, shared by the sessions that one Config reaches (a
// server's): at most PerSession open in any one session and Total in all of them together,
// and no session more than half of Total, so that one peer can never take every stream. A
// stream past a bound is refused with its end frame; the refusals are counted and logged,
// the first at once and then at most one line a second with the number since. A stream the
// server has no memory for is refused the same way, and counted apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace strand {

class StreamLimits {
 public:
  // 0: no bound.
  StreamLimits(int64_t perSession, int64_t total);
  StreamLimits(const StreamLimits&) = delete;
  StreamLimits& operator=(const StreamLimits&) = delete;

  enum class Verdict { open, overSession, overTotal, noMemory };
  // A peer opens one more stream in a session that holds `held` streams it opened. On open
  // the stream counts towards Total until Closed.
  Verdict TryOpen(int64_t held);
  // A stream that TryOpen let in has left its session.
  void Closed();
  // Counts and logs a refused stream of the session at `remote`. Never throws: it is called
  // where memory may have just run out.
  void Refused(Verdict why, uint32_t sid, const std::string& remote) noexcept EXCLUDES(mu_);
  // Logs the refusals that the once-a-second rule held back (a periodic task calls it).
  void Flush() EXCLUDES(mu_);

  // The bound on one session: PerSession, or half of Total when that is lower.
  int64_t SessionBound() const { return sessionBound_; }
  int64_t TotalBound() const { return total_; }
  int64_t Open() const { return open_.load(std::memory_order_relaxed); }
  uint64_t RefusedOverSession() const { return overSession_.load(std::memory_order_relaxed); }
  uint64_t RefusedOverTotal() const { return overTotal_.load(std::memory_order_relaxed); }
  uint64_t RefusedNoMemory() const { return noMemory_.load(std::memory_order_relaxed); }

 private:
  void logLocked(const std::string& last) REQUIRES(mu_);

  const int64_t total_;
  const int64_t sessionBound_;
  std::atomic<int64_t> open_{0};
  std::atomic<uint64_t> overSession_{0}, overTotal_{0}, noMemory_{0};

  base::Mutex mu_;
  base::TimePoint lastLog_ GUARDED_BY(mu_){};
  uint64_t unloggedSession_ GUARDED_BY(mu_) = 0;
  uint64_t unloggedTotal_ GUARDED_BY(mu_) = 0;
  uint64_t unloggedMemory_ GUARDED_BY(mu_) = 0;
  std::string unloggedLast_ GUARDED_BY(mu_);
};

}  // namespace strand
