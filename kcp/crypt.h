// Whole-datagram packet ciphers behind one interface, BlockCrypt; each transforms the bytes it
// is given (in place here) and knows nothing of the datagram layout. Every BlockCrypt is safe
// for concurrent use: scratch lives on the caller's stack (Salsa20's keystream state per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace kcp {

// A packet cipher. Encrypt and Decrypt write the transformed bytes of src into dst, allocate
// nothing and cannot fail. Any number of calls may run at once on one object, from any thread.
class BlockCrypt {
 public:
  BlockCrypt() = default;
  BlockCrypt(const BlockCrypt&) = delete;
  BlockCrypt& operator=(const BlockCrypt&) = delete;
  virtual ~BlockCrypt() = default;

  // REQUIRES: dst.size() >= src.size(); dst and src are the same bytes or do not overlap.
  // REQUIRES (Salsa20 only): src.size() >= 8.
  virtual void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const = 0;
  virtual void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const = 0;
  // Encrypts each buffer in place, as Encrypt(b, b) would, one after another; a cipher that
  // can overlap independent buffers (AES with the processor's instructions) does so.
  virtual void EncryptEach(std::span<const std::span<uint8_t>> bufs) const {
    for (const std::span<uint8_t>& b : bufs) Encrypt(b, b);
  }
};

// A constructor's result: the cipher, or the key-size error and no cipher.
struct NewCryptResult {
  std::shared_ptr<BlockCrypt> crypt;
  base::Error err;
};

// Block ciphers in whole-buffer cipher feedback, restarted from the fixed initial vector for
// every buffer (8-byte block ciphers use its first 8 bytes). Accepted key lengths in bytes:
NewCryptResult NewAESBlockCrypt(std::span<const uint8_t> key);        // 16, 24, 32
NewCryptResult NewTwofishBlockCrypt(std::span<const uint8_t> key);    // 16, 24, 32
NewCryptResult NewTripleDESBlockCrypt(std::span<const uint8_t> key);  // 24 (EDE, three keys)
NewCryptResult NewCast5BlockCrypt(std::span<const uint8_t> key);      // 16
NewCryptResult NewBlowfishBlockCrypt(std::span<const uint8_t> key);   // 1 to 56
NewCryptResult NewXTEABlockCrypt(std::span<const uint8_t> key);       // 16 (64 rounds)
NewCryptResult NewTEABlockCrypt(std::span<const uint8_t> key);        // 16 (16 rounds, 8 cycles)

// Salsa20/20 keystream over bytes 8.. of each buffer, with bytes 0..7 as the nonce (left as
// they are). The key is its first 32 bytes, a shorter one padded with zero bytes.
NewCryptResult NewSalsa20BlockCrypt(std::span<const uint8_t> key);
// XOR with a 1500-byte table derived from the key (PBKDF2-HMAC-SHA-1, 32 iterations, the
// protocol's table salt); bytes from position 1500 on are left as they are.
NewCryptResult NewSimpleXORBlockCrypt(std::span<const uint8_t> key);
// Copies src to dst; the key is ignored.
NewCryptResult NewNoneBlockCrypt(std::span<const uint8_t> key = {});

// PBKDF2 (RFC 2898) with HMAC-SHA-1: outLen bytes from password and salt.
std::vector<uint8_t> PBKDF2SHA1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                unsigned iterations, size_t outLen);

}  // namespace kcp
