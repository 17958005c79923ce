/*
 * Turns a client Config into the packet key, the packet cipher and the multiplexer settings. The
 * key has to be derived first, as newBlockCrypt takes it as a span and cuts each cipher's key from
 * its front. newBlockCrypt may write to the Config, while newMuxConfig only reads it.
 */
#include "client/transport_setup.h"

#include <chrono>
#include <limits>

#include "protocol_constants.h"

namespace client {

std::vector<uint8_t> derivePacketKey(const std::string& key) {
  static constexpr char salt[] = ORVANE_KDF_SALT;
  // The - 1 leaves out the literal's terminating zero, which would otherwise become part of the
  // salt and change the derived key.
  return kcp::PBKDF2SHA1({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                         {reinterpret_cast<const uint8_t*>(salt), sizeof salt - 1},
                         PACKET_KEY_ITERATIONS, PACKET_KEY_SIZE);
}

namespace {

struct cryptEntry {
  const char* name;
  kcp::NewCryptResult (*make)(std::span<const uint8_t>);
  // Must not exceed PACKET_KEY_SIZE, since first() requires that many bytes to be there.
  size_t keyBytes;
};

constexpr cryptEntry CRYPT_TABLE[] = {
    {"aes-128", kcp::NewAESBlockCrypt, 16},     {"aes-192", kcp::NewAESBlockCrypt, 24},
    {"salsa20", kcp::NewSalsa20BlockCrypt, 32}, {"blowfish", kcp::NewBlowfishBlockCrypt, 32},
    {"twofish", kcp::NewTwofishBlockCrypt, 32}, {"cast5", kcp::NewCast5BlockCrypt, 16},
    {"3des", kcp::NewTripleDESBlockCrypt, 24},  {"tea", kcp::NewTEABlockCrypt, 16},
    {"xtea", kcp::NewXTEABlockCrypt, 16},       {"xor", kcp::NewSimpleXORBlockCrypt, 32},
};

}  // namespace

std::shared_ptr<kcp::BlockCrypt> newBlockCrypt(Config& config, std::span<const uint8_t> packetKey) {
  if (config.Crypt == "none") return kcp::NewNoneBlockCrypt().crypt;
  for (const cryptEntry& e : CRYPT_TABLE) {
    if (config.Crypt == e.name) return e.make(packetKey.first(e.keyBytes)).crypt;
  }
  // "aes" itself has no table entry and arrives here too.
  config.Crypt = "aes";
  return kcp::NewAESBlockCrypt(packetKey).crypt;
}

strand::Config newMuxConfig(const Config& config) {
  strand::Config mux = strand::StandardConfig();
  mux.MaxReceiveBuffer = config.SockBuf;
  // Seconds beyond what nanoseconds can hold saturate; such an interval fails verification
  // like any other interval above the time-out.
  using ns = std::chrono::nanoseconds;
  // This is 9223372036; one second more would overflow the 64-bit nanosecond count.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000000000;
  if (config.KeepAlive > limit) {
    mux.KeepAliveInterval = ns::max();
  } else if (config.KeepAlive < -limit) {
    mux.KeepAliveInterval = ns::min();
  } else {
    mux.KeepAliveInterval = std::chrono::seconds(config.KeepAlive);
  }
  return mux;
}

}  // namespace client
