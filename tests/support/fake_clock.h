// A millisecond clock that a test or benchmark moves by hand, in the shape a control block
// reads its time through: SetClock(FakeClock::Read, &clock). It starts wherever ms says, so a
// run can start just below 2^32 to cross the wrap.
#pragma once

#include <cstdint>

namespace testsupport {

struct FakeClock {
  uint32_t ms = 0;
  static uint32_t Read(void* ctx) { return static_cast<FakeClock*>(ctx)->ms; }
};

}  // namespace testsupport
