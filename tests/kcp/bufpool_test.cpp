#include "kcp/bufpool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kcp {
namespace {

TEST(BufferPoolTest, ReusesReturnedBuffersAndIsSafeAcrossThreads) {
  BufferPool pool;
  uint8_t* a = pool.Get();
  uint8_t* b = pool.Get();
  ASSERT_NE(a, b);
  a[MAX_DATAGRAM_SIZE - 1] = 0x5A;  // the full size is usable
  pool.Put(a);
  pool.Put(nullptr);
  EXPECT_EQ(pool.FreeCount(), 1u);
  EXPECT_EQ(pool.Get(), a);
  pool.Put(a);
  pool.Put(b);

  // Buffers taken on one thread and given back on another, as segments are.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<uint8_t*> held;
      for (int i = 0; i < 2000; ++i) {
        uint8_t* buf = pool.Get();
        buf[0] = static_cast<uint8_t>(t);
        buf[MAX_DATAGRAM_SIZE - 1] = static_cast<uint8_t>(i);
        held.push_back(buf);
        if (held.size() == 8) {
          for (uint8_t* h : held) pool.Put(h);
          held.clear();
        }
      }
      for (uint8_t* h : held) pool.Put(h);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(pool.FreeCount(), 2u);
  EXPECT_LE(pool.FreeCount(), 2u + 4 * 8);
}

TEST(BufferPoolTest, ProcessPoolIsOneInstance) {
  EXPECT_EQ(&datagramBufferPool(), &datagramBufferPool());
}

}  // namespace
}  // namespace kcp
