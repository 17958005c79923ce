// Descriptor passing over a Unix stream socket and the hand-over socket's time-outs.
#include "client/ancil.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

struct Received {
  ssize_t n = -1;
  char byte = 0;
  int level = 0, type = 0;
  size_t cmsgLen = 0;
  std::vector<int> fds;
};

// Reads one byte and the first control message from sock. The descriptors in fds are new ones in
// this process, and the caller must close them. With no control message, fds stays empty and the
// level and type stay 0.
Received receiveFds(int sock) {
  Received r;
  char data = 0;
  iovec iov{&data, 1};
  // The alignment lets the CMSG macros read a cmsghdr out of a plain char array. There is room for
  // eight descriptors, more than the tests here send.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  r.n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  r.byte = data;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c) {
    r.level = c->cmsg_level;
    r.type = c->cmsg_type;
    r.cmsgLen = c->cmsg_len;
    // cmsg_len covers the header and the payload but not the padding after it. With a 16-byte
    // header, a length of 20 gives (20 - 16) / 4 = 1 descriptor.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    r.fds.resize(count);
    std::memcpy(r.fds.data(), CMSG_DATA(c), count * sizeof(int));
  }
  return r;
}

// A passed descriptor usually arrives under another number, so identity is judged by device and
// inode. A failed fstat counts as different.
bool sameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

class Ancil : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0); }
  // A test that closes an end itself must set its entry to -1, or the number would be closed twice
  // here.
  void TearDown() override {
    for (int fd : pair_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int pair_[2] = {-1, -1};
};

TEST_F(Ancil, SendFdPassesOneUdpSocketBehindOneByte) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  ASSERT_EQ(ancil_send_fd(pair_[0], udp), 0);

  Received r = receiveFds(pair_[1]);
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(r.byte, '!');
  EXPECT_EQ(r.level, SOL_SOCKET);
  EXPECT_EQ(r.type, SCM_RIGHTS);
  // A 16-byte cmsghdr plus one 4-byte int, so the figure holds where the header has that size.
  EXPECT_EQ(r.cmsgLen, 20u);
  ASSERT_EQ(r.fds.size(), 1u);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(r.fds[0], SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_TRUE(sameFile(r.fds[0], udp));
  ::close(r.fds[0]);
  ::close(udp);
}

TEST_F(Ancil, SendFdsWithBufferPassesEveryDescriptorInOrder) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int fds[3] = {pipeFds[1], udp, pipeFds[0]};
  alignas(cmsghdr) char buffer[ANCIL_FD_BUFFER_SIZE(3)];
  ASSERT_EQ(ancil_send_fds_with_buffer(pair_[0], fds, 3, buffer), 0);

  Received r = receiveFds(pair_[1]);
  EXPECT_EQ(r.byte, '!');
  ASSERT_EQ(r.fds.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sameFile(r.fds[i], fds[i])) << i;
    ::close(r.fds[i]);
  }
  for (int fd : fds) ::close(fd);
}

TEST_F(Ancil, FailuresReturnMinusOneWithoutSigpipe) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::close(pair_[1]);
  pair_[1] = -1;
  // The peer has gone: a plain send would raise SIGPIPE and end this test program.
  errno = 0;
  EXPECT_EQ(ancil_send_fd(pair_[0], udp), -1);
  // errno was cleared before the send, so EPIPE can only come from it.
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(ancil_send_fd(-1, udp), -1);
  EXPECT_EQ(ancil_send_fds_with_buffer(pair_[0], nullptr, 0, nullptr), -1);
  ::close(udp);
}

TEST_F(Ancil, SetTimeoutGivesOneSecondBothWays) {
  EXPECT_EQ(set_timeout(pair_[0]), 0);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    // Starts at zero, which is also what the kernel reports for no time-out, so an option left
    // unset fails the check.
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(pair_[0], SOL_SOCKET, opt, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1) << opt;
    EXPECT_EQ(tv.tv_usec, 0) << opt;
  }
  EXPECT_EQ(set_timeout(-1), -1);
}

}  // namespace
