/*
 * Checks the pieces that set up a tunnel, then runs them together. The first tests compare key
 * derivation, cipher choice, multiplexer configuration and the pacing rule with fixed expectations
 * and need no network. The last builds a cipher and a mux configuration from one Settings value,
 * lays a client and a server multiplexer over a loopback KCP session pair, and has threads send a
 * computable byte pattern both ways on each stream, so that receivers can check data without a
 * stored copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kcp/listener.h"
#include "kcp/sess.h"
#include "protocol_constants.h"
#include "strand/session.h"
#include "tunnel/cipher.h"
#include "tunnel/mux_config.h"
#include "tunnel/transport_options.h"

using namespace std::chrono_literals;

namespace {

// High nibble first, two digits a byte, so a 32-byte key gives 64 characters; 0x5c becomes "5c".
std::string hex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

TEST(PacketKey, DerivedWithPBKDF2OverTheBuiltInSalt) {
  // The salt goes into every derived key, so under another salt the vectors below cannot match and
  // the test skips.
  if (std::string(ORVANE_KDF_SALT) != "orvane") GTEST_SKIP() << "vectors are for salt orvane";
  // Reference values from an independent PBKDF2-HMAC-SHA-1 (4096 iterations, 32 bytes).
  EXPECT_EQ(hex(tunnel::derivePacketKey("it's a secrect")),
            "5c0a9ee9a0d2cc01d60204cd38f27eea47aab7449133edf7da29891f0dbe69fc");
  EXPECT_EQ(hex(tunnel::derivePacketKey("hunter2")),
            "b3b4c6fc031fc9878d5fbe90ef8718b921b794fa091a9dbe7c8d178df6efe665");
  EXPECT_EQ(hex(tunnel::derivePacketKey("")),
            "fb4f0578f68b36ed73c1ed265227084d30aaac42638c86e0e12e81661db2bfe8");
}

// Encrypts a fixed sample datagram with c.
std::vector<uint8_t> encrypted(const kcp::BlockCrypt& c) {
  // 100 bytes leave a 4-byte tail after the last whole block, for 8-byte and 16-byte blocks alike,
  // so the handling of a partial block is compared too.
  std::vector<uint8_t> buf(100);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  c.Encrypt(buf, buf);
  return buf;
}

TEST(PacketCipher, EachNameUsesItsCipherAndKeyPrefix) {
  const std::vector<uint8_t> key = tunnel::derivePacketKey("test key");
  const std::span<const uint8_t> k(key);
  // `bytes` is how much of the derived key the cipher takes, and `logged` is the name that must
  // stand in cfg.Crypt afterwards: "AES" and "rot13" are not in the table, so both end as "aes".
  struct Case {
    std::string name;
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
    // Fresh settings for each case, because newBlockCrypt may rewrite Crypt.
    tunnel::Settings cfg;
    cfg.Crypt = c.name;
    auto chosen = tunnel::newBlockCrypt(cfg, k);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(cfg.Crypt, c.logged);
    // The expected cipher is built straight from its constructor; equal ciphertext then shows that
    // both the algorithm and the key prefix agree.
    auto want = c.make(k.first(c.bytes));
    ASSERT_TRUE(want.crypt) << c.name;
    EXPECT_EQ(encrypted(*chosen), encrypted(*want.crypt)) << c.name;
  }
  // The prefixes matter: AES-128 and AES-256 over the same derived key differ.
  tunnel::Settings a128, a256;
  a128.Crypt = "aes-128";
  a256.Crypt = "aes";
  EXPECT_NE(encrypted(*tunnel::newBlockCrypt(a128, k)), encrypted(*tunnel::newBlockCrypt(a256, k)));

  tunnel::Settings none;
  none.Crypt = "none";
  std::vector<uint8_t> plain(100);
  // Must stay the same formula as in encrypted(), since "none" has to return that sample
  // unchanged.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(encrypted(*tunnel::newBlockCrypt(none, k)), plain);
  EXPECT_EQ(none.Crypt, "none");
}

TEST(MuxConfig, FromSockBufAndKeepAlive) {
  tunnel::Settings cfg;
  cfg.SockBuf = 1048576;
  cfg.KeepAlive = 5;
  strand::Config m = tunnel::newMuxConfig(cfg);
  EXPECT_EQ(m.MaxReceiveBuffer, 1048576);
  EXPECT_EQ(m.KeepAliveInterval, 5s);
  EXPECT_EQ(m.KeepAliveTimeout, 30s);
  EXPECT_EQ(m.MaxFrameSize, 4096);
  // An error converts to true when set, so false means the configuration was accepted: 5 s lies
  // below the 30 s timeout.
  EXPECT_FALSE(strand::VerifyConfig(m));

  cfg.KeepAlive = int64_t{1} << 62;  // saturates instead of overflowing
  // In 64-bit nanoseconds 2^62 seconds would wrap to 0 and draw the "must be positive" message
  // instead; this text shows that the interval stayed large.
  EXPECT_EQ(strand::VerifyConfig(tunnel::newMuxConfig(cfg)).Text(),
            "keep-alive timeout must be larger than keep-alive interval");
  cfg.KeepAlive = 0;
  EXPECT_EQ(strand::VerifyConfig(tunnel::newMuxConfig(cfg)).Text(),
            "keep-alive interval must be positive");
}

TEST(MuxConfig, KeepAlive31FailsAtSessionCreation) {
  tunnel::Settings cfg;
  cfg.SockBuf = 4194304;
  // One second above the fixed 30 s timeout.
  cfg.KeepAlive = 31;
  strand::Config m = tunnel::newMuxConfig(cfg);  // building it does not fail
  // Session creation fails before touching the connection, so any StreamConn will do.
  struct NullConn : base::StreamConn {
    base::IoResult Read(uint8_t*, size_t) override { return {0, base::Error::Eof()}; }
    base::IoResult Write(const uint8_t*, size_t n) override { return {n, {}}; }
    base::Error Close() override { return {}; }
  };
  strand::SessionResult r = strand::Client(std::make_shared<NullConn>(), m);
  EXPECT_EQ(r.session, nullptr);
  EXPECT_EQ(r.err.Text(), "keep-alive timeout must be larger than keep-alive interval");
}

TEST(PaceAtRate, OnForLargeSendWindowsOrWhenAsked) {
  struct Case {
    int64_t sndWnd;
    bool asked;
    bool on;
  };
  // 1023 and 1024 pin the threshold from both sides; the last case shows that the flag alone is
  // enough with a small window.
  const Case cases[] = {{128, false, false}, {1023, false, false}, {1024, false, true},
                        {4096, false, true},  {128, true, true}};
  for (const Case& c : cases) {
    tunnel::Settings o;
    o.SndWnd = c.sndWnd;
    o.PaceRate = c.asked;
    EXPECT_EQ(tunnel::pacesAtRate(o), c.on) << c.sndWnd << (c.asked ? " -pacerate" : "");
  }
}

}  // namespace

// What the set-up builds, used as the pool uses it: a client and a server multiplexer over a
// real UDP session pair on the loopback, with FEC, several streams both ways, every byte checked;
// with either pacer.
class TransportSetupPacer : public testing::TestWithParam<bool> {};

TEST_P(TransportSetupPacer, StreamsOverARealUDPSessionPair) {
  const bool paceRate = GetParam();
  tunnel::Settings cfg;
  cfg.Key = "loopback key";
  cfg.Crypt = "aes-128";
  cfg.SockBuf = 4194304;
  cfg.KeepAlive = 10;
  auto block = tunnel::newBlockCrypt(cfg, tunnel::derivePacketKey(cfg.Key));
  strand::Config mux = tunnel::newMuxConfig(cfg);

  // Port 0 lets the system pick a free port, which Addr() then gives to the dialler. Both ends
  // need the same cipher and FEC settings to understand each other's packets.
  kcp::ListenResult l = kcp::ListenWithOptions("127.0.0.1:0", block, 10, 3);
  ASSERT_FALSE(l.err) << l.err.Text();
  kcp::DialResult d = kcp::DialWithOptions(l.listener->Addr(), block, 10, 3);
  ASSERT_FALSE(d.err) << d.err.Text();
  // Applied to both ends, so that each direction runs under the pacer being tested.
  auto tune = [paceRate](kcp::UDPSession& s) {
    s.SetNoDelay(1, 10, 2, 1);
    s.SetWindowSize(1024, 1024);
    s.SetRateEstimate(paceRate);
  };
  tune(*d.sess);
  auto clientMux = strand::Client(d.sess, mux).session;
  ASSERT_TRUE(clientMux);

  constexpr int STREAMS = 8;
  constexpr size_t BYTES = 200000;
  std::vector<std::shared_ptr<strand::Stream>> ours;
  // Streams are opened before Accept because KCP has no connection handshake: the listener learns
  // of a client only from its first packets.
  for (int i = 0; i < STREAMS; i++) ours.push_back(clientMux->OpenStream().stream);
  kcp::AcceptResult a = l.listener->Accept(base::Clock::now() + 5s);
  ASSERT_FALSE(a.err) << a.err.Text();
  tune(*a.sess);
  auto serverMux = strand::Server(a.sess, mux).session;
  ASSERT_TRUE(serverMux);
  // Bounds the AcceptStream calls below, so a stream that never arrives fails the test instead of
  // hanging it.
  serverMux->SetDeadline(base::Clock::now() + 5s);
  std::vector<std::shared_ptr<strand::Stream>> theirs;
  for (int i = 0; i < STREAMS; i++) {
    strand::StreamResult r = serverMux->AcceptStream();
    ASSERT_FALSE(r.err) << r.err.Text();
    theirs.push_back(r.stream);
  }

  // The value depends on offset, stream and direction, so bytes that land in the wrong place show
  // up. Stream 3 at offset 2 gives 58 + 9 + 101 = 168 upwards (client to server) and 67 downwards.
  // Using the stream's own ID means ours[i] and theirs[i] need not be the same stream.
  auto pattern = [](uint32_t sid, bool up, size_t i) {
    return static_cast<uint8_t>(i * 29 + sid * 3 + (up ? 101 : 0));
  };
  // One Write of 200000 bytes, far above the 4096-byte frame limit, so the multiplexer has to
  // split it into at least 49 frames.
  auto send = [&](strand::Stream& s, bool up) {
    std::vector<uint8_t> buf(BYTES);
    for (size_t i = 0; i < BYTES; i++) buf[i] = pattern(s.ID(), up, i);
    return s.Write(buf.data(), buf.size()).n == BYTES;
  };
  // Returns how many bytes arrived correct and in order; at a mismatch that is the offset of the
  // first wrong byte, which the failure message then prints.
  auto receive = [&](strand::Stream& s, bool up) {
    s.SetReadDeadline(base::Clock::now() + 20s);
    std::vector<uint8_t> buf(8192);
    size_t got = 0;
    while (got < BYTES) {
      base::IoResult r = s.Read(buf.data(), buf.size());
      // Bytes are counted before r.err is looked at, so data delivered together with an error
      // still counts.
      for (size_t i = 0; i < r.n; i++, got++) {
        if (buf[i] != pattern(s.ID(), up, got)) return got;
      }
      if (r.err) break;
    }
    return got;
  };
  std::vector<std::thread> threads;
  // int, not bool: vector<bool> packs its elements into shared words, and threads writing
  // neighbouring results would race.
  std::vector<int> sent(2 * STREAMS);
  std::vector<size_t> received(2 * STREAMS);
  for (int i = 0; i < STREAMS; i++) {
    // i is captured by value because the loop moves on while the thread runs. Slot 2i is upwards
    // and 2i + 1 downwards, so a failure at 5 means index 2, downwards.
    threads.emplace_back([&, i] { sent[2 * i] = send(*ours[i], true); });
    threads.emplace_back([&, i] { sent[2 * i + 1] = send(*theirs[i], false); });
    threads.emplace_back([&, i] { received[2 * i] = receive(*theirs[i], true); });
    threads.emplace_back([&, i] { received[2 * i + 1] = receive(*ours[i], false); });
  }
  // The results may be read only after the joins, which also order the threads' writes before the
  // checks.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2 * STREAMS; i++) {
    EXPECT_TRUE(sent[i]) << i;
    EXPECT_EQ(received[i], BYTES) << i;
  }
  clientMux->Close();
  serverMux->Close();
  l.listener->Close();
}

INSTANTIATE_TEST_SUITE_P(Pacers, TransportSetupPacer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           // The suffix becomes part of the test name, where gtest accepts only
                           // letters, digits and underscores.
                           return i.param ? "DeliveryRate" : "Window";
                         });
