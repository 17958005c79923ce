// The named tuning profiles of both ends: each sets the engine's no-delay flag, flush
// interval, fast-resend threshold and congestion switch; other names set nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tunnel/settings.h"

namespace tunnel {

struct NoDelayProfile {
  int64_t NoDelay, Interval, Resend, NoCongestion;
};

// "normal", "fast", "fast2" and "fast3"; no profile for any other name ("manual" included).
std::optional<NoDelayProfile> modeProfile(std::string_view mode);

// Replaces the four tuning values with the profile of options.Mode, if it names one.
void applyModeProfile(Settings& options);

}  // namespace tunnel
