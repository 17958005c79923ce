// What every session of the pool shares, built once at start-up from the client Config: the
// packet key derived from Key, the packet cipher chosen by Crypt, and the multiplexer
// configuration from SockBuf and KeepAlive. Nothing here fails.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/config.h"
#include "kcp/crypt.h"
#include "strand/mux.h"

namespace client {

inline constexpr size_t PACKET_KEY_SIZE = 32;
inline constexpr unsigned PACKET_KEY_ITERATIONS = 4096;

// PBKDF2-HMAC-SHA-1 over key with the built-in derivation salt: 32 bytes, also for an empty key.
std::vector<uint8_t> derivePacketKey(const std::string& key);

// The cipher named by config.Crypt (exact, case-sensitive names), keyed with its prefix of
// packetKey. Any name not in the table selects AES-256 and config.Crypt becomes "aes".
// REQUIRES: packetKey.size() == PACKET_KEY_SIZE.
std::shared_ptr<kcp::BlockCrypt> newBlockCrypt(Config& config, std::span<const uint8_t> packetKey);

// The standard multiplexer configuration with MaxReceiveBuffer = SockBuf and
// KeepAliveInterval = KeepAlive seconds. Not verified here: a bad value fails each session
// creation instead.
strand::Config newMuxConfig(const Config& config);

}  // namespace client
