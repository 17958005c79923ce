#include "kcp/aes_lanes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORVANE_AES_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_AES
#define HWCAP_AES (1 << 3)  // the Linux value, for C libraries whose headers lack it
#endif
#define ORVANE_AES_ARM 1
#endif

namespace kcp {
namespace {

constexpr size_t BLOCK = 16;

// The lanes must live in registers: a loop over them left rolled keeps every state on the
// stack and loads and stores it around each round.
#define ORVANE_LANES_UNROLLED _Pragma("GCC unroll 8")
constexpr int MAX_LANES = 8;

uint8_t rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

// The substitution box, generated rather than tabled: p runs through every non-zero field
// element as powers of 3 while q follows its inverse, and the box is the affine map of q.
struct SubstitutionBox {
  uint8_t v[256];
  SubstitutionBox() {
    uint8_t p = 1, q = 1;
    do {
      p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
      q = static_cast<uint8_t>(q ^ (q << 1));
      q = static_cast<uint8_t>(q ^ (q << 2));
      q = static_cast<uint8_t>(q ^ (q << 4));
      if (q & 0x80) q ^= 0x09;
      v[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    v[0] = 0x63;
  }
};

// The key schedule, in bytes: round key r is bytes [16r, 16r + 16). Returns the round count.
int expandKey(std::span<const uint8_t> key, uint8_t* out) {
  static const SubstitutionBox sbox;
  const int nk = static_cast<int>(key.size() / 4);
  const int rounds = nk + 6;
  const int words = 4 * (rounds + 1);
  std::memcpy(out, key.data(), key.size());
  uint8_t rcon = 1;
  for (int i = nk; i < words; ++i) {
    uint8_t t[4];
    std::memcpy(t, out + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(sbox.v[t[1]] ^ rcon);
      t[1] = sbox.v[t[2]];
      t[2] = sbox.v[t[3]];
      t[3] = sbox.v[first];
      rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon & 0x80) ? 0x1B : 0));
    } else if (nk > 6 && i % nk == 4) {
      for (uint8_t& b : t) b = sbox.v[b];
    }
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(out[4 * (i - nk) + j] ^ t[j]);
  }
  return rounds;
}

// One buffer's share of a step: its full blocks, then a tail of fewer than 16 bytes.
struct lane {
  uint8_t* p = nullptr;
  size_t full = 0;
  size_t tail = 0;
};

size_t stepsOf(const lane* lanes, int n) {
  size_t steps = 0;
  for (int l = 0; l < n; ++l) steps = std::max(steps, lanes[l].full + (lanes[l].tail ? 1 : 0));
  return steps;
}

void xorTail(uint8_t* p, const uint8_t* ks, size_t n) {
  for (size_t k = 0; k < n; ++k) p[k] ^= ks[k];
}

#if defined(ORVANE_AES_X86)

// L lanes in lock step; lanes past the real ones hold empty work and only fill the pipeline.
template <int L>
__attribute__((target("aes,sse2"))) void encryptLanes(const uint8_t* rkBytes, int rounds,
                                                      const uint8_t* iv, const lane* lanes) {
  __m128i rk[15];
  for (int r = 0; r <= rounds; ++r)
    rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(rkBytes + BLOCK * r));
  __m128i prev[L];
  for (int l = 0; l < L; ++l) prev[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  const size_t steps = stepsOf(lanes, L);
  for (size_t i = 0; i < steps; ++i) {
    __m128i s[L];
    ORVANE_LANES_UNROLLED
    for (int l = 0; l < L; ++l) s[l] = _mm_xor_si128(prev[l], rk[0]);
    for (int r = 1; r < rounds; ++r) {
      ORVANE_LANES_UNROLLED
      for (int l = 0; l < L; ++l) s[l] = _mm_aesenc_si128(s[l], rk[r]);
    }
    ORVANE_LANES_UNROLLED
    for (int l = 0; l < L; ++l) s[l] = _mm_aesenclast_si128(s[l], rk[rounds]);
    ORVANE_LANES_UNROLLED
    for (int l = 0; l < L; ++l) {
      const lane& ln = lanes[l];
      if (i < ln.full) {
        auto* q = reinterpret_cast<__m128i*>(ln.p + BLOCK * i);
        prev[l] = _mm_xor_si128(_mm_loadu_si128(q), s[l]);
        _mm_storeu_si128(q, prev[l]);
      } else if (i == ln.full && ln.tail > 0) {
        alignas(16) uint8_t ks[BLOCK];
        _mm_store_si128(reinterpret_cast<__m128i*>(ks), s[l]);
        xorTail(ln.p + BLOCK * i, ks, ln.tail);
      }
    }
  }
}

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) != 0 && (d & bit_SSE2) != 0;
}

#elif defined(ORVANE_AES_ARM)

template <int L>
__attribute__((target("+crypto"))) void encryptLanes(const uint8_t* rkBytes, int rounds,
                                                     const uint8_t* iv, const lane* lanes) {
  uint8x16_t rk[15];
  for (int r = 0; r <= rounds; ++r) rk[r] = vld1q_u8(rkBytes + BLOCK * r);
  uint8x16_t prev[L];
  for (int l = 0; l < L; ++l) prev[l] = vld1q_u8(iv);
  const size_t steps = stepsOf(lanes, L);
  for (size_t i = 0; i < steps; ++i) {
    uint8x16_t s[L];
    ORVANE_LANES_UNROLLED
    for (int l = 0; l < L; ++l) s[l] = prev[l];
    // The instruction adds the round key before substituting, so the schedule runs one ahead
    // of the x86 form and the last key is added on its own.
    for (int r = 0; r < rounds - 1; ++r) {
      ORVANE_LANES_UNROLLED
      for (int l = 0; l < L; ++l) s[l] = vaesmcq_u8(vaeseq_u8(s[l], rk[r]));
    }
    ORVANE_LANES_UNROLLED
    for (int l = 0; l < L; ++l) s[l] = veorq_u8(vaeseq_u8(s[l], rk[rounds - 1]), rk[rounds]);
    ORVANE_LANES_UNROLLED
    for (int l = 0; l < L; ++l) {
      const lane& ln = lanes[l];
      if (i < ln.full) {
        uint8_t* q = ln.p + BLOCK * i;
        prev[l] = veorq_u8(vld1q_u8(q), s[l]);
        vst1q_u8(q, prev[l]);
      } else if (i == ln.full && ln.tail > 0) {
        uint8_t ks[BLOCK];
        vst1q_u8(ks, s[l]);
        xorTail(ln.p + BLOCK * i, ks, ln.tail);
      }
    }
  }
}

bool detect() { return (getauxval(AT_HWCAP) & HWCAP_AES) != 0; }

#else

bool detect() { return false; }

#endif

}  // namespace

bool aesLanesSupported() {
  static const bool supported = detect();
  return supported;
}

AesLanes::AesLanes(std::span<const uint8_t> key, const uint8_t (&iv)[16]) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return;
  std::memcpy(iv_, iv, sizeof iv_);
  rounds_ = expandKey(key, roundKeys_);
  usable_ = aesLanesSupported();
}

AesLanes::~AesLanes() { std::memset(roundKeys_, 0, sizeof roundKeys_); }

void AesLanes::EncryptEach(std::span<const std::span<uint8_t>> bufs) const {
#if defined(ORVANE_AES_X86) || defined(ORVANE_AES_ARM)
  for (size_t at = 0; at < bufs.size();) {
    const int n = static_cast<int>(std::min<size_t>(MAX_LANES, bufs.size() - at));
    lane lanes[MAX_LANES];
    for (int l = 0; l < n; ++l) {
      const std::span<uint8_t> b = bufs[at + static_cast<size_t>(l)];
      lanes[l] = {b.data(), b.size() / BLOCK, b.size() % BLOCK};
    }
    // The narrowest kernel that holds them: idle lanes cost a full share of every step.
    if (n == 1) {
      encryptLanes<1>(roundKeys_, rounds_, iv_, lanes);
    } else if (n == 2) {
      encryptLanes<2>(roundKeys_, rounds_, iv_, lanes);
    } else if (n <= 4) {
      encryptLanes<4>(roundKeys_, rounds_, iv_, lanes);
    } else {
      encryptLanes<8>(roundKeys_, rounds_, iv_, lanes);
    }
    at += static_cast<size_t>(n);
  }
#else
  (void)bufs;
#endif
}

}  // namespace kcp
