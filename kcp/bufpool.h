// The process-wide pool of MAX_DATAGRAM_SIZE-byte buffers shared by KCP segment payloads,
// the FEC decoder and the datagram reader. Thread-safe. A buffer taken from the pool may hold
// stale bytes from its previous use; only what the taker writes is meaningful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace kcp {

inline constexpr size_t MAX_DATAGRAM_SIZE = 1500;

class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Returns a buffer of MAX_DATAGRAM_SIZE bytes, reused when one is free.
  uint8_t* Get();
  // REQUIRES: buf came from Get() of this pool and is not used afterwards. nullptr is ignored.
  void Put(uint8_t* buf);
  // Number of buffers currently waiting in the free list.
  size_t FreeCount();
  // Releases the buffers that stayed in the free list through the whole time since the
  // last call (its low-water mark): what a burst left behind goes back to the system once
  // the pool has spent one period without needing it. Returns how many were released.
  size_t Trim();

 private:
  base::Mutex mu_;
  std::vector<uint8_t*> free_ GUARDED_BY(mu_);
  size_t lowWater_ GUARDED_BY(mu_) = 0;
};

// The one pool of the process. It is never destroyed, so tasks still running while the
// process exits can keep giving buffers back.
BufferPool& datagramBufferPool();

}  // namespace kcp
