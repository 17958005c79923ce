#include "client/ancil.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace {

// Room for one descriptor's control message, aligned as the kernel wants it.
union OneFdBuffer {
  struct cmsghdr align;
  char bytes[ANCIL_FD_BUFFER_SIZE(1)];
};

}  // namespace

extern "C" int set_timeout(int sock) {
  struct timeval tv;
  tv.tv_sec = 1;
  tv.tv_usec = 0;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

extern "C" int ancil_send_fds_with_buffer(int sock, const int* fds, unsigned n_fds, void* buffer) {
  if (fds == nullptr || n_fds == 0 || buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char data = '!';
  struct iovec iov;
  iov.iov_base = &data;
  iov.iov_len = 1;

  const size_t payload = sizeof(int) * n_fds;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buffer;
  // The exact length of the one message (16-byte header and the descriptors), not its padded
  // size: the host expects 20 bytes for one descriptor.
  msg.msg_controllen = CMSG_LEN(payload);

  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(payload);
  std::memcpy(CMSG_DATA(cmsg), fds, payload);

  ssize_t n;
  do {
    n = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : -1;
}

extern "C" int ancil_send_fd(int sock, int fd) {
  OneFdBuffer buffer;
  return ancil_send_fds_with_buffer(sock, &fd, 1, &buffer);
}
