#include "client/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/log.h"

namespace client {

void checkError(const base::Error& err) {
  if (!err) return;
  LOG(err.Text());
  std::cout.flush();
  std::fflush(nullptr);
  // Other tasks may be running: leave without running static destructors under them.
  std::_Exit(255);
}

base::Error openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::FromErrno("open " + path, errno);
  base::log::SetOutputFd(fd);  // kept open for the life of the process
  return {};
}

base::Error checkSettings(const Config& c) {
  // The accept loop picks a slot with a 16-bit counter modulo the pool size.
  if (c.Conn % 65536 == 0) {
    return base::Error::Make("conn: " + std::to_string(c.Conn) +
                             " gives a pool of zero sessions; set at least 1 (modulo 65536)");
  }
  if (!c.SnmpLog.empty() && c.SnmpPeriod < 0) {
    return base::Error::Make("snmpperiod: " + std::to_string(c.SnmpPeriod) +
                             " is negative; statistics need a period of 0 seconds or more");
  }
  return {};
}

void logParameters(const Config& c, const std::string& listenAddr) {
  LOG("listening on:", listenAddr);
  LOG("encryption:", c.Crypt);
  LOG("nodelay parameters:", c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
  LOG("remote address:", c.RemoteAddr);
  LOG("sndwnd:", c.SndWnd, "rcvwnd:", c.RcvWnd);
  LOG("compression:", !c.NoComp);
  LOG("mtu:", c.MTU);
  LOG("datashard:", c.DataShard, "parityshard:", c.ParityShard);
  LOG("acknodelay:", c.AckNodelay);
  LOG("thinrepair:", c.ThinRepair);
  LOG("dscp:", c.DSCP);
  LOG("sockbuf:", c.SockBuf);
  LOG("keepalive:", c.KeepAlive);
  LOG("conn:", c.Conn);
  LOG("autoexpire:", c.AutoExpire);
  LOG("scavengettl:", c.ScavengeTTL);
  LOG("snmplog:", c.SnmpLog);
  LOG("snmpperiod:", c.SnmpPeriod);
  LOG("vpn:", c.Vpn);
}

}  // namespace client
