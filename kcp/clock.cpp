/*
 * Narrows steady-clock milliseconds to 32 bits, so 4294967296 ms reads as 0 again.
 */
#include "kcp/clock.h"

#include <chrono>

namespace kcp {

uint32_t currentMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

}  // namespace kcp
