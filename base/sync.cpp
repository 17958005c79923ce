#include "base/sync.h"

#include <algorithm>

namespace base {

bool DieEvent::Fire() {
  MutexLock lk(mu_);
  if (fired_.exchange(true, std::memory_order_acq_rel)) return false;
  cv_.NotifyAll();
  // The wake-ups happen under mu_, so a subscriber that unsubscribes (and may then free its
  // mutex and condition) waits until they are done; woken from a copy of the list outside
  // it, a subscriber that had just left was touched after it was gone.
  for (const auto& s : subscribers_) {
    // Taking the waiter's mutex orders this wake-up after its condition check.
    { MutexLock waiter(*s.mu); }
    s.cv->NotifyAll();
  }
  return true;
}

bool DieEvent::WaitUntil(TimePoint deadline) {
  MutexLock lk(mu_);
  while (!Fired()) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  return Fired();
}

int DieEvent::Subscribe(Mutex* mu, CondVar* cv) {
  MutexLock lk(mu_);
  int h = nextHandle_++;
  subscribers_.push_back({h, mu, cv});
  return h;
}

void DieEvent::Unsubscribe(int handle) {
  MutexLock lk(mu_);
  std::erase_if(subscribers_, [handle](const Subscriber& s) { return s.handle == handle; });
}

}  // namespace base
