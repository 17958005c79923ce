/*
 * Stretches the shared secret into a packet key with PBKDF2 and builds the cipher a name selects
 * from the leading bytes of that key. "none" is settled before the table is searched, and a name
 * found nowhere falls through to AES with the whole key.
 */
#include "tunnel/cipher.h"

#include <cassert>

#include "protocol_constants.h"

namespace tunnel {

std::vector<uint8_t> derivePacketKey(const std::string& key) {
  // An array rather than a pointer, so that sizeof gives the length; the 1 subtracted below keeps
  // the terminating NUL out of the salt.
  static constexpr char salt[] = ORVANE_KDF_SALT;
  return kcp::PBKDF2SHA1({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                         {reinterpret_cast<const uint8_t*>(salt), sizeof salt - 1},
                         PACKET_KEY_ITERATIONS, PACKET_KEY_SIZE);
}

namespace {

struct cryptEntry {
  const char* name;
  kcp::NewCryptResult (*make)(std::span<const uint8_t>);
  // Must not exceed PACKET_KEY_SIZE, as first() needs that many bytes.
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

std::shared_ptr<kcp::BlockCrypt> newBlockCrypt(Settings& options,
                                               std::span<const uint8_t> packetKey) {
  assert(packetKey.size() == PACKET_KEY_SIZE);
  if (options.Crypt == "none") return kcp::NewNoneBlockCrypt().crypt;
  for (const cryptEntry& e : CRYPT_TABLE) {
    if (options.Crypt == e.name) return e.make(packetKey.first(e.keyBytes)).crypt;
  }
  // Written back so that the caller sees the cipher really in use.
  options.Crypt = "aes";
  return kcp::NewAESBlockCrypt(packetKey).crypt;
}

}  // namespace tunnel
