// The listener's memory of datagrams it has recently taken in, so that a captured datagram
// sent again (from any address) is recognised and dropped. A datagram is known by 16 bytes of
// its wire form right behind the nonce: the checksum and the start of the payload. A genuine
// sender never repeats them (they follow a fresh nonce through the cipher), and no cipher but
// the malleable ones lets them be altered without the checksum failing. The nonce itself is
// not covered by the checksum: with 8-byte-block ciphers, Salsa20 or the table XOR its bytes
// can be changed at will and the datagram still passes.
//
// Memory is bounded: two generations of at most `capacity` entries of 8 bytes, each in a table
// of at most twice `capacity` slots when that is a power of two; the older generation is
// forgotten when the newer one is full or older than `window`. A datagram is therefore remembered
// for at least `window` unless more than `capacity` others were recorded since. Not thread-safe:
// one task (the listener's receiver) owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/sync.h"

namespace kcp {

class replayCache {
 public:
  // Bytes from the start of a datagram that its key needs.
  static constexpr size_t KEY_END = 32;

  replayCache(size_t capacity, std::chrono::nanoseconds window);
  replayCache(const replayCache&) = delete;
  replayCache& operator=(const replayCache&) = delete;

  // The key of a datagram as it came off the wire. REQUIRES: n >= KEY_END.
  uint64_t Key(const uint8_t* datagram, size_t n) const;
  // Whether key was recorded and not yet forgotten.
  bool Seen(uint64_t key, base::TimePoint now);
  // Remembers key (a key already known is not added twice).
  void Record(uint64_t key, base::TimePoint now);

  // Keys remembered, and bytes the tables hold (for tests and figures).
  size_t Size() const { return current_.count + previous_.count; }
  size_t MemoryBytes() const;

 private:
  // An open-addressing set of non-zero 64-bit keys with linear probing; it starts small and
  // doubles while at most half full.
  struct table {
    std::vector<uint64_t> slots;
    size_t count = 0;
    bool contains(uint64_t key) const;
    void insert(uint64_t key);
  };
  void rotateIfDue(base::TimePoint now);

  const size_t capacity_;
  const std::chrono::nanoseconds window_;
  uint64_t seed_[2] = {};
  table current_;
  table previous_;
  base::TimePoint currentStart_{};
};

// A session's memory of the datagrams it took in with una 0 while none of its own data had
// been acknowledged yet: the only old datagrams that look like a peer that started again (see
// KCP::peer_reset), so a copy of one arriving later is dropped. A datagram is known by its
// plaintext from the checksum on, which a sender can alter unnoticed only with the ciphers
// that let a payload be edited and its checksum fixed (salsa20, xor, none); two genuine
// datagrams alike there carry the same news. Holds CAPACITY; past that it is Overflowed and
// tells nothing (its owner stops looking for resets). Not thread-safe.
class openingMemory {
 public:
  static constexpr size_t CAPACITY = 128;

  openingMemory();
  openingMemory(const openingMemory&) = delete;
  openingMemory& operator=(const openingMemory&) = delete;

  // The key of a decrypted datagram p[0, n) that starts at its checksum. REQUIRES: n >= 4.
  uint64_t Key(const uint8_t* p, size_t n) const;
  bool Contains(uint64_t key) const;
  void Record(uint64_t key);
  bool Overflowed() const { return overflowed_; }

 private:
  uint64_t seed_ = 0;
  std::vector<uint64_t> keys_;  // allocated with the first key: most sessions record a few
  bool overflowed_ = false;
};

}  // namespace kcp
