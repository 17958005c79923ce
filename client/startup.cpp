#include "client/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/log.h"
#include "tunnel/settings.h"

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

void logParameters(const Config& c, const std::string& listenAddr) {
  LOG("listening on:", listenAddr);
  tunnel::logSettings(c, tunnel::CLIENT);
}

}  // namespace client
