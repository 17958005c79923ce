/*
 * Checks how the client's settings become the parts of its transport. A passphrase is turned into
 * a packet key, a cipher name selects a block cipher that uses the first bytes of that key, and
 * buffer size and keep-alive become the multiplexer's configuration. Keys are compared with fixed
 * vectors, and ciphers by encrypting one sample with the chosen cipher and with one built directly
 * from kcp. Building a configuration does not report bad values; they come to light in
 * strand::VerifyConfig or when a session is created.
 */
#include "client/transport_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_constants.h"
#include "strand/session.h"

using namespace std::chrono_literals;

namespace {

std::string hex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    // High half first, then the low half: 0x5c gives "5c", and a small byte such as 0x0a keeps its
    // leading zero.
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

TEST(PacketKey, DerivedWithPBKDF2OverTheBuiltInSalt) {
  // The salt is a constant set when the program is built, and another salt gives other keys, so
  // the vectors would not apply.
  if (std::string(ORVANE_KDF_SALT) != "orvane") GTEST_SKIP() << "vectors are for salt orvane";
  // Reference values from an independent PBKDF2-HMAC-SHA-1 (4096 iterations, 32 bytes).
  EXPECT_EQ(hex(client::derivePacketKey("it's a secrect")),
            "5c0a9ee9a0d2cc01d60204cd38f27eea47aab7449133edf7da29891f0dbe69fc");
  EXPECT_EQ(hex(client::derivePacketKey("hunter2")),
            "b3b4c6fc031fc9878d5fbe90ef8718b921b794fa091a9dbe7c8d178df6efe665");
  EXPECT_EQ(hex(client::derivePacketKey("")),
            "fb4f0578f68b36ed73c1ed265227084d30aaac42638c86e0e12e81661db2bfe8");
}

// Encrypts a fixed sample datagram with c.
std::vector<uint8_t> encrypted(const kcp::BlockCrypt& c) {
  std::vector<uint8_t> buf(100);
  // The cast keeps the low 8 bits: index 36 gives 255, and index 37 gives 262, stored as 6.
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  // Input and output are the same buffer, so this also relies on ciphers working in place.
  c.Encrypt(buf, buf);
  return buf;
}

TEST(PacketCipher, EachNameUsesItsCipherAndKeyPrefix) {
  const std::vector<uint8_t> key = client::derivePacketKey("test key");
  const std::span<const uint8_t> k(key);
  struct Case {
    std::string name;
    // The kcp function that builds the expected cipher; `bytes` is how much of the 32-byte key it
    // receives.
    kcp::NewCryptResult (*make)(std::span<const uint8_t>);
    size_t bytes;
    std::string logged;
  } cases[] = {
      {"aes-128", kcp::NewAESBlockCrypt, 16, "aes-128"},
      {"aes-192", kcp::NewAESBlockCrypt, 24, "aes-192"},
      {"aes", kcp::NewAESBlockCrypt, 32, "aes"},
      {"AES", kcp::NewAESBlockCrypt, 32, "aes"},
      {"rot13", kcp::NewAESBlockCrypt, 32, "aes"},
      {"", kcp::NewAESBlockCrypt, 32, "aes"},
      {"salsa20", kcp::NewSalsa20BlockCrypt, 32, "salsa20"},
      {"blowfish", kcp::NewBlowfishBlockCrypt, 32, "blowfish"},
      {"twofish", kcp::NewTwofishBlockCrypt, 32, "twofish"},
      {"cast5", kcp::NewCast5BlockCrypt, 16, "cast5"},
      {"3des", kcp::NewTripleDESBlockCrypt, 24, "3des"},
      {"tea", kcp::NewTEABlockCrypt, 16, "tea"},
      {"xtea", kcp::NewXTEABlockCrypt, 16, "xtea"},
      {"xor", kcp::NewSimpleXORBlockCrypt, 32, "xor"},
  };
  for (const Case& c : cases) {
    client::Config cfg;
    cfg.Crypt = c.name;
    auto chosen = client::newBlockCrypt(cfg, k);
    ASSERT_TRUE(chosen) << c.name;
    // newBlockCrypt writes the name actually used back into the config, so "rot13" reads "aes"
    // afterwards and the log shows the real cipher.
    EXPECT_EQ(cfg.Crypt, c.logged);
    auto want = c.make(k.first(c.bytes));
    ASSERT_TRUE(want.crypt) << c.name;
    // Equal output for the same sample shows both the right algorithm and the right key length; a
    // different prefix would change the bytes.
    EXPECT_EQ(encrypted(*chosen), encrypted(*want.crypt)) << c.name;
  }
  // The prefixes matter: AES-128 and AES-256 over the same derived key differ.
  client::Config a128, a256;
  a128.Crypt = "aes-128";
  a256.Crypt = "aes";
  EXPECT_NE(encrypted(*client::newBlockCrypt(a128, k)), encrypted(*client::newBlockCrypt(a256, k)));

  client::Config none;
  none.Crypt = "none";
  std::vector<uint8_t> plain(100);
  // Must be the same pattern that encrypted() fills in, because "none" has to hand the sample back
  // unchanged.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(encrypted(*client::newBlockCrypt(none, k)), plain);
  EXPECT_EQ(none.Crypt, "none");
}

TEST(MuxConfig, FromSockBufAndKeepAlive) {
  client::Config cfg;
  cfg.SockBuf = 1048576;
  cfg.KeepAlive = 5;
  strand::Config m = client::newMuxConfig(cfg);
  EXPECT_EQ(m.MaxReceiveBuffer, 1048576);
  EXPECT_EQ(m.KeepAliveInterval, 5s);
  // The timeout does not follow KeepAlive; it is 30 seconds here with an interval of 5.
  EXPECT_EQ(m.KeepAliveTimeout, 30s);
  EXPECT_EQ(m.MaxFrameSize, 4096);
  EXPECT_FALSE(strand::VerifyConfig(m));

  // 2^62 seconds counted in 64-bit nanoseconds would wrap to 0 and give the "must be positive"
  // error below; the saturated value exceeds the timeout instead.
  cfg.KeepAlive = int64_t{1} << 62;  // saturates instead of overflowing
  EXPECT_EQ(strand::VerifyConfig(client::newMuxConfig(cfg)).Text(),
            "keep-alive timeout must be larger than keep-alive interval");
  cfg.KeepAlive = 0;
  EXPECT_EQ(strand::VerifyConfig(client::newMuxConfig(cfg)).Text(),
            "keep-alive interval must be positive");
}

TEST(MuxConfig, KeepAlive31FailsAtSessionCreation) {
  client::Config cfg;
  cfg.SockBuf = 4194304;
  // One second more than the fixed 30-second timeout, the smallest whole number that is certain to
  // exceed it.
  cfg.KeepAlive = 31;
  strand::Config m = client::newMuxConfig(cfg);  // building it does not fail
  // Session creation fails before touching the connection, so any StreamConn will do.
  struct NullConn : strand::StreamConn {
    // Only fills in the interface: reading reports the end of the stream, and writing claims that
    // all n bytes were taken.
    base::IoResult Read(uint8_t*, size_t) override { return {0, base::Error::Eof()}; }
    base::IoResult Write(const uint8_t*, size_t n) override { return {n, {}}; }
    base::Error Close() override { return {}; }
  };
  strand::SessionResult r = strand::Client(std::make_shared<NullConn>(), m);
  // A failed creation gives a null session together with the reason in err, so callers have to
  // check before using it.
  EXPECT_EQ(r.session, nullptr);
  EXPECT_EQ(r.err.Text(), "keep-alive timeout must be larger than keep-alive interval");
}

}  // namespace
