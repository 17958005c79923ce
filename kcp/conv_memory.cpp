#include "kcp/conv_memory.h"

#include <algorithm>

#include "kcp/rand.h"

namespace kcp {

namespace {

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 64;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

convMemory::convMemory(std::chrono::nanoseconds horizon, size_t capacity)
    : horizon_(horizon),
      capacity_(std::max<size_t>(capacity, 1)),
      bits_(powerOfTwoAtLeast(capacity_ * BITS_PER_ID)) {
  // A secret seed keeps a sender who picks the ids from aiming them at the same bits.
  seed_[0] = RandomSeed();
  seed_[1] = RandomSeed();
}

bool convMemory::contains(const filter& f, uint32_t conv) const {
  if (f.words.empty()) return false;
  bool all = true;
  forEachBit(conv, [&](size_t word, uint64_t mask) { all = all && (f.words[word] & mask) != 0; });
  return all;
}

void convMemory::rotateIfDue(base::TimePoint now) {
  if (currentStart_ == base::TimePoint{}) currentStart_ = now;
  if (current_.count < capacity_ && now - currentStart_ < horizon_) return;
  // The older filter's words are cleared and reused for the next generation; after a quiet
  // spell of two horizons both go.
  const bool bothOld = now - currentStart_ >= 2 * horizon_;
  std::swap(previous_, current_);
  auto clear = [](filter& f) {
    std::fill(f.words.begin(), f.words.end(), 0);
    f.count = 0;
  };
  clear(current_);
  if (bothOld) clear(previous_);
  currentStart_ = now;
}

bool convMemory::Seen(uint32_t conv, base::TimePoint now) {
  rotateIfDue(now);
  return contains(current_, conv) || contains(previous_, conv);
}

void convMemory::Record(uint32_t conv, base::TimePoint now) {
  rotateIfDue(now);
  if (current_.words.empty()) current_.words.assign(bits_ / 64, 0);
  forEachBit(conv, [&](size_t word, uint64_t mask) { current_.words[word] |= mask; });
  current_.count++;
}

size_t convMemory::MemoryBytes() const {
  return (current_.words.capacity() + previous_.words.capacity()) * sizeof(uint64_t);
}

}  // namespace kcp
