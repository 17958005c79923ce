// The few waiting patterns every task uses. A waiting object owns one Mutex and one CondVar;
// every event it may wait for notifies that CondVar, and the waiter loops over its condition
// at the call site, with an optional deadline. An event that must not be lost between two
// waits is a flag of the owner guarded by its mutex (setting it while set is a no-op, so
// wake-ups coalesce); a DieEvent is set once, stays set, and wakes its own waiters and every
// subscribed (Mutex, CondVar).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// The zero time point means "no deadline", as a deadline that was never set.
inline constexpr TimePoint kNoDeadline{};
inline bool HasDeadline(TimePoint t) { return t != kNoDeadline; }

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class CondVar {
 public:
  // Both wait once: they return when notified, spuriously too, so the caller loops over its
  // condition, read at the call site where the analysis sees mu held:
  //   while (!cond) { if (!cv.WaitUntil(mu, deadline)) break; }
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // Returns false once the deadline has passed (never, for kNoDeadline); the caller then
  // re-reads its condition, which may have come true meanwhile.
  bool WaitUntil(Mutex& mu, TimePoint deadline) REQUIRES(mu) {
    if (!HasDeadline(deadline)) {
      cv_.wait(mu);
      return true;
    }
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable_any cv_;
};

// A one-shot event: once fired it stays fired and every waiter wakes.
class DieEvent {
 public:
  DieEvent() = default;
  DieEvent(const DieEvent&) = delete;
  DieEvent& operator=(const DieEvent&) = delete;

  // Returns true for the call that fired it. REQUIRES: the caller holds none of the
  // subscribed mutexes (each is taken briefly so that no waiter misses the wake-up), and
  // nobody calls Subscribe or Unsubscribe holding one (Fire takes them under its own).
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Waits until fired or the deadline passes; returns Fired().
  bool WaitUntil(TimePoint deadline);
  void Wait() { WaitUntil(kNoDeadline); }

  // Has (mu, cv) notified when the event fires; returns a handle for Unsubscribe.
  int Subscribe(Mutex* mu, CondVar* cv);
  void Unsubscribe(int handle);

 private:
  struct Subscriber {
    int handle;
    Mutex* mu;
    CondVar* cv;
  };
  std::atomic<bool> fired_{false};
  Mutex mu_;
  CondVar cv_;
  std::vector<Subscriber> subscribers_ GUARDED_BY(mu_);
  int nextHandle_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
