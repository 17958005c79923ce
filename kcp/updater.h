// The process-wide flush scheduler: one task and one min-heap of everything that must be
// flushed regularly, ordered by next due time on the monotonic clock. A pass flushes every
// due entry through Updatable::update() and files it again at now + the interval it returned.
// An entry that reports itself idle is parked instead: it costs no wake-up until wake().
// The task sleeps on a timer that any caller can move without waking it, so an entry filed
// earlier, or parked before its due time, costs no wake-up of its own.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace kcp {

class Updater;

// What the scheduler drives: a UDP session in the program, anything small in tests.
class Updatable {
 public:
  struct Next {
    std::chrono::nanoseconds interval;
    // Nothing can become due before the object calls Updater::wake: park it.
    bool idle = false;
  };

  // Flushes and returns the time until the next flush is wanted. Called by the scheduler's
  // task with the heap mutex held; may take the object's own lock (heap before object).
  virtual Next update() = 0;
  // Whether the object, parked or asking to be (Updater::park), still has nothing that a
  // flush would do. Called with the heap mutex held, as update() is.
  virtual bool stillIdle() { return false; }

 protected:
  Updatable() = default;
  ~Updatable() = default;
  Updatable(const Updatable&) = delete;
  Updatable& operator=(const Updatable&) = delete;

 private:
  friend class Updater;
  // Position in the scheduler's heap, -1 when not in it. Guarded by the scheduler's mutex.
  int updaterIdx = -1;
};

class Updater {
 public:
  // startTask false leaves the task unstarted, so a test can drive pass() with its own clock.
  explicit Updater(bool startTask = true);
  // Stops the task. REQUIRES: nothing is still registered that may be destroyed later.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The one scheduler of the process, started on first use and never stopped.
  static Updater& Default();

  // Files s as due now and wakes the task. REQUIRES: s is not registered; no object lock held.
  void addSession(Updatable* s) EXCLUDES(mu_);
  // Takes s out of the heap if it is there; after it returns s is never flushed again.
  // REQUIRES: the caller holds no object lock (heap before object).
  void removeSession(Updatable* s) EXCLUDES(mu_);
  // Wakes the task; a pending wake-up already does the job.
  void wakeup() EXCLUDES(mu_);
  // Files a parked s again at the first tick of the grid it was parked on (its due time then,
  // plus whole intervals) that is not before now, so that it is flushed at the pass it would
  // have been flushed at had it never been parked. Does nothing when s is not parked or not
  // registered, or when s->stillIdle() says it has nothing to do again (an input left it idle
  // before the caller came to wake it). REQUIRES: no object lock held (heap before object).
  void wake(Updatable* s) EXCLUDES(mu_) { wake(s, base::Clock::now()); }
  void wake(Updatable* s, base::TimePoint now) EXCLUDES(mu_);
  // Parks s before its due time when s->stillIdle() confirms it, keeping its place on its
  // grid (the due time it had and the interval it was filed with), as if a flush had found
  // it idle. Does nothing when s is parked already or not registered. REQUIRES: no object
  // lock held (heap before object).
  void park(Updatable* s) EXCLUDES(mu_);

  // One pass at time now: flushes every entry due strictly before now (at most the number
  // present at the start), and returns the earliest due time left, or none when nothing is
  // due but parked entries.
  std::optional<base::TimePoint> pass(base::TimePoint now) EXCLUDES(mu_);

  // For tests: the heap index of s (-1 when absent), whether it is parked, and the number of
  // entries (parked ones included).
  int indexOf(const Updatable* s) EXCLUDES(mu_);
  bool parked(const Updatable* s) EXCLUDES(mu_);
  size_t size() EXCLUDES(mu_);

 private:
  // The due time of a parked entry: after every real one, and never armed as a timer.
  static constexpr base::TimePoint PARKED = base::TimePoint::max();

  struct entry {
    base::TimePoint ts;
    Updatable* s;
    // While parked: the due time it was parked with. The interval it was filed with last.
    base::TimePoint anchor{};
    std::chrono::nanoseconds period{};
  };

  void updateTask() EXCLUDES(mu_);
  // The task's loops: on the timer descriptor, or, where none could be had, on the condition
  // variable with a deadline (any change of the earliest due time then wakes the task).
  void timerTask() EXCLUDES(mu_);
  void condVarTask() EXCLUDES(mu_);
  std::optional<base::TimePoint> passLocked(base::TimePoint now) REQUIRES(mu_);
  // The earliest due time of an entry that is not parked.
  std::optional<base::TimePoint> earliestLocked() const REQUIRES(mu_);
  // Sets the timer descriptor to the earliest due time (or disarms it). False when the task
  // has no timer descriptor: the caller must wake the task instead.
  bool armLocked() REQUIRES(mu_);

  // The heap primitives; each keeps updaterIdx exact.
  void push(entry e) REQUIRES(mu_);
  void swap(size_t i, size_t j) REQUIRES(mu_);
  void pop() REQUIRES(mu_);
  bool less(size_t i, size_t j) const REQUIRES(mu_) { return entries_[i].ts < entries_[j].ts; }
  void siftUp(size_t i) REQUIRES(mu_);
  bool siftDown(size_t i) REQUIRES(mu_);
  void fix(size_t i) REQUIRES(mu_);
  void removeAt(size_t i) REQUIRES(mu_);

  base::Mutex mu_;
  std::vector<entry> entries_ GUARDED_BY(mu_);

  // The wake-up slot and the stop flag have their own lock, so that wakeup() never waits for
  // a pass to finish.
  base::Mutex wakeMu_;
  base::CondVar wakeCv_;
  bool wakePending_ GUARDED_BY(wakeMu_) = false;
  bool stop_ GUARDED_BY(wakeMu_) = false;
  // The task's timer (a timerfd on the monotonic clock) and the descriptor its wake-ups and
  // the stop are told through (an eventfd); both -1 when the task is not started or they
  // could not be had. Made before the task starts and closed after it ended.
  int timerFd_ = -1;
  int wakeFd_ = -1;
  // The time the timer descriptor is set to (max: disarmed).
  base::TimePoint armed_ GUARDED_BY(mu_) = base::TimePoint::max();
  std::thread task_;
};

}  // namespace kcp
