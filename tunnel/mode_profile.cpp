#include "tunnel/mode_profile.h"

namespace tunnel {

std::optional<NoDelayProfile> modeProfile(std::string_view mode) {
  if (mode == "normal") return NoDelayProfile{0, 40, 2, 1};
  if (mode == "fast") return NoDelayProfile{0, 30, 2, 1};
  if (mode == "fast2") return NoDelayProfile{1, 20, 2, 1};
  if (mode == "fast3") return NoDelayProfile{1, 10, 2, 1};
  return std::nullopt;
}

void applyModeProfile(Settings& options) {
  if (auto p = modeProfile(options.Mode)) {
    options.NoDelay = p->NoDelay;
    options.Interval = p->Interval;
    options.Resend = p->Resend;
    options.NoCongestion = p->NoCongestion;
  }
}

}  // namespace tunnel
