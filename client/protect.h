// VPN mode: before an outgoing UDP socket is connected, its descriptor is handed to the host
// over the Unix socket "protect_path" (relative to the working directory) so that the host can
// exempt it from its VPN. Every failure is logged and the socket is used unprotected.
#pragma once

#include <string>

namespace client {

inline constexpr const char PROTECT_PATH[] = "protect_path";

// Connects to the host at `path`, sends `fd` (ancil_send_fd) and waits up to 1 second for the
// one-byte reply. Logs the error on any failure, or "Failed to protect fd: " and `fd` when the
// host closes without replying. Returns whether the host replied.
bool protectSocketAt(const std::string& path, int fd);

// protectSocketAt(PROTECT_PATH, fd): the socket hook of VPN mode.
void protectSocket(int fd);

// In VPN mode, registers protectSocket as the hook on every new outgoing UDP socket; otherwise
// leaves the hook empty, so no Unix socket is ever opened. REQUIRES: before the first dial.
void installSocketProtection(bool vpn);

}  // namespace client
