// The engine's millisecond clock: a monotonic counter truncated to 32 bits. Every use compares
// two such values by their signed 32-bit difference, so the wrap-around is harmless, and a
// monotonic source keeps timers immune to steps of the wall clock.
#pragma once

#include <cstdint>

namespace kcp {

uint32_t currentMs();

// A clock a control block reads through; tests substitute one they drive themselves.
using ClockFn = uint32_t (*)(void* ctx);

}  // namespace kcp
