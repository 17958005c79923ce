// Log lines of a shortage (no task, no memory, no descriptor): the first at once, then at
// most one per period with the number of times since, so that a flood that meets the same
// shortage at every datagram costs one line a period. Thread-safe, and it never throws: it
// is called where memory has just run out, and a failed line is only a line lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace base {

class ShortageLog {
 public:
  // `label` starts every line ("accept:"); it must outlive the log (a literal does). Nothing
  // is allocated, so a log made where memory has just run out cannot fail to be made.
  ShortageLog(const char* label, std::chrono::milliseconds every);
  ShortageLog(const ShortageLog&) = delete;
  ShortageLog& operator=(const ShortageLog&) = delete;

  // One more time the shortage was met; logs `what` unless a line went out less than a
  // period ago, and then "(N times)" when it stands for more than this one.
  void Note(std::string_view what) noexcept EXCLUDES(mu_);
  // The shortage is over: says so once, with what went unlogged since the last line.
  void End(std::string_view what) noexcept EXCLUDES(mu_);
  // Every time Note was called.
  uint64_t Total() const noexcept EXCLUDES(mu_);

 private:
  const char* const label_;
  const std::chrono::milliseconds every_;
  mutable Mutex mu_;
  TimePoint lastLog_ GUARDED_BY(mu_){};
  uint64_t pending_ GUARDED_BY(mu_) = 0;
  uint64_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
