// A forged session, from an address that never acknowledges anything, against orvane-server
// as a whole process: whatever it sends (streams opened, asking the target for a lot), the
// server's answers to that address stay within three times the bytes it sent, for every cipher.
// The forger holds the key (it may be a replay or a key holder spoofing a victim's address); it
// only never sees, and so never acknowledges, what the server sends.
#include <gtest/gtest.h>
#include <poll.h>

#include "tests/e2e/forge.h"
#include "tests/e2e/harness.h"
#include "tunnel/cipher.h"

namespace e2e {
namespace {

constexpr const char* KEY = "amplification test key";

struct forgedResult {
  uint64_t sent = 0, received = 0;
  int streams = 0;
};

// Opens conversation conv on the server at port and for `duration` keeps opening streams,
// each asking the target for 1 MB, counting the bytes both ways.
forgedResult forge(const kcp::BlockCrypt& block, int port, uint32_t conv,
                   std::chrono::milliseconds duration) {
  forgedResult r;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &self.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const auto end = std::chrono::steady_clock::now() + duration;
  auto next = std::chrono::steady_clock::now();
  uint32_t sn = 0;
  uint8_t buf[2048];
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= next) {
      uint8_t req[24] = {};
      putU64(req + 8, 1 << 20);
      const uint32_t sid = 3 + 2 * static_cast<uint32_t>(r.streams++);
      auto payload =
          frames({strand::newFrame(strand::cmdOpen, sid),
                  strand::newFrame(strand::cmdData, sid, std::span<const uint8_t>(req))});
      auto d = sealDatagram(block, conv, sn, payload, 1000 + sn);
      sn++;
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      r.sent += d.size();
      next += 200ms;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) r.received += static_cast<uint64_t>(n);
  }
  // What is still on its way.
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 300) > 0;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) r.received += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return r;
}

class Amplification : public ::testing::TestWithParam<const char*> {};

TEST_P(Amplification, AnAddressThatNeverAcknowledgesGetsAtMostThreeTimesItsBytes) {
  target t;
  process server(ORVANE_SERVER_BIN, {"-listen", "127.0.0.1:0", "-target", t.Addr(), "-key", KEY,
                                     "-crypt", GetParam(), "-nocomp", "-ds", "0", "-ps", "0"});
  const int port = server.PortOf("listening on:");
  ASSERT_GT(port, 0) << server.Log();
  ::tunnel::Settings o;
  o.Crypt = GetParam();
  auto block = ::tunnel::newBlockCrypt(o, ::tunnel::derivePacketKey(KEY));
  forgedResult r = forge(*block, port, 0x51DE + static_cast<uint32_t>(port), 2500ms);
  std::printf("[ figures  ] %s: sent %llu bytes in %d stream opens, received %llu (%.2fx)\n",
              GetParam(), static_cast<unsigned long long>(r.sent), r.streams,
              static_cast<unsigned long long>(r.received),
              static_cast<double>(r.received) / static_cast<double>(r.sent));
  // The forged session was served: the target was dialled and asked for its data.
  EXPECT_GT(t.Connections(), 0) << server.Log();
  EXPECT_GT(r.received, 0u) << "nothing answered at all";
  EXPECT_LE(r.received, 3 * r.sent);
}

INSTANTIATE_TEST_SUITE_P(EveryCipher, Amplification,
                         ::testing::Values("aes", "aes-128", "aes-192", "salsa20", "blowfish",
                                           "twofish", "cast5", "3des", "tea", "xtea", "xor",
                                           "none"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace e2e
