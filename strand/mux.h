// The multiplexer's configuration record with its standard values and its validation, and
// the error values every part of the multiplexer returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace strand {

class StreamLimits;

struct Config {
  // Period of the keep-alive pings and of the receive loop's wake-up.
  std::chrono::nanoseconds KeepAliveInterval{0};
  // The session closes when no frame at all arrived during one such period.
  std::chrono::nanoseconds KeepAliveTimeout{0};
  // Largest payload of one outgoing data frame.
  int64_t MaxFrameSize = 0;
  // Bytes received but not yet read that the whole session may hold before it stops reading.
  int64_t MaxReceiveBuffer = 0;
  // A stream whose reader takes nothing for this long while it holds the spent budget, and a
  // frame of another stream waits behind it, is reset (closed, with its end frame sent); zero
  // never resets. Only this side's timing changes: the peer sees an ordinary end of stream.
  std::chrono::nanoseconds StalledStreamTimeout{0};
  // Bounds on the streams the peer opens, shared by every session given this Config (see
  // strand/stream_limits.h); none: no bound.
  std::shared_ptr<StreamLimits> PeerStreams{};
};

// 10 s, 30 s, 4096, 4194304, 1 s.
Config StandardConfig();

// The first failing check, or no error.
base::Error VerifyConfig(const Config& config);

// "broken pipe": the stream or session is closed.
base::Error errBrokenPipe();
// "i/o timeout": a deadline passed; a time-out and temporary.
base::Error timeoutError();
// "stream id overflows, should start a new connection".
base::Error errGoAway();
// "invalid protocol version".
base::Error errInvalidProtocol();

}  // namespace strand
