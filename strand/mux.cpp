/*
 * Supplies a session's default settings, checks settings before newSession starts its threads, and
 * builds the shared errors afresh on each call.
 */
#include "strand/mux.h"

namespace strand {

using namespace std::chrono_literals;

Config StandardConfig() {
  Config c;
  c.KeepAliveInterval = 10s;
  c.KeepAliveTimeout = 30s;
  c.MaxFrameSize = 4096;
  c.MaxReceiveBuffer = 4194304;
  c.StalledStreamTimeout = 1s;
  return c;
}

base::Error VerifyConfig(const Config& config) {
  // The keep-alive task's nextTick divides by this period, so zero must not get through.
  if (config.KeepAliveInterval <= 0s) {
    return base::Error::Make("keep-alive interval must be positive");
  }
  if (config.KeepAliveTimeout < config.KeepAliveInterval) {
    return base::Error::Make("keep-alive timeout must be larger than keep-alive interval");
  }
  if (config.MaxFrameSize <= 0) return base::Error::Make("max frame size must be positive");
  // encodeRun copies a run's first frame without checking for room: 8 header bytes plus 65535 make
  // 65543, within the 65544-byte buffer.
  if (config.MaxFrameSize > 65535) {
    return base::Error::Make("max frame size must not be larger than 65535");
  }
  // The receive budget starts here and data frames wait while it is 0 or less, so zero would block
  // the first one.
  if (config.MaxReceiveBuffer <= 0) {
    return base::Error::Make("max receive buffer must be positive");
  }
  if (config.StalledStreamTimeout < 0s) {
    return base::Error::Make("stalled stream timeout must not be negative");
  }
  return {};
}

base::Error errBrokenPipe() { return base::Error::Make("broken pipe"); }
base::Error timeoutError() { return base::Error::Timeout(); }
base::Error errGoAway() {
  return base::Error::Make("stream id overflows, should start a new connection");
}
base::Error errInvalidProtocol() { return base::Error::Make("invalid protocol version"); }

}  // namespace strand
