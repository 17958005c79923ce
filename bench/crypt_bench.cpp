// Packet ciphers on one 1400-byte datagram, in place: Encrypt and Decrypt of every cipher
// object, each beside the same library primitive driven directly (the library's own CFB mode
// restarted per datagram, or its Salsa20 resynchronised per datagram); and a send batch of
// AES datagrams encrypted together (EncryptEach) against one after another. Prints bytes/s.
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/salsa.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>

#include <memory>
#include <string>
#include <vector>

#include "kcp/crypt.h"
#include "protocol_constants.h"

namespace {

constexpr size_t DATAGRAM = 1400;
const uint8_t IV[16] = {ORVANE_CFB_IV_BYTES};

// Byte i is 7i + 1 modulo 256 (1, 8, 15, ...), so runs use the same key and no byte repeats within
// the lengths used here.
std::vector<uint8_t> key(size_t n) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

std::vector<uint8_t> datagram() {
  std::vector<uint8_t> b(DATAGRAM);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
  return b;
}

using Ctor = kcp::NewCryptResult (*)(std::span<const uint8_t>);

void ours(benchmark::State& state, Ctor ctor, size_t keyLen, bool decrypt) {
  // The key vector is a temporary that dies at the end of this statement, so the span the
  // constructor receives is valid only during the call.
  auto [c, err] = ctor(key(keyLen));
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto buf = datagram();
  for (auto _ : state) {
    // Each pass works on the output of the one before. The decrypt case starts from the plain
    // pattern, not from real ciphertext, but handles the same number of bytes.
    if (decrypt) {
      c->Decrypt(buf, buf);
    } else {
      c->Encrypt(buf, buf);
    }
    // These two calls make the compiler treat the buffer as used and memory as changed, so the
    // cipher's writes cannot be optimised away.
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DATAGRAM));
}

// The library's CFB mode over an externally keyed cipher, restarted from the IV per datagram.
template <class Mode>
void libraryCfb(benchmark::State& state, CryptoPP::BlockCipher& block) {
  // The mode refers to the caller's cipher object and does not own it, so block must outlive cfb.
  Mode cfb(block, IV);
  auto buf = datagram();
  for (auto _ : state) {
    // Without this the feedback would run on from one datagram into the next, and the cost of a
    // restart would be missing from the figure.
    cfb.Resynchronize(IV);
    cfb.ProcessData(buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DATAGRAM));
}

template <class E>
void library(benchmark::State& state, size_t keyLen, int rounds, bool decrypt) {
  auto k = key(keyLen);
  // Both constructor calls are compiled for every E, so a cipher type used here needs both forms
  // even if its table row gives no round count.
  std::unique_ptr<E> block = rounds > 0 ? std::make_unique<E>(k.data(), k.size(), rounds)
                                        : std::make_unique<E>(k.data(), k.size());
  if (decrypt) {
    // CFB runs the block cipher forwards in both directions, which is why E is an Encryption class
    // even when decrypting.
    libraryCfb<CryptoPP::CFB_Mode_ExternalCipher::Decryption>(state, *block);
  } else {
    libraryCfb<CryptoPP::CFB_Mode_ExternalCipher::Encryption>(state, *block);
  }
}

void librarySalsa20(benchmark::State& state) {
  auto k = key(32);
  auto buf = datagram();
  CryptoPP::Salsa20::Encryption s;
  s.SetKeyWithIV(k.data(), 32, buf.data(), 8);
  for (auto _ : state) {
    // The first 8 bytes are the nonce and are never overwritten, so each pass applies the same
    // keystream and every second pass restores the buffer. 1392 bytes are enciphered, but all 1400
    // are counted, giving a rate per whole datagram.
    s.Resynchronize(buf.data(), 8);
    s.ProcessData(buf.data() + 8, buf.data() + 8, buf.size() - 8);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DATAGRAM));
}

// count datagrams per call: together through EncryptEach, or one Encrypt each.
void batch(benchmark::State& state, size_t keyLen, size_t count, bool together) {
  auto [c, err] = kcp::NewAESBlockCrypt(key(keyLen));
  std::vector<std::vector<uint8_t>> bufs(count, datagram());
  // The spans point into the vectors of bufs, so neither bufs nor its elements may be resized
  // while the loop runs.
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  for (auto _ : state) {
    if (together) {
      c->EncryptEach(spans);
    } else {
      for (auto& b : spans) c->Encrypt(b, b);
    }
    benchmark::DoNotOptimize(bufs.data());
    benchmark::ClobberMemory();
  }
  // One iteration covers the whole batch: with count 32 it adds 44800 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * DATAGRAM));
}

struct Cipher {
  const char* name;
  Ctor ctor;
  size_t keyLen;
  void (*lib)(benchmark::State&, size_t keyLen, int rounds, bool decrypt);
  int rounds;  // for the library cipher; 0 for its default
};

// The aes rows differ only in key length, 16, 24 or 32 bytes for 128, 192 or 256 bits. Both the
// constructor and the library side get the row's keyLen, so it must suit both.
const Cipher CIPHERS[] = {
    {"aes128", kcp::NewAESBlockCrypt, 16, library<CryptoPP::AES::Encryption>, 0},
    {"aes192", kcp::NewAESBlockCrypt, 24, library<CryptoPP::AES::Encryption>, 0},
    {"aes256", kcp::NewAESBlockCrypt, 32, library<CryptoPP::AES::Encryption>, 0},
    {"twofish", kcp::NewTwofishBlockCrypt, 32, library<CryptoPP::Twofish::Encryption>, 0},
    {"blowfish", kcp::NewBlowfishBlockCrypt, 32, library<CryptoPP::Blowfish::Encryption>, 0},
    {"cast5", kcp::NewCast5BlockCrypt, 16, library<CryptoPP::CAST128::Encryption>, 0},
    {"3des", kcp::NewTripleDESBlockCrypt, 24, library<CryptoPP::DES_EDE3::Encryption>, 0},
    {"xtea", kcp::NewXTEABlockCrypt, 16, library<CryptoPP::XTEA::Encryption>, 0},
    {"tea", kcp::NewTEABlockCrypt, 16, library<CryptoPP::TEA::Encryption>, 8},
};

void registerAll() {
  for (const Cipher& c : CIPHERS) {
    for (bool dec : {false, true}) {
      std::string dir = dec ? "_decrypt" : "_encrypt";
      // The first row gives "aes128_encrypt" and "aes128_encrypt_library", then the same pair for
      // decrypt, so each cipher stands next to its library counterpart.
      benchmark::RegisterBenchmark((c.name + dir).c_str(), ours, c.ctor, c.keyLen, dec);
      benchmark::RegisterBenchmark((c.name + dir + "_library").c_str(), c.lib, c.keyLen, c.rounds,
                                   dec);
    }
  }
  benchmark::RegisterBenchmark("salsa20_encrypt", ours, kcp::NewSalsa20BlockCrypt, 32, false);
  benchmark::RegisterBenchmark("salsa20_decrypt", ours, kcp::NewSalsa20BlockCrypt, 32, true);
  benchmark::RegisterBenchmark("salsa20_library", librarySalsa20);
  benchmark::RegisterBenchmark("xor_encrypt", ours, kcp::NewSimpleXORBlockCrypt, 32, false);
  benchmark::RegisterBenchmark("none_encrypt", ours, kcp::NewNoneBlockCrypt, 0, false);
  for (size_t keyLen : {16, 32}) {
    for (size_t count : {2, 4, 8, 32}) {
      // keyLen is in bytes, so 16 with count 8 becomes "aes128_encrypt_batch8", followed by the
      // way the batch is run.
      const std::string name = "aes" + std::to_string(keyLen * 8) + "_encrypt_batch" +
                               std::to_string(count);
      benchmark::RegisterBenchmark((name + "_together").c_str(), batch, keyLen, count, true);
      benchmark::RegisterBenchmark((name + "_one_by_one").c_str(), batch, keyLen, count, false);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before the run, which covers only what is registered by then.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
