#include "kcp/bufpool.h"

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
      return b;
    }
  }
  return new uint8_t[MAX_DATAGRAM_SIZE];
}

void BufferPool::Put(uint8_t* buf) {
  if (buf == nullptr) return;
  base::MutexLock lk(mu_);
  free_.push_back(buf);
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
