/*
 * Admits or refuses the streams that peers open, against one bound per session and one over all
 * sessions. TryOpen takes a place in a shared atomic count without a lock and Closed gives it
 * back, so each open verdict needs exactly one Closed. Refused tallies under a mutex what has not
 * been logged yet, and whichever of Refused or Flush next writes the line starts that tally again.
 */
#include "strand/stream_limits.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "base/log.h"

namespace strand {

namespace {

constexpr std::chrono::seconds LOG_EVERY{1};

int64_t sessionBoundOf(int64_t perSession, int64_t total) {
  if (total <= 0) return std::max<int64_t>(perSession, 0);
  // Half of the whole, and at least one, so that a small bound still serves.
  const int64_t half = std::max<int64_t>(total / 2, 1);
  // With perSession 100 and total 10 the bound is 5. With total 1 the half rounds down to 0, which
  // TryOpen would take as no bound, hence the floor of 1.
  return perSession > 0 ? std::min(perSession, half) : half;
}

}  // namespace

StreamLimits::StreamLimits(int64_t perSession, int64_t total)
    : total_(std::max<int64_t>(total, 0)), sessionBound_(sessionBoundOf(perSession, total)) {}

StreamLimits::Verdict StreamLimits::TryOpen(int64_t held) {
  if (sessionBound_ > 0 && held >= sessionBound_) return Verdict::overSession;
  int64_t n = open_.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the total is tested again on the current count; a separate
  // load and add would let two threads both take the last place.
  do {
    if (total_ > 0 && n >= total_) return Verdict::overTotal;
  } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return Verdict::open;
}

// Nothing stops the count at zero: one call too many would let in a stream beyond the total.
void StreamLimits::Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

void StreamLimits::Refused(Verdict why, uint32_t sid, const std::string& remote) noexcept {
  std::atomic<uint64_t>& count = why == Verdict::overSession ? overSession_
                                 : why == Verdict::noMemory  ? noMemory_
                                                             : overTotal_;
  count.fetch_add(1, std::memory_order_relaxed);
  base::MutexLock lk(mu_);
  (why == Verdict::overSession ? unloggedSession_
   : why == Verdict::noMemory  ? unloggedMemory_
                               : unloggedTotal_)++;
  try {
    unloggedLast_ = "stream " + std::to_string(sid) + (remote.empty() ? "" : " of " + remote);
    const base::TimePoint now = base::Clock::now();
    if (base::HasDeadline(lastLog_) && now - lastLog_ < LOG_EVERY) return;
    lastLog_ = now;
    logLocked(unloggedLast_);
  } catch (const std::bad_alloc&) {
    // The count stands; the line goes out with a later one.
  }
}

void StreamLimits::Flush() {
  base::MutexLock lk(mu_);
  if (unloggedSession_ + unloggedTotal_ + unloggedMemory_ == 0) return;
  lastLog_ = base::Clock::now();
  logLocked(unloggedLast_);
}

void StreamLimits::logLocked(const std::string& last) {
  const std::string memory =
      unloggedMemory_ > 0 ? " and " + std::to_string(unloggedMemory_) + " for want of memory" : "";
  LOG("streams refused:", unloggedSession_, "over the bound of", sessionBound_, "per session and",
      unloggedTotal_, "over the bound of", total_, "in all" + memory + "; the last:", last);
  // Reached only once the line is built, so a failed allocation leaves the tally whole.
  unloggedSession_ = 0;
  unloggedTotal_ = 0;
  unloggedMemory_ = 0;
}

}  // namespace strand
