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

// A burst's buffers go back once a whole period passed without the pool needing them; what
// was in use during the period stays.
TEST(BufferPoolTest, TrimReleasesWhatAPeriodLeftUnused) {
  BufferPool pool;
  std::vector<uint8_t*> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(pool.Get());
  for (uint8_t* b : burst) pool.Put(b);
  EXPECT_EQ(pool.Trim(), 0u) << "the buffers were in use during this period";
  EXPECT_EQ(pool.FreeCount(), 100u);
  // The next period needs ten of them at most.
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t*> few;
    for (int i = 0; i < 10; ++i) few.push_back(pool.Get());
    for (uint8_t* b : few) pool.Put(b);
  }
  EXPECT_EQ(pool.Trim(), 90u);
  EXPECT_EQ(pool.FreeCount(), 10u);
  // A period with no use at all releases the rest.
  EXPECT_EQ(pool.Trim(), 10u);
  EXPECT_EQ(pool.FreeCount(), 0u);
  uint8_t* b = pool.Get();
  b[MAX_DATAGRAM_SIZE - 1] = 1;
  pool.Put(b);
}

TEST(BufferPoolTest, ProcessPoolIsOneInstance) {
  EXPECT_EQ(&datagramBufferPool(), &datagramBufferPool());
}

}  // namespace
}  // namespace kcp
