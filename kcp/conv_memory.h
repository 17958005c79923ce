// The listener's long memory of the conversation ids of the sessions it opened, so that a
// captured session start sent again, hours later and from any address, opens nothing: a genuine
// client draws a fresh random id for every session. Two Bloom filters of fixed size take turns:
// ids go into the newer one, lookups ask both, and the older is dropped (its memory cleared for
// reuse) when the newer one is older than `horizon` or holds `capacity` ids. An id is therefore
// remembered for at least `horizon` unless more than `capacity` sessions opened since.
//
// A new id is taken for one seen with probability (ids remembered) / 2^32, plus the filters'
// false positives: with 16 bits and 11 probes per id, at most 4.6e-4 per filled filter, far
// less below capacity (under 1e-12 at a tenth of it). Not thread-safe: one task owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/sync.h"
#include "kcp/rand.h"

namespace kcp {

inline constexpr size_t CONV_MEMORY_CAPACITY = 1 << 20;  // ids per filter: 2 MB each
inline constexpr std::chrono::hours CONV_MEMORY_HORIZON{24};

class convMemory {
 public:
  static constexpr size_t BITS_PER_ID = 16;
  static constexpr unsigned PROBES = 11;

  explicit convMemory(std::chrono::nanoseconds horizon = CONV_MEMORY_HORIZON,
                      size_t capacity = CONV_MEMORY_CAPACITY);
  convMemory(const convMemory&) = delete;
  convMemory& operator=(const convMemory&) = delete;

  bool Seen(uint32_t conv, base::TimePoint now);
  void Record(uint32_t conv, base::TimePoint now);
  // Bytes the filters hold (for tests and figures): at most two filters of capacity *
  // BITS_PER_ID bits, rounded up to a power of two.
  size_t MemoryBytes() const;

 private:
  struct filter {
    std::vector<uint64_t> words;  // allocated with the first id
    size_t count = 0;
  };
  bool contains(const filter& f, uint32_t conv) const;
  // Calls visit(word, mask) for each of conv's PROBES bits.
  template <class Visit>
  void forEachBit(uint32_t conv, Visit visit) const {
    const uint64_t h1 = Mix64(conv ^ seed_[0]), h2 = Mix64(conv ^ seed_[1]) | 1;
    for (unsigned i = 0; i < PROBES; i++) {
      const uint64_t bit = (h1 + i * h2) & (bits_ - 1);
      visit(bit / 64, 1ull << (bit % 64));
    }
  }
  void rotateIfDue(base::TimePoint now);

  const std::chrono::nanoseconds horizon_;
  const size_t capacity_;
  const size_t bits_;  // a power of two
  uint64_t seed_[2] = {};
  filter current_;
  filter previous_;
  base::TimePoint currentStart_{};
};

}  // namespace kcp
