// What the end-to-end tests share: the built programs run as child processes with their log
// lines collected, a TCP target service on loopback that checks every byte it receives and
// sends a known stream back, and the client side of that exchange.
#pragma once

#include <arpa/inet.h>
#include <cryptopp/sha.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace e2e {

using namespace std::chrono_literals;

// --- child processes ---

// The built programs as child processes, with their output collected.
class process : public testsupport::process {
 public:
  // nofile > 0 limits the child's open descriptors; env adds "NAME=value" entries.
  process(const std::string& path, const std::vector<std::string>& args, int nofile = 0,
          const std::vector<std::string>& env = {})
      : testsupport::process(path, args, options(nofile, env)) {}

 private:
  static testsupport::spawnOptions options(int nofile, const std::vector<std::string>& env) {
    testsupport::spawnOptions o;
    o.nofile = nofile;
    o.env = env;
    return o;
  }
};

// --- the data both sides agree on ---

inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Byte p of the stream of `seed`: 4 KB blocks, one in four a repeated text (so compression
// has something to do), the rest random.
inline void fillData(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  static const char TEXT[] = "orvane end-to-end pattern ";
  for (size_t i = 0; i < n; i++) {
    uint64_t p = offset + i;
    if ((mix(seed ^ (p >> 12) * 0x51ed27) & 3) == 0) {
      out[i] = static_cast<uint8_t>(TEXT[p % (sizeof TEXT - 1)]);
    } else {
      out[i] = static_cast<uint8_t>(mix(seed * 31 + (p >> 3)) >> (8 * (p & 7)));
    }
  }
}

inline bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

inline void setTimeouts(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// --- the target service ---

// Per connection: reads a 24-byte request (up length, down length, seed), then receives
// the up bytes while it sends the down bytes of the seed's stream; then it sends the
// SHA-256 of what it received. Counts the connections it saw.
class target {
 public:
  target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~target() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::unique_lock<std::mutex> lk(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);  // connections the tunnel left hanging
    cv_.wait(lk, [&] { return open_.empty(); });
  }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  // Down bytes handed to the kernel so far, over all connections.
  uint64_t BytesSent() const { return sent_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      connections_++;
      {
        std::lock_guard<std::mutex> lk(mu_);
        open_.insert(c);
      }
      std::thread([this, c] {
        serve(c);
        std::lock_guard<std::mutex> lk(mu_);
        ::close(c);
        open_.erase(c);
        cv_.notify_all();
      }).detach();
    }
  }
  void serve(int c) {
    setTimeouts(c, 90s);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t req[24];
    if (!recvAll(c, req, sizeof req)) return;
    uint64_t up = getU64(req), down = getU64(req + 8), seed = getU64(req + 16);
    std::thread sender([this, c, down, seed] {
      std::vector<uint8_t> buf(65536);
      for (uint64_t off = 0; off < down; off += buf.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), down - off));
        fillData(seed ^ 0xd0d0, off, buf.data(), n);
        if (!sendAll(c, buf.data(), n)) return;
        sent_ += n;
      }
    });
    CryptoPP::SHA256 h;
    std::vector<uint8_t> buf(65536);
    uint64_t got = 0;
    while (got < up) {
      ssize_t r =
          ::recv(c, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), up - got)), 0);
      if (r <= 0) break;
      h.Update(buf.data(), static_cast<size_t>(r));
      got += static_cast<uint64_t>(r);
    }
    sender.join();
    uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
    h.Final(digest);
    if (got == up) sendAll(c, digest, sizeof digest);
    // Wait for the client to finish, so that our close cannot cut its last bytes.
    uint8_t b;
    ::recv(c, &b, 1, 0);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> sent_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
};

// --- the local user ---

inline int dialLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;  // for the caller, past the close
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True when the other end ends the connection (an end or an error) within `within`.
inline bool endsWithin(int fd, std::chrono::seconds within) {
  setTimeouts(fd, within);
  uint8_t b[64];
  ssize_t n = ::recv(fd, b, sizeof b, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct exchangeResult {
  bool ok = false;
  std::string why;
};

// One connection through the tunnel: `up` bytes of `seed`'s stream to the target and `down`
// bytes back, every byte checked.
inline exchangeResult exchange(int localPort, uint64_t up, uint64_t down, uint64_t seed,
                               std::chrono::seconds timeout = 90s) {
  exchangeResult res;
  int fd = dialLocal(localPort);
  if (fd < 0) return {false, "connect failed"};
  setTimeouts(fd, timeout);
  uint8_t req[24];
  putU64(req, up);
  putU64(req + 8, down);
  putU64(req + 16, seed);
  uint8_t sentDigest[CryptoPP::SHA256::DIGESTSIZE];
  std::thread sender([&] {
    CryptoPP::SHA256 h;
    std::vector<uint8_t> buf(65536);
    bool ok = sendAll(fd, req, sizeof req);
    for (uint64_t off = 0; ok && off < up; off += buf.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), up - off));
      fillData(seed, off, buf.data(), n);
      h.Update(buf.data(), n);
      ok = sendAll(fd, buf.data(), n);
    }
    h.Final(sentDigest);
  });
  std::vector<uint8_t> got(65536), want(65536);
  uint64_t off = 0;
  res.ok = true;
  while (off < down) {
    ssize_t r =
        ::recv(fd, got.data(), static_cast<size_t>(std::min<uint64_t>(got.size(), down - off)), 0);
    if (r <= 0) {
      res = {false, "stream ended after " + std::to_string(off) + " of " + std::to_string(down) +
                        " bytes" + (r < 0 ? std::string(": ") + std::strerror(errno) : "")};
      break;
    }
    fillData(seed ^ 0xd0d0, off, want.data(), static_cast<size_t>(r));
    if (std::memcmp(got.data(), want.data(), static_cast<size_t>(r)) != 0) {
      res = {false, "wrong bytes near offset " + std::to_string(off)};
      break;
    }
    off += static_cast<uint64_t>(r);
  }
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  if (res.ok && !recvAll(fd, digest, sizeof digest)) res = {false, "no digest from the target"};
  ::shutdown(fd, SHUT_RDWR);  // ends a sender still blocked on a failed exchange
  sender.join();
  if (res.ok && std::memcmp(digest, sentDigest, sizeof digest) != 0)
    res = {false, "target got other bytes"};
  ::close(fd);
  return res;
}

// --- the whole tunnel ---

// orvane-server in front of a target, optionally a lossy relay, and orvane, all on loopback
// with ports the programs chose themselves and reported in their "listening on:" lines.
struct tunnel {
  std::string key = "e2e-key";
  int clientNofile = 0;  // a descriptor limit for orvane, when positive
  std::unique_ptr<process> server, relay, client;
  int localPort = 0;

  // Starts the programs; false (with the logs in *why) when one did not come up.
  bool Start(const std::string& targetAddr, const std::vector<std::string>& serverArgs,
             const std::vector<std::string>& clientArgs,
             const std::vector<std::string>* relayArgs = nullptr, std::string* why = nullptr) {
    std::vector<std::string> sa{"-listen", "127.0.0.1:0", "-target", targetAddr, "-key", key};
    sa.insert(sa.end(), serverArgs.begin(), serverArgs.end());
    server = std::make_unique<process>(ORVANE_SERVER_BIN, sa);
    int port = server->PortOf("listening on:");
    if (port == 0) return fail(why, "orvane-server did not start:\n" + server->Log());
    if (relayArgs) {
      std::vector<std::string> ra{"-listen", "127.0.0.1:0", "-target",
                                  "127.0.0.1:" + std::to_string(port)};
      ra.insert(ra.end(), relayArgs->begin(), relayArgs->end());
      relay = std::make_unique<process>(LOSSY_RELAY_BIN, ra);
      port = relay->PortOf("listening on:");
      if (port == 0) return fail(why, "lossy-relay did not start:\n" + relay->Log());
    }
    std::vector<std::string> ca{"-localaddr",  "127.0.0.1:0",
                                "-remoteaddr", "127.0.0.1:" + std::to_string(port),
                                "-key",        key};
    ca.insert(ca.end(), clientArgs.begin(), clientArgs.end());
    return StartClient(ca, why);
  }
  bool StartClient(const std::vector<std::string>& args, std::string* why = nullptr) {
    client = std::make_unique<process>(ORVANE_BIN, args, clientNofile);
    localPort = client->PortOf("listening on:");
    if (localPort == 0) return fail(why, "orvane did not start:\n" + client->Log());
    return true;
  }
  // Stops the programs and fails the running test on any sanitizer report in their logs.
  ~tunnel() {
    for (process* p : {client.get(), relay.get(), server.get()}) {
      if (!p) continue;
      p->Stop(SIGKILL);
      std::string log = p->Log();
      for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                               "runtime error:", "ERROR: LeakSanitizer"}) {
        auto at = log.find(mark);
        if (at != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << log.substr(at, 4000);
      }
    }
  }
  tunnel() = default;
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  std::string Logs() {
    std::string all;
    if (client) all += "--- orvane\n" + client->Log();
    if (server) all += "--- orvane-server\n" + server->Log();
    if (relay) all += "--- lossy-relay\n" + relay->Log();
    return all;
  }

 private:
  static bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }
};

}  // namespace e2e
