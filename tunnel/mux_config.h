// The multiplexer configuration both ends build from their transport options.
#pragma once

#include "strand/mux.h"
#include "tunnel/settings.h"

namespace tunnel {

// The standard multiplexer configuration with MaxReceiveBuffer = SockBuf and
// KeepAliveInterval = KeepAlive seconds. Not verified here: a bad value fails each session
// creation instead.
strand::Config newMuxConfig(const Settings& options);

}  // namespace tunnel
