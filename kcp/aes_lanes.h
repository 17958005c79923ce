// AES cipher feedback over several buffers at once, for the send path.
//
// Feedback encryption is serial within a buffer: each keystream block is the cipher of the
// ciphertext block just written, so one buffer keeps the processor's AES unit waiting on its
// own latency most of the time. Datagrams are encrypted independently, though, so here up to
// eight of them advance together, one block each per step, and their rounds overlap in the
// unit's pipeline. The bytes produced are exactly those of encrypting each buffer alone (full
// 16-byte feedback segments from the fixed initial vector, the last segment truncated).
//
// It needs the processor's AES instructions (AES-NI on x86-64, the cryptography extension on
// AArch64); usable() says whether they are there. Without them the caller keeps its own path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kcp {

class AesLanes {
 public:
  // key: 16, 24 or 32 bytes (anything else leaves the object unusable).
  AesLanes(std::span<const uint8_t> key, const uint8_t (&iv)[16]);
  ~AesLanes();
  AesLanes(const AesLanes&) = delete;
  AesLanes& operator=(const AesLanes&) = delete;

  bool usable() const { return usable_; }
  // Encrypts every buffer in place. Safe for concurrent calls. REQUIRES: usable().
  void EncryptEach(std::span<const std::span<uint8_t>> bufs) const;

 private:
  // Round keys in the standard byte order, one 16-byte block per round and one in front.
  alignas(16) uint8_t roundKeys_[15 * 16] = {};
  alignas(16) uint8_t iv_[16] = {};
  int rounds_ = 0;
  bool usable_ = false;
};

// Whether this processor has the AES instructions AesLanes uses.
bool aesLanesSupported();

}  // namespace kcp
