#include "kcp/conv_memory.h"

#include <algorithm>

#include "base/endian.h"
#include "kcp/rand.h"

namespace kcp {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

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
  uint8_t s[16] = {};
  FillRandom(s, sizeof s);
  seed_[0] = base::GetU64(s);
  seed_[1] = base::GetU64(s + 8);
}

bool convMemory::contains(const filter& f, uint32_t conv) const {
  if (f.words.empty()) return false;
  const uint64_t h1 = mix(conv ^ seed_[0]), h2 = mix(conv ^ seed_[1]) | 1;
  for (unsigned i = 0; i < PROBES; i++) {
    const uint64_t bit = (h1 + i * h2) & (bits_ - 1);
    if ((f.words[bit / 64] & (1ull << (bit % 64))) == 0) return false;
  }
  return true;
}

void convMemory::rotateIfDue(base::TimePoint now) {
  if (currentStart_ == base::TimePoint{}) currentStart_ = now;
  if (current_.count < capacity_ && now - currentStart_ < horizon_) return;
  // The older filter's words are cleared and reused for the next generation; after a quiet
  // spell of two horizons both go.
  const bool bothOld = now - currentStart_ >= 2 * horizon_;
  std::swap(previous_, current_);
  for (filter* f : {&current_, bothOld ? &previous_ : nullptr}) {
    if (f == nullptr) continue;
    std::fill(f->words.begin(), f->words.end(), 0);
    f->count = 0;
  }
  currentStart_ = now;
}

bool convMemory::Seen(uint32_t conv, base::TimePoint now) {
  rotateIfDue(now);
  return contains(current_, conv) || contains(previous_, conv);
}

void convMemory::Record(uint32_t conv, base::TimePoint now) {
  rotateIfDue(now);
  if (current_.words.empty()) current_.words.assign(bits_ / 64, 0);
  const uint64_t h1 = mix(conv ^ seed_[0]), h2 = mix(conv ^ seed_[1]) | 1;
  for (unsigned i = 0; i < PROBES; i++) {
    const uint64_t bit = (h1 + i * h2) & (bits_ - 1);
    current_.words[bit / 64] |= 1ull << (bit % 64);
  }
  current_.count++;
}

size_t convMemory::MemoryBytes() const {
  return (current_.words.capacity() + previous_.words.capacity()) * sizeof(uint64_t);
}

}  // namespace kcp
