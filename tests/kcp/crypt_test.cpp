// Packet ciphers: published vectors through our objects, whole-buffer cipher feedback against
// the library's own CFB mode, round trips in place, key sizes, and concurrent use.
#include "kcp/crypt.h"

#include "kcp/aes_lanes.h"

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/cpu.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/salsa.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol_constants.h"

namespace kcp {
namespace {

using Bytes = std::vector<uint8_t>;
using Ctor = NewCryptResult (*)(std::span<const uint8_t>);

Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes counting(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::shared_ptr<BlockCrypt> make(Ctor ctor, const Bytes& key) {
  auto [c, err] = ctor(key);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(c, nullptr);
  return c;
}

Bytes encrypted(const BlockCrypt& c, Bytes b) {
  c.Encrypt(b, b);
  return b;
}

// The raw block encryption E(x) of a feedback-mode object, obtained through Encrypt alone:
// encrypting B zero bytes gives E(IV); a two-block buffer whose first block encrypts to x
// then carries E(x) in its second block.
Bytes rawEncrypt(const BlockCrypt& c, size_t bs, const Bytes& x) {
  Bytes eiv = encrypted(c, Bytes(bs, 0));
  Bytes buf(2 * bs, 0);
  for (size_t j = 0; j < bs; ++j) buf[j] = eiv[j] ^ x[j];
  buf = encrypted(c, buf);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + bs), x);
  return Bytes(buf.begin() + bs, buf.end());
}

// TEA as Wheeler and Needham give it, big-endian words, for any number of cycles.
Bytes referenceTEA(const Bytes& key, const Bytes& block, int cycles) {
  auto be = [](const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  uint32_t k[4] = {be(&key[0]), be(&key[4]), be(&key[8]), be(&key[12])};
  uint32_t v0 = be(&block[0]), v1 = be(&block[4]), sum = 0;
  for (int i = 0; i < cycles; ++i) {
    sum += 0x9E3779B9;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  Bytes out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(v0 >> (24 - 8 * i));
    out[4 + i] = static_cast<uint8_t>(v1 >> (24 - 8 * i));
  }
  return out;
}

struct KnownAnswer {
  const char* name;
  Ctor ctor;
  size_t block;
  const char *key, *plain, *cipher;
};

TEST(CryptTest, BlockCiphersMatchPublishedVectors) {
  const KnownAnswer cases[] = {
      // FIPS-197 appendix C
      {"aes-128", NewAESBlockCrypt, 16, "000102030405060708090a0b0c0d0e0f",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"aes-192", NewAESBlockCrypt, 16, "000102030405060708090a0b0c0d0e0f1011121314151617",
       "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"aes-256", NewAESBlockCrypt, 16,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // Twofish paper, intermediate-value tables
      {"twofish-128", NewTwofishBlockCrypt, 16, "00000000000000000000000000000000",
       "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"twofish-192", NewTwofishBlockCrypt, 16, "0123456789abcdeffedcba98765432100011223344556677",
       "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {"twofish-256", NewTwofishBlockCrypt, 16,
       "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
      // NIST SP 800-67 example, three keys
      {"3des", NewTripleDESBlockCrypt, 8, "0123456789abcdef23456789abcdef01456789abcdef0123",
       "5468652071756663", "a826fd8ce53b855f"},
      // RFC 2144 appendix B.1
      {"cast5", NewCast5BlockCrypt, 8, "0123456712345678234567893456789a", "0123456789abcdef",
       "238b4fe5847e44b2"},
      // Blowfish reference vectors (Eric Young), including keys shorter than 4 bytes
      {"blowfish-8", NewBlowfishBlockCrypt, 8, "0000000000000000", "0000000000000000",
       "4ef997456198dd78"},
      {"blowfish-8f", NewBlowfishBlockCrypt, 8, "ffffffffffffffff", "ffffffffffffffff",
       "51866fd5b85ecb8a"},
      {"blowfish-1", NewBlowfishBlockCrypt, 8, "f0", "fedcba9876543210", "f9ad597c49db005e"},
      {"blowfish-2", NewBlowfishBlockCrypt, 8, "f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
      {"blowfish-3", NewBlowfishBlockCrypt, 8, "f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
      {"blowfish-4", NewBlowfishBlockCrypt, 8, "f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
      // XTEA, 32 cycles
      {"xtea-0", NewXTEABlockCrypt, 8, "00000000000000000000000000000000", "0000000000000000",
       "dee9d4d8f7131ed9"},
      {"xtea", NewXTEABlockCrypt, 8, "000102030405060708090a0b0c0d0e0f", "4142434445464748",
       "497df3d072612cb5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make(k.ctor, hex(k.key));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rawEncrypt(*c, k.block, hex(k.plain)), hex(k.cipher));
  }
}

TEST(CryptTest, TeaRunsSixteenRounds) {
  const Bytes zero16(16, 0), zero8(8, 0);
  // The library with its usual 32 cycles matches the published vector and our reference...
  CryptoPP::TEA::Encryption full(zero16.data(), 16, 32);
  Bytes out(8);
  full.ProcessBlock(zero8.data(), out.data());
  EXPECT_EQ(out, hex("41ea3a0a94baa940"));
  EXPECT_EQ(referenceTEA(zero16, zero8, 32), hex("41ea3a0a94baa940"));

  // ...and our object runs 8 cycles (16 rounds), which differs from the full cipher.
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f"), block = hex("4142434445464748");
  auto tea = make(NewTEABlockCrypt, key);
  Bytes e = rawEncrypt(*tea, 8, block);
  EXPECT_EQ(e, referenceTEA(key, block, 8));
  EXPECT_NE(e, referenceTEA(key, block, 32));
}

TEST(CryptTest, Salsa20MatchesPublishedKeystream) {
  // eSTREAM Salsa20/20, 256-bit key set 1 vector 0: key 80 00 .. 00, IV 0.
  const Bytes stream =
      hex("e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
          "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117");
  Bytes key(32, 0);
  key[0] = 0x80;
  // A one-byte key is padded with zeros to the same 32-byte key.
  for (const Bytes& k : {key, Bytes{0x80}}) {
    auto c = make(NewSalsa20BlockCrypt, k);
    Bytes buf = encrypted(*c, Bytes(8 + 64, 0));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(buf.begin() + 8, buf.end()), stream);
  }
}

TEST(CryptTest, Salsa20TakesItsNonceFromTheFirstEightBytes) {
  auto c = make(NewSalsa20BlockCrypt, counting(32));
  Bytes a = randomBytes(100, 1), b = a;
  b[3] ^= 1;  // another nonce
  Bytes ea = encrypted(*c, a), eb = encrypted(*c, b);
  EXPECT_EQ(Bytes(ea.begin(), ea.begin() + 8), Bytes(a.begin(), a.begin() + 8));
  EXPECT_NE(Bytes(ea.begin() + 8, ea.end()), Bytes(eb.begin() + 8, eb.end()));
  // The block counter restarts for every buffer.
  EXPECT_EQ(encrypted(*c, a), ea);
}

// Each thread keeps one running keystream for whichever Salsa20 object it served last. Two
// objects with different keys, used by turns from one fresh thread, must each still give the
// keystream of their own key, as the library gives it when keyed afresh for every buffer.
TEST(CryptTest, Salsa20ObjectsWithOtherKeysShareAThreadCorrectly) {
  const Bytes keyA = counting(32, 1), keyB = counting(32, 101);
  auto a = make(NewSalsa20BlockCrypt, keyA);
  auto b = make(NewSalsa20BlockCrypt, keyB);
  auto expected = [](const Bytes& key, const Bytes& buf) {
    CryptoPP::Salsa20::Encryption ref;
    ref.SetKeyWithIV(key.data(), key.size(), buf.data(), 8);
    Bytes out = buf;
    ref.ProcessData(out.data() + 8, buf.data() + 8, buf.size() - 8);
    return out;
  };
  std::thread([&] {
    for (int round = 0; round < 6; round++) {
      const bool useA = round % 2 == 0;
      const BlockCrypt& c = useA ? *a : *b;
      const Bytes& key = useA ? keyA : keyB;
      Bytes plain = randomBytes(8 + 80, 40 + static_cast<uint32_t>(round));
      Bytes enc = encrypted(c, plain);
      EXPECT_EQ(enc, expected(key, plain))
          << (useA ? "first" : "second") << " key, round " << round;
      Bytes back = enc;
      c.Decrypt(back, back);
      EXPECT_EQ(back, plain) << "round " << round;
    }
  }).join();
}

TEST(CryptTest, Pbkdf2MatchesRfc6070) {
  struct {
    Bytes password, salt;
    unsigned iterations;
    const char* key;
  } cases[] = {
      {text("password"), text("salt"), 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {text("password"), text("salt"), 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {text("password"), text("salt"), 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {text("passwordPASSWORDpassword"), text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {Bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, Bytes{'s', 'a', 0, 'l', 't'}, 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    Bytes want = hex(c.key);
    EXPECT_EQ(PBKDF2SHA1(c.password, c.salt, c.iterations, want.size()), want);
  }
}

TEST(CryptTest, XorTableIsDerivedFromTheKey) {
  const Bytes key = counting(32);
  auto c = make(NewSimpleXORBlockCrypt, key);
  // Encrypting zeros reveals the table; spot values computed with Python's hashlib.
  Bytes tbl = encrypted(*c, Bytes(1500, 0));
  EXPECT_EQ(Bytes(tbl.begin(), tbl.begin() + 16), hex("b217b0f27e8a8ffab790505b60ccb6d9"));
  EXPECT_EQ(Bytes(tbl.begin() + 700, tbl.begin() + 716), hex("6eb7e3038a25cc27b65fb69530e10ece"));
  EXPECT_EQ(Bytes(tbl.begin() + 1484, tbl.end()), hex("efceddcb843e18ec8d4a085e21a9c0f7"));
  const std::string salt = ORVANE_XOR_SALT;
  EXPECT_EQ(tbl, PBKDF2SHA1(key, text(salt), 32, 1500));

  // The mask restarts at position 0 for every buffer and stops at 1500 bytes.
  Bytes a = randomBytes(1600, 2), b = randomBytes(1600, 3);
  b[10] = a[10];
  Bytes ea = encrypted(*c, a), eb = encrypted(*c, b);
  EXPECT_EQ(ea[10], eb[10]);
  EXPECT_EQ(ea[10], a[10] ^ tbl[10]);
  EXPECT_EQ(Bytes(ea.begin() + 1500, ea.end()), Bytes(a.begin() + 1500, a.end()));
}

TEST(CryptTest, NoneLeavesBytesAsTheyAre) {
  auto c = make(NewNoneBlockCrypt, {});
  Bytes a = randomBytes(64, 4);
  EXPECT_EQ(encrypted(*c, a), a);
  Bytes dst(64, 0);
  c->Decrypt(dst, a);
  EXPECT_EQ(dst, a);
}

// The feedback-mode objects with the library cipher keyed the same way, for comparison.
struct FeedbackCase {
  const char* name;
  Ctor ctor;
  size_t keyLen;
  std::shared_ptr<CryptoPP::BlockCipher> (*lib)(const Bytes& key);
};

template <class E>
std::shared_ptr<CryptoPP::BlockCipher> lib(const Bytes& key) {
  return std::make_shared<E>(key.data(), key.size());
}
std::shared_ptr<CryptoPP::BlockCipher> libTea(const Bytes& key) {
  return std::make_shared<CryptoPP::TEA::Encryption>(key.data(), key.size(), 8);
}

const FeedbackCase FEEDBACK[] = {
    {"aes-128", NewAESBlockCrypt, 16, lib<CryptoPP::AES::Encryption>},
    {"aes-192", NewAESBlockCrypt, 24, lib<CryptoPP::AES::Encryption>},
    {"aes-256", NewAESBlockCrypt, 32, lib<CryptoPP::AES::Encryption>},
    {"twofish", NewTwofishBlockCrypt, 32, lib<CryptoPP::Twofish::Encryption>},
    {"3des", NewTripleDESBlockCrypt, 24, lib<CryptoPP::DES_EDE3::Encryption>},
    {"cast5", NewCast5BlockCrypt, 16, lib<CryptoPP::CAST128::Encryption>},
    {"blowfish", NewBlowfishBlockCrypt, 32, lib<CryptoPP::Blowfish::Encryption>},
    {"xtea", NewXTEABlockCrypt, 16, lib<CryptoPP::XTEA::Encryption>},
    {"tea", NewTEABlockCrypt, 16, libTea},
};

TEST(CryptTest, FeedbackModeEqualsLibraryCfbRestartedPerBuffer) {
  const uint8_t iv[16] = {ORVANE_CFB_IV_BYTES};
  for (const auto& fc : FEEDBACK) {
    SCOPED_TRACE(fc.name);
    const Bytes key = counting(fc.keyLen, 7);
    auto c = make(fc.ctor, key);
    auto block = fc.lib(key);
    for (size_t len = 0; len <= 1500; ++len) {
      SCOPED_TRACE(len);
      const Bytes plain = randomBytes(len, static_cast<uint32_t>(len));
      // CFB with a full-block segment over the first B bytes of the protocol's IV.
      CryptoPP::CFB_Mode_ExternalCipher::Encryption cfb(*block, iv);
      Bytes want(len);
      if (len > 0) cfb.ProcessData(want.data(), plain.data(), len);

      Bytes buf = plain;
      c->Encrypt(buf, buf);
      ASSERT_EQ(buf, want);
      c->Decrypt(buf, buf);
      ASSERT_EQ(buf, plain);
    }
  }
}

TEST(CryptTest, FeedbackTailUsesTheLastCiphertextBlock) {
  auto c = make(NewAESBlockCrypt, counting(32));
  const Bytes plain = randomBytes(20, 9);
  const Bytes out = encrypted(*c, plain);
  // 20 bytes: one full block, then 4 bytes masked with E(first ciphertext block).
  Bytes ks = rawEncrypt(*c, 16, Bytes(out.begin(), out.begin() + 16));
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(out[16 + j], plain[16 + j] ^ ks[j]);
  // 5 bytes: masked with E(IV) alone.
  const Bytes eiv = encrypted(*c, Bytes(16, 0));
  const Bytes five = encrypted(*c, Bytes(plain.begin(), plain.begin() + 5));
  for (size_t j = 0; j < 5; ++j) EXPECT_EQ(five[j], plain[j] ^ eiv[j]);
}

// Several buffers encrypted together must come out as each encrypted alone: every key size,
// batches that fill the lanes, leave some idle or spill into a second group, and lengths
// that mix empty buffers, tails only, whole blocks and datagram sizes in one group.
TEST(CryptTest, BuffersEncryptedTogetherEqualEachEncryptedAlone) {
  const uint8_t iv[16] = {ORVANE_CFB_IV_BYTES};
  const size_t lengths[] = {1400, 0, 1, 15, 16, 17, 31, 32, 1367, 100, 1500, 48, 7, 1400};
  for (size_t keyLen : {16, 24, 32}) {
    const Bytes key = counting(keyLen, 3);
    auto c = make(NewAESBlockCrypt, key);
    AesLanes lanes(key, iv);
    EXPECT_EQ(lanes.usable(), aesLanesSupported());
    for (size_t count : {1, 2, 3, 4, 5, 8, 9, 14, 33}) {
      SCOPED_TRACE("key " + std::to_string(keyLen) + ", " + std::to_string(count) + " buffers");
      std::vector<Bytes> plain, alone;
      for (size_t i = 0; i < count; ++i) {
        plain.push_back(randomBytes(lengths[i % std::size(lengths)] + i / std::size(lengths),
                                    static_cast<uint32_t>(keyLen * 100 + i)));
        alone.push_back(encrypted(*c, plain.back()));
      }
      auto together = [&](auto&& encryptEach) {
        std::vector<Bytes> bufs = plain;
        std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
        encryptEach(spans);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(bufs[i], alone[i]) << "buffer " << i;
      };
      together([&](auto& spans) { c->EncryptEach(spans); });
      if (lanes.usable()) together([&](auto& spans) { lanes.EncryptEach(spans); });
    }
  }
  EXPECT_FALSE(AesLanes(counting(20), iv).usable());
}

struct AnyCipher {
  const char* name;
  Ctor ctor;
  size_t keyLen;
  size_t minLen;
};
const AnyCipher ALL[] = {
    {"aes", NewAESBlockCrypt, 32, 0},           {"twofish", NewTwofishBlockCrypt, 32, 0},
    {"3des", NewTripleDESBlockCrypt, 24, 0},    {"cast5", NewCast5BlockCrypt, 16, 0},
    {"blowfish", NewBlowfishBlockCrypt, 32, 0}, {"xtea", NewXTEABlockCrypt, 16, 0},
    {"tea", NewTEABlockCrypt, 16, 0},           {"salsa20", NewSalsa20BlockCrypt, 32, 8},
    {"xor", NewSimpleXORBlockCrypt, 32, 0},     {"none", NewNoneBlockCrypt, 0, 0},
};

TEST(CryptTest, EveryCipherRoundTripsInPlaceAndOutOfPlace) {
  for (const auto& ac : ALL) {
    SCOPED_TRACE(ac.name);
    auto c = make(ac.ctor, counting(ac.keyLen, 3));
    for (size_t len = ac.minLen; len <= 1500; ++len) {
      SCOPED_TRACE(len);
      const Bytes plain = randomBytes(len, static_cast<uint32_t>(len) + 100);
      Bytes buf = plain;
      c->Encrypt(buf, buf);
      if (len >= 16 && std::string(ac.name) != "none") {
        ASSERT_NE(buf, plain);
      }
      // Deterministic: nothing but the data varies between calls.
      Bytes again(len + 3, 0xAA), copy = plain;
      c->Encrypt(again, copy);
      ASSERT_EQ(copy, plain);
      ASSERT_EQ(Bytes(again.begin(), again.begin() + len), buf);
      ASSERT_EQ(Bytes(again.begin() + len, again.end()), Bytes(3, 0xAA));
      c->Decrypt(buf, buf);
      ASSERT_EQ(buf, plain);
    }
    if (ac.minLen == 0) {
      Bytes empty;
      c->Encrypt(empty, empty);
      c->Decrypt(empty, empty);
      EXPECT_TRUE(empty.empty());
    }
  }
}

TEST(CryptTest, KeyLengthsOutsideTheTableAreRefused) {
  struct {
    Ctor ctor;
    std::vector<size_t> good, bad;
  } cases[] = {
      {NewAESBlockCrypt, {16, 24, 32}, {0, 8, 15, 17, 33}},
      {NewTwofishBlockCrypt, {16, 24, 32}, {0, 8, 20, 33}},
      {NewTripleDESBlockCrypt, {24}, {0, 8, 16, 32}},
      {NewCast5BlockCrypt, {16}, {0, 5, 15, 32}},
      {NewBlowfishBlockCrypt, {1, 4, 32, 56}, {0, 57}},
      {NewXTEABlockCrypt, {16}, {0, 8, 32}},
      {NewTEABlockCrypt, {16}, {0, 8, 32}},
      {NewSalsa20BlockCrypt, {0, 1, 32, 64}, {}},
      {NewSimpleXORBlockCrypt, {0, 1, 32, 100}, {}},
  };
  for (const auto& c : cases) {
    for (size_t n : c.good) {
      auto [crypt, err] = c.ctor(counting(n));
      EXPECT_FALSE(err) << n << ": " << err.Text();
      EXPECT_NE(crypt, nullptr) << n;
    }
    for (size_t n : c.bad) {
      auto [crypt, err] = c.ctor(counting(n));
      EXPECT_EQ(crypt, nullptr) << n;
      EXPECT_NE(err.Text().find("invalid key size " + std::to_string(n)), std::string::npos)
          << err.Text();
    }
  }
}

// One object serves many threads at once; every result must equal the serial one.
TEST(CryptTest, OneObjectServesConcurrentCalls) {
  constexpr int THREADS = 8, BUFFERS = 64, ROUNDS = 30;
  for (const auto& ac : ALL) {
    SCOPED_TRACE(ac.name);
    auto c = make(ac.ctor, counting(ac.keyLen, 11));
    std::vector<Bytes> plain, want;
    for (int i = 0; i < BUFFERS; ++i) {
      plain.push_back(randomBytes(1400 - i, 500 + i));
      want.push_back(encrypted(*c, plain.back()));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < ROUNDS; ++r) {
          for (int i = 0; i < BUFFERS; ++i) {
            int k = (i + t * 7) % BUFFERS;
            Bytes buf = plain[k];
            if (t % 2 == 0) {
              c->Encrypt(buf, buf);
              if (buf != want[k]) ++failures;
            } else {
              buf = want[k];
              c->Decrypt(buf, buf);
              if (buf != plain[k]) ++failures;
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Processors without AES instructions take the library's assembler path, which keeps working
// state in the cipher object: the object must still give correct results to concurrent callers.
TEST(CryptTest, AesWithoutAesInstructionsStaysCorrectUnderConcurrency) {
  CryptoPP::HasAESNI();  // detection done, so the flag below sticks
  const bool had = CryptoPP::g_hasAESNI;
  CryptoPP::g_hasAESNI = false;
  auto c = make(NewAESBlockCrypt, hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(rawEncrypt(*c, 16, hex("00112233445566778899aabbccddeeff")),
            hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  std::vector<Bytes> plain, want;
  for (int i = 0; i < 32; ++i) {
    plain.push_back(randomBytes(1400 - i, 900 + i));
    want.push_back(encrypted(*c, plain.back()));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 50; ++r) {
        for (size_t i = 0; i < plain.size(); ++i) {
          Bytes buf = t % 2 ? want[i] : plain[i];
          if (t % 2) {
            c->Decrypt(buf, buf);
          } else {
            c->Encrypt(buf, buf);
          }
          if (buf != (t % 2 ? plain[i] : want[i])) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  CryptoPP::g_hasAESNI = had;
  EXPECT_EQ(failures.load(), 0);
}
#endif

}  // namespace
}  // namespace kcp
