// The named tuning profiles shared by client and server: each sets the engine's no-delay
// flag, flush interval, fast-resend threshold and congestion switch; other names set nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kcp {

struct NoDelayProfile {
  int64_t NoDelay, Interval, Resend, NoCongestion;
};

// "normal", "fast", "fast2" and "fast3"; no profile for any other name ("manual" included).
inline std::optional<NoDelayProfile> ModeProfile(std::string_view mode) {
  if (mode == "normal") return NoDelayProfile{0, 40, 2, 1};
  if (mode == "fast") return NoDelayProfile{0, 30, 2, 1};
  if (mode == "fast2") return NoDelayProfile{1, 20, 2, 1};
  if (mode == "fast3") return NoDelayProfile{1, 10, 2, 1};
  return std::nullopt;
}

// Applies the profile of config.Mode, if it names one, to any record with these fields.
template <class Config>
void ApplyModeProfile(Config& c) {
  if (auto p = ModeProfile(c.Mode)) {
    c.NoDelay = p->NoDelay;
    c.Interval = p->Interval;
    c.Resend = p->Resend;
    c.NoCongestion = p->NoCongestion;
  }
}

}  // namespace kcp
