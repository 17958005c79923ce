#include "base/sync.h"

#include <algorithm>

namespace base {

bool DieEvent::Fire() {
  std::vector<Subscriber> toWake;
  {
    MutexLock lk(mu_);
    if (fired_.exchange(true, std::memory_order_acq_rel)) return false;
    toWake = subscribers_;
  }
  cv_.NotifyAll();
  for (const auto& s : toWake) {
    // Taking the waiter's mutex orders this wake-up after its condition check.
    { MutexLock lk(*s.mu); }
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
