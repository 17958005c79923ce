// The settings of a session a fault test opens from its own process against a server started
// with `-crypt none -nocomp -ds 0 -ps 0`: no cipher, no compression, no FEC, and windows and
// timers that let one session carry a flood of streams quickly.
#pragma once

#include <string>

#include "client/config.h"

namespace fault {

inline client::Config plainSession(const std::string& remote, const std::string& key) {
  client::Config c;
  c.RemoteAddr = remote;
  c.Key = key;
  c.Crypt = "none";
  c.NoComp = true;
  c.MTU = 1350;
  c.SndWnd = 1024;
  c.RcvWnd = 1024;
  c.Interval = 10;
  c.Resend = 2;
  c.NoCongestion = 1;
  c.SockBuf = 4194304;
  c.KeepAlive = 10;
  return c;
}

}  // namespace fault
