/*
 * Remembers keyed hashes of datagrams so that a repeat is recognised, within bounded memory. In
 * replayCache, Record adds to the current table and Seen searches both; each first calls
 * rotateIfDue, which retires a full or outdated table. openingMemory instead scans a short list
 * and gives it up on overflow. Every object draws its own seeds, so a key means something only to
 * the object that made it.
 */
#include "kcp/replay.h"

#include <cassert>

#include "base/endian.h"
#include "kcp/rand.h"

namespace kcp {

namespace {

constexpr size_t INITIAL_SLOTS = 1024;

}  // namespace

replayCache::replayCache(size_t capacity, std::chrono::nanoseconds window)
    : capacity_(capacity), window_(window) {
  // A secret seed keeps a sender who chooses the bytes from aiming at one chain of the table.
  seed_[0] = RandomSeed();
  seed_[1] = RandomSeed();
}

uint64_t replayCache::Key(const uint8_t* datagram, [[maybe_unused]] size_t n) const {
  assert(n >= KEY_END);
  const uint64_t a = base::GetU64(datagram + 16), b = base::GetU64(datagram + 24);
  uint64_t k = Mix64(Mix64(a ^ seed_[0]) ^ b ^ seed_[1]);
  return k == 0 ? 1 : k;  // 0 marks an empty slot
}

bool replayCache::table::contains(uint64_t key) const {
  if (slots.empty()) return false;
  const size_t mask = slots.size() - 1;
  // Ends because insert leaves at least half the slots empty; the mask needs a power-of-two size.
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots[i] == key) return true;
    if (slots[i] == 0) return false;
  }
}

void replayCache::table::insert(uint64_t key) {
  // In 1024 slots the 513th key doubles the table, as 2 * 513 > 1024. The nested inserts then fill
  // at most a quarter of it, so they never grow it again.
  if (2 * (count + 1) > slots.size()) {
    std::vector<uint64_t> old(slots.empty() ? INITIAL_SLOTS : 2 * slots.size(), 0);
    old.swap(slots);
    count = 0;
    for (uint64_t k : old) {
      if (k != 0) insert(k);
    }
  }
  const size_t mask = slots.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots[i] == key) return;
    if (slots[i] == 0) {
      slots[i] = key;
      count++;
      return;
    }
  }
}

void replayCache::rotateIfDue(base::TimePoint now) {
  if (currentStart_ == base::TimePoint{}) currentStart_ = now;
  if (current_.count < capacity_ && now - currentStart_ < window_) return;
  // The older generation goes, with its memory; the newer one becomes the older. One that
  // stayed empty for a whole window leaves nothing behind.
  previous_ = std::move(current_);
  current_ = table{};
  currentStart_ = now;
}

bool replayCache::Seen(uint64_t key, base::TimePoint now) {
  rotateIfDue(now);
  return current_.contains(key) || previous_.contains(key);
}

void replayCache::Record(uint64_t key, base::TimePoint now) {
  rotateIfDue(now);
  // A key in the older generation is not copied forward, so recording it again does not prolong
  // its stay.
  if (previous_.contains(key)) return;
  current_.insert(key);
}

size_t replayCache::MemoryBytes() const {
  return (current_.slots.capacity() + previous_.slots.capacity()) * sizeof(uint64_t);
}

openingMemory::openingMemory() : seed_(RandomSeed()) {}

uint64_t openingMemory::Key(const uint8_t* p, size_t n) const {
  // Hashing the length in separates inputs whose zero-padded tails are equal, such as one byte 5
  // and the bytes 5, 0.
  uint64_t h = Mix64(seed_ ^ n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = Mix64(h ^ base::GetU64(p + i));
  uint64_t tail = 0;
  for (size_t j = 0; i + j < n; j++) tail |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  return Mix64(h ^ tail);
}

bool openingMemory::Contains(uint64_t key) const {
  for (uint64_t k : keys_) {
    if (k == key) return true;
  }
  return false;
}

void openingMemory::Record(uint64_t key) {
  if (overflowed_ || Contains(key)) return;
  // The 129th distinct key drops the whole list, and Contains answers false from then on.
  if (keys_.size() == CAPACITY) {
    overflowed_ = true;
    keys_ = {};
    return;
  }
  keys_.push_back(key);
}

}  // namespace kcp
