// A stand-in for the netd resolver daemon, for tests: a Unix stream socket at a chosen path that
// records each request line and answers with the reply scripted for the request's host name
// (a refusal for any other name). Also builders of replies, well-formed or not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netdtest {

using Bytes = std::vector<uint8_t>;

inline void be32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
inline void append(Bytes& b, const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// A status code as netd sends it: three digits and a NUL.
inline Bytes code(const char* digits) {
  Bytes b(digits, digits + 3);
  b.push_back(0);
  return b;
}

// One record: the marker, flags, family, socktype, protocol, the address, the name.
inline void record(Bytes& b, uint32_t family, const Bytes& sockaddrBytes, const std::string& name,
                   uint32_t socktype = SOCK_DGRAM, uint32_t protocol = IPPROTO_UDP) {
  be32(b, 1);
  be32(b, 0);
  be32(b, family);
  be32(b, socktype);
  be32(b, protocol);
  be32(b, static_cast<uint32_t>(sockaddrBytes.size()));
  b.insert(b.end(), sockaddrBytes.begin(), sockaddrBytes.end());
  be32(b, name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1));
  if (!name.empty()) append(b, name.c_str(), name.size() + 1);
}

// The sockaddr_in or sockaddr_in6 of a literal, in this machine's layout.
inline Bytes sockaddrOf(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    Bytes b;
    append(b, &a, sizeof a);
    return b;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  Bytes b;
  append(b, &a, sizeof a);
  return b;
}

// A successful reply listing `ips` (IPv4 or IPv6 literals), each with `port`.
inline Bytes addrsReply(const std::vector<std::string>& ips, uint16_t port,
                        uint32_t socktype = SOCK_DGRAM, uint32_t protocol = IPPROTO_UDP) {
  Bytes b = code("222");
  for (const auto& ip : ips) {
    record(b, ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, sockaddrOf(ip, port),
           ips.size() == 1 ? "canonical.example" : "", socktype, protocol);
  }
  be32(b, 0);
  return b;
}

class standIn {
 public:
  struct answer {
    Bytes reply;
    bool hold = false;  // keep the connection open after the reply, until the client closes
  };

  explicit standIn(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path_.c_str(), sizeof un.sun_path - 1);
    ::unlink(path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0 &&
          ::listen(fd_, 16) == 0;
    if (ok_) acceptor_ = std::thread([this] { serve(); });
  }
  ~standIn() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    if (ok_) {
      // Wake the accept with a connection of our own.
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      std::strncpy(un.sun_path, path_.c_str(), sizeof un.sun_path - 1);
      ::connect(c, reinterpret_cast<sockaddr*>(&un), sizeof un);
      ::close(c);
      acceptor_.join();
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  standIn(const standIn&) = delete;
  standIn& operator=(const standIn&) = delete;

  bool Ok() const { return ok_; }
  void Answer(const std::string& host, answer a) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_[host] = std::move(a);
  }
  // The request lines received so far, without their NUL.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lk(mu_);
        client_ = c;
        if (stopping_) ::shutdown(c, SHUT_RDWR);
      }
      handle(c);
      std::lock_guard<std::mutex> lk(mu_);
      client_ = -1;
      ::close(c);
    }
  }
  void handle(int c) {
    std::string line;
    char ch;
    while (line.size() < 4096 && ::recv(c, &ch, 1, 0) == 1 && ch != '\0') line += ch;
    answer a{code("401"), false};
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(line);
      size_t start = line.find(' ');
      size_t end = start == std::string::npos ? start : line.find(' ', start + 1);
      if (end != std::string::npos) {
        auto it = answers_.find(line.substr(start + 1, end - start - 1));
        if (it != answers_.end()) a = it->second;
      }
    }
    size_t off = 0;
    while (off < a.reply.size()) {
      ssize_t w = ::send(c, a.reply.data() + off, a.reply.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
    if (a.hold) {
      while (::recv(c, &ch, 1, 0) > 0) {
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  int client_ = -1;
  std::map<std::string, answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace netdtest
