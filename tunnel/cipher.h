// The packet cipher of both ends, chosen by name and keyed from the pre-shared secret: the
// packet key is derived once at start-up and every session shares the cipher. Nothing here
// fails.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kcp/crypt.h"
#include "tunnel/settings.h"

namespace tunnel {

inline constexpr size_t PACKET_KEY_SIZE = 32;
inline constexpr unsigned PACKET_KEY_ITERATIONS = 4096;

// PBKDF2-HMAC-SHA-1 over key with the built-in derivation salt: 32 bytes, also for an empty key.
std::vector<uint8_t> derivePacketKey(const std::string& key);

// The cipher named by options.Crypt (exact, case-sensitive names), keyed with its prefix of
// packetKey. Any name not in the table selects AES-256 and options.Crypt becomes "aes".
// REQUIRES: packetKey.size() == PACKET_KEY_SIZE.
std::shared_ptr<kcp::BlockCrypt> newBlockCrypt(Settings& options,
                                               std::span<const uint8_t> packetKey);

}  // namespace tunnel
