// Random material for the datagram layer: the operating system's cryptographic source, and
// nonceMD5, the per-session chain of 16-byte nonces (each link is the MD5 of the previous
// one, reseeded from the system source whenever a link starts with a zero byte).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcp {

// Fills buf from the system's cryptographic random source; false if it failed.
bool FillRandom(uint8_t* buf, size_t n);

// A conversation id: 4 random bytes read little-endian, 0 if the source failed.
uint32_t RandomConv();

// 8 random bytes read little-endian (0 if the source failed): the secret seed of a table keyed
// by what a sender chooses, so that the sender cannot aim its keys at one place of it.
uint64_t RandomSeed();

// A 64-bit finaliser: every input bit changes about half the output bits. The hash of those
// tables, applied to the key mixed with the seed.
inline uint64_t Mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

class nonceMD5 {
 public:
  static constexpr size_t NONCE_SIZE = 16;

  // Advances the chain and copies the first min(16, n) bytes of the new link into dst.
  void Fill(uint8_t* dst, size_t n);

  // The current state of the chain (for tests).
  const uint8_t* data() const { return data_; }

 private:
  uint8_t data_[NONCE_SIZE] = {};
};

}  // namespace kcp
