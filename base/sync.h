// The few waiting patterns every task uses. A waiting object owns one Mutex and one CondVar;
// every event it may wait for notifies that CondVar, and the wait re-checks a predicate over
// all of them, with an optional deadline. A OneSlotSignal is a flag under the waiter's mutex
// (raising it while pending is a no-op, so wake-ups coalesce); a DieEvent is set once, stays
// set, and wakes its own waiters and every subscribed (Mutex, CondVar).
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

// Releases a held mutex for the life of the object (for a socket call inside a locked region).
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  ~MutexUnlock() ACQUIRE() { mu_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

class CondVar {
 public:
  // REQUIRES: mu held. Returns when notified (spuriously too).
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // REQUIRES: mu held. Waits until pred() holds or the deadline passes (never, for
  // kNoDeadline); returns pred() at the end.
  template <class Pred>
  bool WaitUntil(Mutex& mu, TimePoint deadline, Pred pred) REQUIRES(mu) {
    while (!pred()) {
      if (!HasDeadline(deadline)) {
        cv_.wait(mu);
      } else if (cv_.wait_until(mu, deadline) == std::cv_status::timeout) {
        return pred();
      }
    }
    return true;
  }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable_any cv_;
};

// A flag under the waiting object's mutex. Raise sets it and wakes the waiter; Take clears it.
class OneSlotSignal {
 public:
  OneSlotSignal(Mutex& mu, CondVar& cv) : mu_(mu), cv_(cv) {}
  OneSlotSignal(const OneSlotSignal&) = delete;
  OneSlotSignal& operator=(const OneSlotSignal&) = delete;

  void Raise() {
    {
      MutexLock lk(mu_);
      pending_ = true;
    }
    cv_.NotifyAll();
  }
  // REQUIRES: the waiter's mutex held.
  void RaiseLocked() {
    pending_ = true;
    cv_.NotifyAll();
  }
  // REQUIRES: the waiter's mutex held. Returns whether a signal was pending and clears it.
  bool TakeLocked() {
    bool was = pending_;
    pending_ = false;
    return was;
  }
  bool PendingLocked() const { return pending_; }

 private:
  Mutex& mu_;
  CondVar& cv_;
  bool pending_ = false;
};

// A one-shot event: once fired it stays fired and every waiter wakes.
class DieEvent {
 public:
  DieEvent() = default;
  DieEvent(const DieEvent&) = delete;
  DieEvent& operator=(const DieEvent&) = delete;

  // Returns true for the call that fired it. REQUIRES: the caller holds none of the
  // subscribed mutexes (each is taken briefly so that no waiter misses the wake-up).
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
