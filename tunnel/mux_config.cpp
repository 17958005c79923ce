#include "tunnel/mux_config.h"

#include <chrono>
#include <limits>

namespace tunnel {

strand::Config newMuxConfig(const Settings& options) {
  strand::Config mux = strand::StandardConfig();
  mux.MaxReceiveBuffer = options.SockBuf;
  // Seconds beyond what nanoseconds can hold saturate; such an interval fails verification
  // like any other interval above the time-out.
  using ns = std::chrono::nanoseconds;
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000000000;
  if (options.KeepAlive > limit) {
    mux.KeepAliveInterval = ns::max();
  } else if (options.KeepAlive < -limit) {
    mux.KeepAliveInterval = ns::min();
  } else {
    mux.KeepAliveInterval = std::chrono::seconds(options.KeepAlive);
  }
  return mux;
}

}  // namespace tunnel
