// The named tuning profiles, as both programs apply them to their transport options.
#include "tunnel/mode_profile.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ModeProfile, NamedProfilesOverrideTuningOthersLeaveIt) {
  struct {
    const char* mode;
    int64_t nodelay, interval, resend, nc;
  } cases[] = {{"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1},  {"fast2", 1, 20, 2, 1},
               {"fast3", 1, 10, 2, 1},  {"manual", 1, 5, 3, 0}, {"Fast", 1, 5, 3, 0}};
  for (auto& k : cases) {
    tunnel::Settings c;
    c.Mode = k.mode;
    c.NoDelay = 1;
    c.Interval = 5;
    c.Resend = 3;
    c.NoCongestion = 0;
    tunnel::applyModeProfile(c);
    EXPECT_EQ(c.NoDelay, k.nodelay) << k.mode;
    EXPECT_EQ(c.Interval, k.interval) << k.mode;
    EXPECT_EQ(c.Resend, k.resend) << k.mode;
    EXPECT_EQ(c.NoCongestion, k.nc) << k.mode;
  }
}

}  // namespace
