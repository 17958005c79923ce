#include "kcp/updater.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace kcp {

namespace {

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

Updater::Updater(bool startTask) {
  if (!startTask) return;
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (timerFd_ < 0 || wakeFd_ < 0) {
    closeFd(&timerFd_);
    closeFd(&wakeFd_);
  }
  task_ = std::thread([this] { updateTask(); });
}

Updater::~Updater() {
  {
    base::MutexLock lk(wakeMu_);
    stop_ = true;
  }
  wakeCv_.NotifyAll();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  }
  if (task_.joinable()) task_.join();
  closeFd(&timerFd_);
  closeFd(&wakeFd_);
}

Updater& Updater::Default() {
  // Never destroyed: sessions that are still open at exit may still be in its heap.
  static Updater* updater = new Updater(true);
  return *updater;
}

void Updater::addSession(Updatable* s) {
  {
    base::MutexLock lk(mu_);
    assert(s->updaterIdx == -1);
    push({base::Clock::now(), s});
    siftUp(entries_.size() - 1);
  }
  wakeup();
}

void Updater::removeSession(Updatable* s) {
  base::MutexLock lk(mu_);
  if (s->updaterIdx == -1) return;
  removeAt(static_cast<size_t>(s->updaterIdx));
  armLocked();  // a timer left for s would wake the task for nothing
}

void Updater::wakeup() {
  {
    base::MutexLock lk(wakeMu_);
    if (wakePending_) return;
    wakePending_ = true;
  }
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  } else {
    wakeCv_.NotifyAll();
  }
}

std::optional<base::TimePoint> Updater::pass(base::TimePoint now) {
  base::MutexLock lk(mu_);
  return passLocked(now);
}

void Updater::wake(Updatable* s, base::TimePoint now) {
  bool top;
  {
    base::MutexLock lk(mu_);
    if (s->updaterIdx == -1) return;
    const size_t i = static_cast<size_t>(s->updaterIdx);
    entry& e = entries_[i];
    // Idle again already (the work that woke it was done elsewhere): it stays parked.
    if (e.ts != PARKED || s->stillIdle()) return;
    e.ts = e.anchor;
    if (now > e.anchor && e.period.count() > 0) {
      const auto ticks = (now - e.anchor + e.period - std::chrono::nanoseconds(1)) / e.period;
      e.ts = e.anchor + ticks * e.period;
    }
    fix(i);
    // The task's timer is set for the old top at the latest: only a new top needs it moved,
    // which the timer descriptor allows without waking the task.
    top = entries_[0].s == s && !armLocked();
  }
  if (top) wakeup();
}

void Updater::park(Updatable* s) {
  base::MutexLock lk(mu_);
  if (s->updaterIdx == -1) return;
  const size_t i = static_cast<size_t>(s->updaterIdx);
  entry& e = entries_[i];
  if (e.ts == PARKED || !s->stillIdle()) return;
  e.anchor = e.ts;
  e.ts = PARKED;
  fix(i);
  armLocked();  // without the descriptor the old timer fires once, for nothing
}

int Updater::indexOf(const Updatable* s) {
  base::MutexLock lk(mu_);
  return s->updaterIdx;
}

bool Updater::parked(const Updatable* s) {
  base::MutexLock lk(mu_);
  return s->updaterIdx != -1 && entries_[static_cast<size_t>(s->updaterIdx)].ts == PARKED;
}

size_t Updater::size() {
  base::MutexLock lk(mu_);
  return entries_.size();
}

void Updater::updateTask() {
  pthread_setname_np(pthread_self(), "kcp-scheduler");
  if (timerFd_ >= 0) {
    timerTask();
  } else {
    condVarTask();
  }
}

void Updater::timerTask() {
  pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::ppoll(fds, 2, nullptr, nullptr) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    uint64_t v;
    const bool fired = (fds[0].revents & POLLIN) && ::read(timerFd_, &v, sizeof v) > 0;
    if (fds[1].revents & POLLIN) {
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    }
    {
      base::MutexLock lk(wakeMu_);
      if (stop_) return;
      wakePending_ = false;
    }
    base::MutexLock lk(mu_);
    if (fired) armed_ = base::TimePoint::max();  // spent: the pass sets it again
    passLocked(base::Clock::now());
  }
}

void Updater::condVarTask() {
  std::optional<base::TimePoint> timer;
  for (;;) {
    {
      base::MutexLock lk(wakeMu_);
      const base::TimePoint deadline = timer.value_or(base::kNoDeadline);
      while (!wakePending_ && !stop_) {
        if (!wakeCv_.WaitUntil(wakeMu_, deadline)) break;
      }
      if (stop_) return;
      wakePending_ = false;
    }
    timer = pass(base::Clock::now());
  }
}

std::optional<base::TimePoint> Updater::passLocked(base::TimePoint now) {
  const size_t n = entries_.size();
  for (size_t i = 0; i < n; i++) {
    entry& top = entries_[0];
    if (!(now > top.ts)) break;
    const Updatable::Next next = top.s->update();
    top.period = next.interval;
    if (next.idle) {
      top.anchor = now + next.interval;
      top.ts = PARKED;
    } else {
      top.ts = now + next.interval;
    }
    fix(0);
  }
  armLocked();
  return earliestLocked();
}

std::optional<base::TimePoint> Updater::earliestLocked() const {
  if (entries_.empty() || entries_[0].ts == PARKED) return std::nullopt;
  return entries_[0].ts;
}

bool Updater::armLocked() {
  if (timerFd_ < 0) return false;
  const base::TimePoint want = earliestLocked().value_or(base::TimePoint::max());
  if (want == armed_) return true;
  armed_ = want;
  itimerspec its{};  // all zero: disarmed
  if (want != base::TimePoint::max()) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ns <= 0) its.it_value.tv_nsec = 1;  // zero would disarm it
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &its, nullptr);
  return true;
}

void Updater::push(entry e) {
  entries_.push_back(e);  // first: should it run out of memory, the session is not marked as in
  e.s->updaterIdx = static_cast<int>(entries_.size() - 1);
}

void Updater::swap(size_t i, size_t j) {
  std::swap(entries_[i], entries_[j]);
  entries_[i].s->updaterIdx = static_cast<int>(i);
  entries_[j].s->updaterIdx = static_cast<int>(j);
}

void Updater::pop() {
  entries_.back().s->updaterIdx = -1;
  entries_.pop_back();
}

void Updater::siftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(i, parent)) break;
    swap(i, parent);
    i = parent;
  }
}

// Returns whether the entry moved.
bool Updater::siftDown(size_t i) {
  const size_t start = i;
  const size_t n = entries_.size();
  for (;;) {
    size_t smallest = i;
    size_t l = 2 * i + 1;
    size_t r = l + 1;
    if (l < n && less(l, smallest)) smallest = l;
    if (r < n && less(r, smallest)) smallest = r;
    if (smallest == i) break;
    swap(i, smallest);
    i = smallest;
  }
  return i != start;
}

// The entry may have to go either way: removing 11 from 1, 10, 2, 11, 12, 3 puts 3 under 10, and
// it must rise.
void Updater::fix(size_t i) {
  if (!siftDown(i)) siftUp(i);
}

void Updater::removeAt(size_t i) {
  const size_t last = entries_.size() - 1;
  if (i != last) {
    swap(i, last);
    pop();
    fix(i);
  } else {
    pop();
  }
}

}  // namespace kcp
