// Shared pieces of the session and listener tests: ciphers by name, a dialled session paired
// with the one a listener accepted for it, a raw UDP peer, a lossy relay, stream pumps.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "kcp/crypt.h"
#include "kcp/listener.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"

namespace kcp::testing {

using namespace std::chrono_literals;

inline std::shared_ptr<BlockCrypt> cipher(const std::string& name, uint8_t keyByte = 7) {
  struct entry {
    const char* name;
    NewCryptResult (*make)(std::span<const uint8_t>);
    size_t keyLen;
  };
  static const entry table[] = {
      {"aes", NewAESBlockCrypt, 32},           {"twofish", NewTwofishBlockCrypt, 32},
      {"3des", NewTripleDESBlockCrypt, 24},    {"cast5", NewCast5BlockCrypt, 16},
      {"blowfish", NewBlowfishBlockCrypt, 32}, {"xtea", NewXTEABlockCrypt, 16},
      {"tea", NewTEABlockCrypt, 16},           {"salsa20", NewSalsa20BlockCrypt, 32},
      {"xor", NewSimpleXORBlockCrypt, 32},     {"none", NewNoneBlockCrypt, 0},
  };
  for (const auto& e : table) {
    if (name != e.name) continue;
    std::vector<uint8_t> key(e.keyLen);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(keyByte + i * 13);
    auto r = e.make(key);
    EXPECT_TRUE(r.err.ok()) << name << ": " << r.err.Text();
    return r.crypt;
  }
  ADD_FAILURE() << "no cipher " << name;
  return nullptr;
}

// Gives a composed datagram p[0, n) a nonce and its CRC-32 and encrypts it, as a peer would.
inline void sealForPeer(const BlockCrypt& block, uint8_t* p, size_t n, uint8_t nonceSeed) {
  for (size_t i = 0; i < 16; i++) p[i] = static_cast<uint8_t>(nonceSeed * 17 + i);
  base::PutU32(p + 16, crc32_gzip_refl(0, p + 20, n - 20));
  block.Encrypt({p, n}, {p, n});
}

// The client's profile, scaled for a test: stream mode, no-delay, small interval, big windows.
inline void tune(UDPSession& s, int wnd = 512) {
  s.SetStreamMode(true);
  s.SetNoDelay(1, 10, 2, 1);
  s.SetWindowSize(wnd, wnd);
  s.SetACKNoDelay(true);
}

struct Pair {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<UDPSession> client;
  std::shared_ptr<UDPSession> server;

  ~Pair() {
    if (client) client->Close();
    if (server) server->Close();
    if (listener) listener->Close();
  }
};

// A listener on 127.0.0.1 and a session dialled to dialAddr (the listener when empty); the
// accepted session is taken once the client's first write reaches it.
inline std::unique_ptr<Pair> makePair(const std::string& cipherName, int ds, int ps,
                                      std::string dialAddr = "", int wnd = 512) {
  auto p = std::make_unique<Pair>();
  auto l = ListenWithOptions("127.0.0.1:0", cipher(cipherName), ds, ps);
  EXPECT_TRUE(l.err.ok()) << l.err.Text();
  p->listener = l.listener;
  if (dialAddr.empty()) dialAddr = p->listener->Addr();
  auto d = DialWithOptions(dialAddr, cipher(cipherName), ds, ps);
  EXPECT_TRUE(d.err.ok()) << d.err.Text();
  p->client = d.sess;
  tune(*p->client, wnd);
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(p->client->Write(hello, sizeof hello).n, sizeof hello);
  auto a = p->listener->Accept(base::Clock::now() + 5s);
  EXPECT_TRUE(a.err.ok()) << a.err.Text();
  p->server = a.sess;
  if (!p->server) return p;
  tune(*p->server, wnd);
  uint8_t got[5] = {};
  size_t n = 0;
  p->server->SetReadDeadline(base::Clock::now() + 5s);
  while (n < sizeof got) {
    auto r = p->server->Read(got + n, sizeof got - n);
    if (r.err) break;
    n += r.n;
  }
  p->server->SetReadDeadline(base::kNoDeadline);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "hello");
  return p;
}

inline uint8_t patternByte(uint64_t seed, size_t i) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

// Writes total pattern bytes in chunks of varying size.
inline void writeStream(UDPSession& s, uint64_t seed, size_t total) {
  std::vector<uint8_t> buf(70000);
  size_t off = 0, step = 1;
  while (off < total) {
    size_t n = std::min(total - off, 1 + (step * 7919) % buf.size());
    for (size_t i = 0; i < n; i++) buf[i] = patternByte(seed, off + i);
    auto r = s.Write(buf.data(), n);
    if (r.err) {
      ADD_FAILURE() << "write: " << r.err.Text();
      return;
    }
    off += r.n;
    step++;
  }
}

// Reads total bytes and checks each against the pattern; returns the bytes that matched
// before the first difference or error.
inline size_t readStream(UDPSession& s, uint64_t seed, size_t total,
                         std::chrono::seconds idle = 10s) {
  std::vector<uint8_t> buf(65536);
  size_t off = 0;
  while (off < total) {
    s.SetReadDeadline(base::Clock::now() + idle);
    auto r = s.Read(buf.data(), buf.size());
    if (r.err) {
      ADD_FAILURE() << "read at " << off << ": " << r.err.Text();
      return off;
    }
    for (size_t i = 0; i < r.n; i++) {
      if (buf[i] != patternByte(seed, off + i)) {
        ADD_FAILURE() << "stream differs at byte " << off + i;
        return off + i;
      }
    }
    off += r.n;
  }
  return off;
}

// Both directions at once, checked byte for byte.
inline void exchange(Pair& p, size_t total) {
  std::thread w1([&] { writeStream(*p.client, 1, total); });
  std::thread w2([&] { writeStream(*p.server, 2, total); });
  size_t a = 0;
  std::thread r1([&] { a = readStream(*p.server, 1, total); });
  size_t b = readStream(*p.client, 2, total);
  r1.join();
  w1.join();
  w2.join();
  EXPECT_EQ(a, total);
  EXPECT_EQ(b, total);
}

// A plain UDP socket on 127.0.0.1 standing in for a peer.
struct RawPeer {
  int fd = -1;
  // host: any loopback address (127.0.0.0/8), so that tests can play several hosts; or any
  // link-local IPv6 address (fe80::/10), taken on the loopback interface without being
  // assigned, as the source of what it sends to ::1 (answers to it find no route, so nothing
  // leaves this machine).
  explicit RawPeer(const char* host = "127.0.0.1") {
    if (std::strchr(host, ':') != nullptr) {
      fd = socket(AF_INET6, SOCK_DGRAM, 0);
      const int one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, host, &a.sin6_addr);
      a.sin6_scope_id = if_nametoindex("lo");
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
      return;
    }
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawPeer() { close(fd); }
  std::string Addr() const { return socketLocalAddr(fd); }
  // The next datagram within the wait, or empty.
  std::vector<uint8_t> recv(std::chrono::milliseconds wait = 2000ms, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::vector<uint8_t> b(2048);
    sockaddr_in f{};
    socklen_t fl = sizeof f;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &fl);
    if (from) *from = f;
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }
  void sendTo(const std::string& addr, const uint8_t* p, size_t n) {
    udpAddr a;
    ASSERT_TRUE(resolveUDPAddr(addr, &a).ok());
    sendto(fd, p, n, 0, a.sa(), a.len);
  }
};

// Two sockets and a task between a client (which sends to Addr()) and a server: every datagram
// from either side goes to its owner's handler, which forwards what it chooses. Owners declare
// it last, so that its task has stopped before the state the handlers use goes.
class udpRelay {
 public:
  using fromClient = std::function<void(std::vector<uint8_t>, const sockaddr_in& from)>;
  using fromServer = std::function<void(std::vector<uint8_t>)>;
  udpRelay(const std::string& server, fromClient onClient, fromServer onServer)
      : onClient_(std::move(onClient)), onServer_(std::move(onServer)) {
    EXPECT_TRUE(resolveUDPAddr(server, &server_).ok());
    task_ = std::thread([this] { run(); });
  }
  ~udpRelay() {
    stop_ = true;
    task_.join();
  }
  udpRelay(const udpRelay&) = delete;
  udpRelay& operator=(const udpRelay&) = delete;
  std::string Addr() const { return front_.Addr(); }
  void ToServer(const std::vector<uint8_t>& b) {
    sendto(back_.fd, b.data(), b.size(), 0, server_.sa(), server_.len);
  }
  void ToClient(const std::vector<uint8_t>& b, const sockaddr_in& to) {
    sendto(front_.fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p[2] = {{front_.fd, POLLIN, 0}, {back_.fd, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        auto b = front_.recv(0ms, &from);
        onClient_(std::move(b), from);
      }
      if (p[1].revents & POLLIN) onServer_(back_.recv(0ms));
    }
  }

  RawPeer front_, back_;
  udpAddr server_;
  const fromClient onClient_;
  const fromServer onServer_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// Forwards datagrams between a client (which dials Addr()) and a server address, dropping,
// duplicating and reordering with a seeded generator.
class LossyRelay {
 public:
  LossyRelay(const std::string& server, double drop, double dup, double reorder, uint32_t seed)
      : drop_(drop),
        dup_(dup),
        reorder_(reorder),
        rng_(seed),
        relay_(
            server,
            [this](std::vector<uint8_t> b, const sockaddr_in& from) {
              client_ = from;
              haveClient_ = true;
              forward(std::move(b), true);
            },
            [this](std::vector<uint8_t> b) { forward(std::move(b), false); }) {}
  std::string Addr() const { return relay_.Addr(); }
  uint64_t dropped() const { return dropped_; }

 private:
  struct held {
    std::vector<uint8_t> bytes;
    bool toServer;
  };
  void forward(std::vector<uint8_t> b, bool toServer) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < drop_) {
      dropped_++;
      return;
    }
    int copies = u(rng_) < dup_ ? 2 : 1;
    if (!hold_ && u(rng_) < reorder_) {
      hold_ = std::make_unique<held>(held{std::move(b), toServer});
      return;
    }
    for (int i = 0; i < copies; i++) send(b, toServer);
    if (hold_) {
      send(hold_->bytes, hold_->toServer);
      hold_.reset();
    }
  }
  void send(const std::vector<uint8_t>& b, bool toServer) {
    if (toServer) {
      relay_.ToServer(b);
    } else if (haveClient_) {
      relay_.ToClient(b, client_);
    }
  }

  sockaddr_in client_{};
  bool haveClient_ = false;
  double drop_, dup_, reorder_;
  std::mt19937 rng_;
  std::unique_ptr<held> hold_;
  std::atomic<uint64_t> dropped_{0};
  udpRelay relay_;
};

inline int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// Waits until pred holds or the time is up; returns pred().
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = base::Clock::now() + limit;
  while (!pred() && base::Clock::now() < end) std::this_thread::sleep_for(2ms);
  return pred();
}

}  // namespace kcp::testing
