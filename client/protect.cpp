/*
 * Hands a socket descriptor to the host over a Unix stream socket and blocks until the host
 * answers, closes its end or the wait runs out. protectSocketAt sets the timeout before it
 * connects and sends, then takes the arrival of one byte as the answer. protectSocket drops the
 * result, so as a hook it cannot stop a dial.
 */
#include "client/protect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "client/ancil.h"
#include "kcp/sess_conn.h"

namespace client {
namespace {

// Closes the Unix socket on every way out of protectSocketAt.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

base::Error connectUnix(int sock, const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the memset supplies: with Linux's
  // 108-byte sun_path, 107 bytes fit and 108 give ENAMETOOLONG.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Error::FromErrno("connect " + path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(sock, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? base::Error{} : base::Error::FromErrno("connect " + path, errno);
}

}  // namespace

bool protectSocketAt(const std::string& path, int fd) {
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    LOG(base::Error::FromErrno("socket", errno));
    return false;
  }
  FdCloser closer(sock);
  set_timeout(sock);
  if (base::Error e = connectUnix(sock, path)) {
    LOG(e);
    return false;
  }
  ancil_send_fd(sock, fd);  // a failed send shows as a failed read below

  char reply;
  ssize_t n;
  do {
    n = ::read(sock, &reply, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LOG(base::Error::Timeout("read " + path + ": i/o timeout"));
    } else {
      LOG(base::Error::FromErrno("read " + path, errno));
    }
    return false;
  }
  // Zero bytes read means the host closed its end without answering. The value of a byte that did
  // arrive is not looked at.
  if (n != 1) {
    LOG("Failed to protect fd: ", fd);
    return false;
  }
  return true;
}

void protectSocket(int fd) { protectSocketAt(PROTECT_PATH, fd); }

void installSocketProtection(bool vpn) {
  if (vpn) kcp::SetSocketHook(protectSocket);
}

}  // namespace client
