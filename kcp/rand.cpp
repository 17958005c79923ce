/*
 * Loops over getrandom to fill buffers, from which conversation ids, seeds and the nonce chain's
 * reseeds are drawn.
 */
#include "kcp/rand.h"

// Must precede md5.h, which otherwise doesn't declare the Weak namespace.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/endian.h"

namespace kcp {

bool FillRandom(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short read just moves the offset; the loop asks for the remainder.
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t RandomConv() {
  uint8_t b[4];
  if (!FillRandom(b, sizeof b)) return 0;
  return base::GetU32(b);
}

uint64_t RandomSeed() {
  // Zeroed since the fill's result is ignored: an immediate failure yields 0.
  uint8_t b[8] = {};
  FillRandom(b, sizeof b);
  return base::GetU64(b);
}

void nonceMD5::Fill(uint8_t* dst, size_t n) {
  // A failed reseed is not fatal: the chain simply continues from its present state.
  if (data_[0] == 0) FillRandom(data_, NONCE_SIZE);
  CryptoPP::Weak::MD5().CalculateDigest(data_, data_, NONCE_SIZE);
  std::memcpy(dst, data_, std::min(n, NONCE_SIZE));
}

}  // namespace kcp
