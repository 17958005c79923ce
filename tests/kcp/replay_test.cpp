#include "kcp/replay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/endian.h"
#include "kcp/conv_memory.h"

namespace kcp {
namespace {

using namespace std::chrono_literals;

// A datagram whose key bytes (behind the nonce) encode i; the nonce differs every call.
std::vector<uint8_t> datagram(uint64_t i, uint8_t nonceByte = 0) {
  std::vector<uint8_t> d(48, 0);
  std::memset(d.data(), nonceByte, 16);
  base::PutU64(d.data() + 16, i);
  base::PutU64(d.data() + 24, ~i);
  return d;
}

TEST(ReplayCache, KnowsWhatItRecordedWhateverTheNonce) {
  replayCache c(1000, 60s);
  const base::TimePoint t{1s};
  auto d = datagram(7);
  const uint64_t k = c.Key(d.data(), d.size());
  EXPECT_FALSE(c.Seen(k, t));
  c.Record(k, t);
  EXPECT_TRUE(c.Seen(k, t));
  auto sameBody = datagram(7, 0xEE);
  EXPECT_TRUE(c.Seen(c.Key(sameBody.data(), sameBody.size()), t));
  for (uint64_t i : {6u, 8u}) {
    auto other = datagram(i);
    EXPECT_FALSE(c.Seen(c.Key(other.data(), other.size()), t)) << i;
  }
  // Byte 31 is the last one the key covers; byte 32 is not covered.
  auto late = datagram(7);
  late[31] ^= 1;
  EXPECT_FALSE(c.Seen(c.Key(late.data(), late.size()), t));
  auto beyond = datagram(7);
  beyond[32] ^= 1;
  EXPECT_TRUE(c.Seen(c.Key(beyond.data(), beyond.size()), t));
  c.Record(k, t);
  EXPECT_EQ(c.Size(), 1u) << "a key is kept once";
}

// Every key is kept for at least one window, at most two, and memory stays bounded however
// many keys arrive.
TEST(ReplayCache, ForgetsByAgeAndByCountWithinItsBound) {
  const size_t cap = 5000;
  replayCache c(cap, 10s);
  base::TimePoint t{1s};
  auto key = [&](uint64_t i) {
    auto d = datagram(i);
    return c.Key(d.data(), d.size());
  };
  c.Record(key(1), t);
  t += 9s;
  EXPECT_TRUE(c.Seen(key(1), t));
  t += 2s;  // the first generation is over: it is kept one more window
  c.Record(key(2), t);
  EXPECT_TRUE(c.Seen(key(1), t));
  t += 11s;
  EXPECT_FALSE(c.Seen(key(1), t)) << "two windows on";
  EXPECT_TRUE(c.Seen(key(2), t));
  t += 11s;
  EXPECT_FALSE(c.Seen(key(2), t));
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.MemoryBytes(), 0u) << "an idle cache holds no table";

  // A flood of keys within one window: the newest cap are always known.
  size_t peak = 0;
  for (uint64_t i = 100; i < 100 + 10 * cap; i++) {
    c.Record(key(i), t);
    peak = std::max(peak, c.MemoryBytes());
    ASSERT_LE(c.Size(), 2 * cap);
  }
  for (uint64_t i = 100 + 9 * cap; i < 100 + 10 * cap; i++) ASSERT_TRUE(c.Seen(key(i), t)) << i;
  EXPECT_FALSE(c.Seen(key(100), t));
  EXPECT_LE(peak, 2 * 4 * cap * sizeof(uint64_t)) << "two tables at most twice the capacity";
}

// Every id is remembered for at least one horizon and at most two, or until capacity more
// have come; the filters never outgrow their bound, and ids never recorded are rarely taken
// for seen ones.
TEST(ConvMemory, RemembersForTheHorizonWithinItsBound) {
  const size_t cap = 4096;
  convMemory m(10s, cap);
  base::TimePoint t{1s};
  m.Record(1, t);
  t += 9s;
  EXPECT_TRUE(m.Seen(1, t));
  t += 2s;  // a rotation: 1 is in the older filter now
  EXPECT_TRUE(m.Seen(1, t));
  m.Record(2, t);
  t += 9s;
  EXPECT_TRUE(m.Seen(1, t) && m.Seen(2, t));
  t += 2s;  // a second rotation: 1 goes
  EXPECT_FALSE(m.Seen(1, t));
  EXPECT_TRUE(m.Seen(2, t));
  m.Record(3, t);
  t += 20s;  // quiet for two horizons: nothing is left
  EXPECT_FALSE(m.Seen(2, t) || m.Seen(3, t));

  // Filled to capacity: the rate of false positives among ids never recorded.
  convMemory full(24h, cap);
  for (uint32_t i = 0; i < cap; i++) full.Record(0x10000000u + i * 7919u, t);
  size_t falsePositives = 0;
  const uint32_t probes = 200000;
  for (uint32_t i = 0; i < probes; i++) falsePositives += full.Seen(0x80000000u + i, t);
  EXPECT_LT(static_cast<double>(falsePositives) / probes, 2e-3) << falsePositives;
  for (uint32_t i = 0; i < cap; i += 97) EXPECT_TRUE(full.Seen(0x10000000u + i * 7919u, t));
  const size_t bound = 2 * cap * convMemory::BITS_PER_ID / 8;
  EXPECT_LE(full.MemoryBytes(), bound);
  // One more than capacity rotates: the memory stays where it was.
  for (uint32_t i = 0; i < 3 * cap; i++) full.Record(i, t);
  EXPECT_LE(full.MemoryBytes(), bound);
}

}  // namespace
}  // namespace kcp
