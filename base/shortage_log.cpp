#include "base/shortage_log.h"

#include <utility>

#include "base/log.h"

namespace base {

ShortageLog::ShortageLog(const char* label, std::chrono::milliseconds every)
    : label_(label), every_(every) {}

void ShortageLog::Note(std::string_view what) noexcept {
  const TimePoint now = Clock::now();
  uint64_t count = 0;
  {
    MutexLock lk(mu_);
    pending_++;
    total_++;
    if (HasDeadline(lastLog_) && now - lastLog_ < every_) return;
    lastLog_ = now;
    count = pending_;
    pending_ = 0;
  }
  try {
    if (count > 1) {
      LOG(label_, what, "(" + std::to_string(count), "times)");
    } else {
      LOG(label_, what);
    }
  } catch (...) {
  }
}

void ShortageLog::End(std::string_view what) noexcept {
  uint64_t more = 0;
  {
    MutexLock lk(mu_);
    if (!HasDeadline(lastLog_)) return;
    more = pending_;
    lastLog_ = {};
    pending_ = 0;
  }
  try {
    if (more > 0) {
      LOG(label_, what, "(" + std::to_string(more), "more before)");
    } else {
      LOG(label_, what);
    }
  } catch (...) {
  }
}

uint64_t ShortageLog::Total() const noexcept {
  MutexLock lk(mu_);
  return total_;
}

}  // namespace base
