#include "tunnel/transport_options.h"

#include <algorithm>

#include "base/log.h"
#include "kcp/sess.h"
#include "tunnel/compstream.h"

namespace tunnel {

// Clamping comes before the cast so that a large value keeps its sign: 3000000000 becomes
// 2147483647 instead of wrapping to a negative number.
int toInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

bool pacesAtRate(const Settings& o) {
  return o.PaceRate || o.SndWnd >= RATE_PACING_WINDOW;
}

std::shared_ptr<base::StreamConn> configureSession(const std::shared_ptr<kcp::UDPSession>& sess,
                                                   const Settings& o) {
  sess->SetStreamMode(true);
  sess->SetWriteDelay(true);
  // A short request or reply with nothing queued before it leaves at once; bulk still waits
  // for the next interval to be batched.
  sess->SetFlushLoneWrites(true);
  sess->SetNoDelay(toInt(o.NoDelay), toInt(o.Interval), toInt(o.Resend), toInt(o.NoCongestion));
  sess->SetWindowSize(toInt(o.SndWnd), toInt(o.RcvWnd));
  sess->SetMtu(toInt(o.MTU));
  sess->SetACKNoDelay(o.AckNodelay);
  sess->SetThinRepair(toInt(o.ThinRepair));
  sess->SetRateEstimate(pacesAtRate(o));
  if (base::Error err = sess->SetDSCP(toInt(o.DSCP))) LOG("SetDSCP:", err);
  if (base::Error err = sess->SetReadBuffer(toInt(o.SockBuf))) LOG("SetReadBuffer:", err);
  if (base::Error err = sess->SetWriteBuffer(toInt(o.SockBuf))) LOG("SetWriteBuffer:", err);
  if (o.NoComp) return sess;
  return std::make_shared<compStream>(sess);
}

}  // namespace tunnel
