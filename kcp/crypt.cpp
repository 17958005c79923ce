#include "kcp/crypt.h"

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/cpu.h>
#include <cryptopp/des.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/salsa.h>
#include <cryptopp/sha.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "kcp/aes_lanes.h"
#include "protocol_constants.h"

namespace kcp {
namespace {

constexpr uint8_t CFB_IV[16] = {ORVANE_CFB_IV_BYTES};
constexpr char XOR_SALT[] = ORVANE_XOR_SALT;
constexpr size_t XOR_TABLE_SIZE = 1500;
constexpr size_t SALSA_NONCE_SIZE = 8;
constexpr size_t SALSA_KEY_SIZE = 32;

using CryptoPP::BlockTransformation;

base::Error keySizeError(const char* name, size_t n) {
  return base::Error::Make(std::string(name) + ": invalid key size " + std::to_string(n));
}

void xorBytes(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
  for (size_t j = 0; j < n; ++j) dst[j] = src[j] ^ ks[j];
}

// Cipher feedback over a whole buffer with a full-block segment, restarted from CFB_IV, the
// last segment truncated. Encryption is serial: each keystream block is the encryption of the
// ciphertext block just written. One library call covers every block after the first.
void cfbEncrypt(const BlockTransformation& e, uint8_t* dst, const uint8_t* src, size_t len) {
  const size_t bs = e.BlockSize();
  const size_t n = len / bs;
  const size_t r = len - n * bs;
  alignas(16) uint8_t ks[16];
  if (n == 0) {
    if (r == 0) return;
    e.ProcessBlock(CFB_IV, ks);
    xorBytes(dst, src, ks, r);
    return;
  }
  e.ProcessAndXorBlock(CFB_IV, src, dst);
  // Without BT_AllowParallel the library runs block by block in order, so the input of block
  // i + 1 (dst block i) has been written when it is read.
  if (n > 1) e.AdvancedProcessBlocks(dst, src + bs, dst + bs, (n - 1) * bs, 0);
  if (r > 0) {
    e.ProcessBlock(dst + (n - 1) * bs, ks);
    xorBytes(dst + n * bs, src + n * bs, ks, r);
  }
}

// The inverse. Every keystream block is the encryption of a ciphertext block known up front,
// so all full blocks go to the library in one parallel call, run from the back so that in
// place nothing is overwritten before it is read; the tail first, block 0 last.
void cfbDecrypt(const BlockTransformation& e, uint8_t* dst, const uint8_t* src, size_t len) {
  const size_t bs = e.BlockSize();
  const size_t n = len / bs;
  const size_t r = len - n * bs;
  if (r > 0) {
    alignas(16) uint8_t ks[16];
    e.ProcessBlock(n == 0 ? CFB_IV : src + (n - 1) * bs, ks);
    xorBytes(dst + n * bs, src + n * bs, ks, r);
  }
  if (n > 1) {
    e.AdvancedProcessBlocks(
        src, src + bs, dst + bs, (n - 1) * bs,
        BlockTransformation::BT_AllowParallel | BlockTransformation::BT_ReverseDirection);
  }
  if (n > 0) e.ProcessAndXorBlock(CFB_IV, src, dst);
}

// How a keyed block cipher is made safe for concurrent calls.
enum class Sharing {
  Shared,      // the library's forward transform keeps no per-call state in the object
  CopyPerCall  // it keeps scratch in the object: work on a stack copy of the keyed cipher
};

template <class Enc, Sharing S>
class cfbBlockCrypt final : public BlockCrypt {
 public:
  Enc& block() { return block_; }

  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    if constexpr (S == Sharing::CopyPerCall) {
      Enc local(block_);
      cfbEncrypt(local, dst.data(), src.data(), src.size());
    } else {
      cfbEncrypt(block_, dst.data(), src.data(), src.size());
    }
  }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    if constexpr (S == Sharing::CopyPerCall) {
      Enc local(block_);
      cfbDecrypt(local, dst.data(), src.data(), src.size());
    } else {
      cfbDecrypt(block_, dst.data(), src.data(), src.size());
    }
  }

 private:
  Enc block_;
};

// AES gets its own object: on x86 processors without AES instructions the library's
// assembler path keeps its working state inside the cipher object, so there (and only there)
// calls are serialised. Everywhere else they run side by side, and several buffers encrypted
// together overlap their serial feedback chains (kcp/aes_lanes.h).
class aesBlockCrypt final : public BlockCrypt {
 public:
  explicit aesBlockCrypt(std::span<const uint8_t> key) : lanes_(key, CFB_IV) {
    block_.SetKey(key.data(), key.size());
#if defined(__x86_64__) || defined(__i386__)
    serialise_ = !CryptoPP::HasAESNI();
#endif
  }
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (serialise_) lock.lock();
    cfbEncrypt(block_, dst.data(), src.data(), src.size());
  }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (serialise_) lock.lock();
    cfbDecrypt(block_, dst.data(), src.data(), src.size());
  }
  void EncryptEach(std::span<const std::span<uint8_t>> bufs) const override {
    if (bufs.size() > 1 && lanes_.usable()) {
      lanes_.EncryptEach(bufs);
      return;
    }
    BlockCrypt::EncryptEach(bufs);
  }

 private:
  CryptoPP::AES::Encryption block_;
  AesLanes lanes_;
  bool serialise_ = false;
  mutable std::mutex mu_;  // taken only when serialise_
};

// Salsa20: the library's cipher object holds the running keystream, so each thread keeps one
// of its own, keyed for whichever Salsa20 object it served last.
class salsa20BlockCrypt final : public BlockCrypt {
 public:
  explicit salsa20BlockCrypt(std::span<const uint8_t> key) : id_(nextId()) {
    std::copy_n(key.begin(), std::min(key.size(), SALSA_KEY_SIZE), key_);
  }
  ~salsa20BlockCrypt() override { std::memset(key_, 0, sizeof key_); }

  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    apply(dst, src);
  }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    apply(dst, src);
  }

 private:
  struct perThread {
    uint64_t owner = 0;
    CryptoPP::Salsa20::Encryption cipher;
  };
  static uint64_t nextId() {
    static std::atomic<uint64_t> ids{1};
    return ids.fetch_add(1, std::memory_order_relaxed);
  }

  void apply(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
    if (src.size() < SALSA_NONCE_SIZE) {  // never handed to us; leave such bytes as they are
      if (dst.data() != src.data()) std::memmove(dst.data(), src.data(), src.size());
      return;
    }
    thread_local perThread state;
    const uint8_t* nonce = src.data();
    if (state.owner != id_) {
      state.cipher.SetKeyWithIV(key_, SALSA_KEY_SIZE, nonce, SALSA_NONCE_SIZE);
      state.owner = id_;
    } else {
      state.cipher.Resynchronize(nonce, SALSA_NONCE_SIZE);  // block counter back to 0
    }
    state.cipher.ProcessData(dst.data() + SALSA_NONCE_SIZE, src.data() + SALSA_NONCE_SIZE,
                             src.size() - SALSA_NONCE_SIZE);
    if (dst.data() != src.data()) std::memcpy(dst.data(), src.data(), SALSA_NONCE_SIZE);
  }

  uint64_t id_;
  uint8_t key_[SALSA_KEY_SIZE] = {};
};

class simpleXORBlockCrypt final : public BlockCrypt {
 public:
  explicit simpleXORBlockCrypt(std::span<const uint8_t> key) {
    auto salt = std::span(reinterpret_cast<const uint8_t*>(XOR_SALT), sizeof XOR_SALT - 1);
    auto tbl = PBKDF2SHA1(key, salt, 32, XOR_TABLE_SIZE);
    std::memcpy(xortbl_, tbl.data(), XOR_TABLE_SIZE);
    std::fill(tbl.begin(), tbl.end(), 0);
  }
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    apply(dst, src);
  }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    apply(dst, src);
  }

 private:
  void apply(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
    xorBytes(dst.data(), src.data(), xortbl_, std::min({dst.size(), src.size(), XOR_TABLE_SIZE}));
  }
  uint8_t xortbl_[XOR_TABLE_SIZE];
};

class noneBlockCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    copy(dst, src);
  }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
    copy(dst, src);
  }

 private:
  static void copy(std::span<uint8_t> dst, std::span<const uint8_t> src) {
    size_t n = std::min(dst.size(), src.size());
    if (n > 0 && dst.data() != src.data()) std::memmove(dst.data(), src.data(), n);
  }
};

template <class Enc, Sharing S = Sharing::Shared>
NewCryptResult newKeyed(std::span<const uint8_t> key) {
  auto c = std::make_shared<cfbBlockCrypt<Enc, S>>();
  c->block().SetKey(key.data(), key.size());
  return {std::move(c), {}};
}

bool oneOf(size_t n, std::initializer_list<size_t> ok) {
  return std::find(ok.begin(), ok.end(), n) != ok.end();
}

}  // namespace

NewCryptResult NewAESBlockCrypt(std::span<const uint8_t> key) {
  if (!oneOf(key.size(), {16, 24, 32})) return {nullptr, keySizeError("aes", key.size())};
  return {std::make_shared<aesBlockCrypt>(key), {}};
}

NewCryptResult NewTwofishBlockCrypt(std::span<const uint8_t> key) {
  if (!oneOf(key.size(), {16, 24, 32})) return {nullptr, keySizeError("twofish", key.size())};
  return newKeyed<CryptoPP::Twofish::Encryption>(key);
}

NewCryptResult NewTripleDESBlockCrypt(std::span<const uint8_t> key) {
  if (key.size() != 24) return {nullptr, keySizeError("3des", key.size())};
  return newKeyed<CryptoPP::DES_EDE3::Encryption>(key);
}

NewCryptResult NewCast5BlockCrypt(std::span<const uint8_t> key) {
  if (key.size() != 16) return {nullptr, keySizeError("cast5", key.size())};
  // The library's CAST-128 keeps its round temporaries in the object.
  return newKeyed<CryptoPP::CAST128::Encryption, Sharing::CopyPerCall>(key);
}

NewCryptResult NewBlowfishBlockCrypt(std::span<const uint8_t> key) {
  if (key.size() < 1 || key.size() > 56) return {nullptr, keySizeError("blowfish", key.size())};
  auto c = std::make_shared<cfbBlockCrypt<CryptoPP::Blowfish::Encryption, Sharing::Shared>>();
  // The library's own length check stops at 4 bytes; its key schedule takes any length.
  c->block().UncheckedSetKey(key.data(), static_cast<unsigned>(key.size()),
                             CryptoPP::g_nullNameValuePairs);
  return {std::move(c), {}};
}

NewCryptResult NewXTEABlockCrypt(std::span<const uint8_t> key) {
  if (key.size() != 16) return {nullptr, keySizeError("xtea", key.size())};
  return newKeyed<CryptoPP::XTEA::Encryption>(key);  // 32 cycles = 64 rounds
}

NewCryptResult NewTEABlockCrypt(std::span<const uint8_t> key) {
  if (key.size() != 16) return {nullptr, keySizeError("tea", key.size())};
  auto c = std::make_shared<cfbBlockCrypt<CryptoPP::TEA::Encryption, Sharing::Shared>>();
  // The library counts cycles of two rounds: 8 cycles are the protocol's 16 rounds.
  c->block().SetKeyWithRounds(key.data(), key.size(), 8);
  return {std::move(c), {}};
}

NewCryptResult NewSalsa20BlockCrypt(std::span<const uint8_t> key) {
  return {std::make_shared<salsa20BlockCrypt>(key), {}};
}

NewCryptResult NewSimpleXORBlockCrypt(std::span<const uint8_t> key) {
  return {std::make_shared<simpleXORBlockCrypt>(key), {}};
}

NewCryptResult NewNoneBlockCrypt(std::span<const uint8_t>) {
  return {std::make_shared<noneBlockCrypt>(), {}};
}

std::vector<uint8_t> PBKDF2SHA1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                unsigned iterations, size_t outLen) {
  std::vector<uint8_t> out(outLen);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> kdf;
  kdf.DeriveKey(out.data(), out.size(), 0, password.data(), password.size(), salt.data(),
                salt.size(), iterations, 0);
  return out;
}

}  // namespace kcp
