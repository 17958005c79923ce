// Small C routines for the host hand-over: passing descriptors over a connected Unix stream
// socket in one SCM_RIGHTS control message behind a single "!" byte, and the 1-second send and
// receive time-outs of that socket.
#pragma once

#include <sys/socket.h>

// Room for the control message that carries `n` descriptors (a buffer for
// ancil_send_fds_with_buffer).
#define ANCIL_FD_BUFFER_SIZE(n) CMSG_SPACE(sizeof(int) * (n))

#ifdef __cplusplus
extern "C" {
#endif

// Sets SO_RCVTIMEO and SO_SNDTIMEO of `sock` to 1 second; returns the result of the second
// setsockopt (0 on success, -1 with errno).
int set_timeout(int sock);

// Sends `fd` over the connected Unix socket `sock` in one sendmsg: one byte "!" and one
// SCM_RIGHTS message of 20 bytes. Returns 0 on success, -1 with errno on failure. Never raises
// SIGPIPE when the peer has gone.
int ancil_send_fd(int sock, int fd);

// As ancil_send_fd for `n_fds` descriptors. REQUIRES: `buffer` holds at least
// ANCIL_FD_BUFFER_SIZE(n_fds) bytes and is aligned for struct cmsghdr; n_fds >= 1.
int ancil_send_fds_with_buffer(int sock, const int* fds, unsigned n_fds, void* buffer);

#ifdef __cplusplus
}
#endif
