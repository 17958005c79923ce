// The transport options both programs take with the same meanings (cipher, mode, windows,
// FEC, socket settings, multiplexer keep-alive), and the one place that applies them to a new
// UDP session. Each program's settings record extends this one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/stream_conn.h"

namespace kcp {
class UDPSession;
}

namespace tunnel {

struct TransportOptions {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t MTU = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t ThinRepair = 0;  // segments in flight at most for repair copies, 0 off
  bool PaceRate = false;   // pace at the measured delivery rate (see kcp/rate_control.h)
  int64_t NoDelay = 0;
  int64_t Interval = 0;  // milliseconds
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t KeepAlive = 0;  // seconds
};

// An option as the engine's int: values outside its range saturate.
int toInt(int64_t v);

// Sets up a new session the same way at both ends: stream mode, delayed writes with a lone
// short write flushed at once, the no-delay values, windows, MTU, ACK no-delay and the
// thin-flow repair copies, then DSCP
// and the socket buffers, whose failures are logged and otherwise ignored. Returns the byte
// stream the multiplexer runs over: a compStream over the session, or the session itself
// with NoComp.
std::shared_ptr<base::StreamConn> configureSession(const std::shared_ptr<kcp::UDPSession>& sess,
                                                   const TransportOptions& options);

// Whether sessions pace at the measured delivery rate: asked for with PaceRate, and always
// with send windows of 1024 and more. There the window pacer lets a window far above the
// path's bandwidth-delay product fill the bottleneck queue (a third of the datagrams on the
// wire were copies at 0% loss), while the estimate keeps the goodput and the queue short.
inline constexpr int64_t RATE_PACING_WINDOW = 1024;
bool pacesAtRate(const TransportOptions& options);

// Logs the options both programs show the same way, one line each from "sndwnd:" to
// "keepalive:", in that order.
void logTransportOptions(const TransportOptions& options);

}  // namespace tunnel
