#include "kcp/bufpool.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace kcp {

BufferPool::~BufferPool() {
  base::MutexLock lk(mu_);
  for (uint8_t* b : free_) delete[] b;
  free_.clear();
}

uint8_t* BufferPool::Get() {
  {
    base::MutexLock lk(mu_);
    if (!free_.empty()) {
      uint8_t* b = free_.back();
      free_.pop_back();
      lowWater_ = std::min(lowWater_, free_.size());
      return b;
    }
    // Even one miss makes the next Trim release nothing.
    lowWater_ = 0;
  }
  return new uint8_t[MAX_DATAGRAM_SIZE];
}

void BufferPool::Put(uint8_t* buf) {
  if (buf == nullptr) return;
  base::MutexLock lk(mu_);
  // With no room to keep it the buffer goes back to the system: giving one back must never
  // fail, it is done on every way out of every task.
  try {
    free_.push_back(buf);
  } catch (const std::bad_alloc&) {
    delete[] buf;
  }
}

size_t BufferPool::Trim() {
  std::vector<uint8_t*> idle;
  {
    base::MutexLock lk(mu_);
    // If 10 free buffers dip to 4 and recover to 9, 4 go and 5 stay.
    const size_t n = std::min(lowWater_, free_.size());
    // The oldest entries: the front of the list is the last to be handed out again.
    idle.assign(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(n));
    free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(n));
    free_.shrink_to_fit();
    // The next period's mark starts from what remains.
    lowWater_ = free_.size();
  }
  for (uint8_t* b : idle) delete[] b;
  return idle.size();
}

size_t BufferPool::FreeCount() {
  base::MutexLock lk(mu_);
  return free_.size();
}

BufferPool& datagramBufferPool() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

}  // namespace kcp
