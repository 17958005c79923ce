// The one place that applies the transport settings to a new UDP session, the same way at
// either end: no-delay values, windows, MTU, ACK no-delay, repair copies, pacing, DSCP,
// socket buffers and compression.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/stream_conn.h"
#include "tunnel/settings.h"

namespace kcp {
class UDPSession;
}

namespace tunnel {

// An option as the engine's int: values outside its range saturate.
int toInt(int64_t v);

// Sets up a new session the same way at both ends: stream mode, delayed writes with a lone
// short write flushed at once, the no-delay values, windows, MTU, ACK no-delay and the
// thin-flow repair copies, then DSCP
// and the socket buffers, whose failures are logged and otherwise ignored. Returns the byte
// stream the multiplexer runs over: a compStream over the session, or the session itself
// with NoComp.
std::shared_ptr<base::StreamConn> configureSession(const std::shared_ptr<kcp::UDPSession>& sess,
                                                   const Settings& options);

// Whether sessions pace at the measured delivery rate: asked for with PaceRate, and always
// with send windows of 1024 and more. There the window pacer lets a window far above the
// path's bandwidth-delay product fill the bottleneck queue (a third of the datagrams on the
// wire were copies at 0% loss), while the estimate keeps the goodput and the queue short.
inline constexpr int64_t RATE_PACING_WINDOW = 1024;
bool pacesAtRate(const Settings& options);

}  // namespace tunnel
