// What an outsider can send orvane-server: datagrams sealed as a peer seals them (with a key it
// knows, or captured and sent again), from as many source addresses as loopback offers. With
// the privilege for raw sockets the sources are spoofed (any 127.x.y.z address and port, at
// the rate of one sendmmsg per batch); without it, from a set of ordinary sockets.
#pragma once

#include <isa-l/crc.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "kcp/crypt.h"
#include "kcp/kcp.h"
#include "protocol_constants.h"
#include "strand/frame.h"

namespace e2e {

// The packet cipher of `crypt` ("aes" or "none") under `key`, derived as the programs do.
inline std::shared_ptr<kcp::BlockCrypt> peerCipher(const std::string& crypt,
                                                   const std::string& key) {
  if (crypt == "none") return kcp::NewNoneBlockCrypt().crypt;
  const std::string salt = ORVANE_KDF_SALT;
  std::vector<uint8_t> pass(key.begin(), key.end());
  auto derived = kcp::PBKDF2SHA1(
      pass, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()),
      4096, 32);
  return kcp::NewAESBlockCrypt(derived).crypt;
}

// One datagram without FEC: the cipher header, then one PUSH segment of conv with sequence
// number sn carrying payload; nonce bytes from `nonceSeed`.
inline std::vector<uint8_t> sealDatagram(const kcp::BlockCrypt& block, uint32_t conv, uint32_t sn,
                                         const std::vector<uint8_t>& payload, uint64_t nonceSeed) {
  std::vector<uint8_t> d(20 + 24 + payload.size(), 0);
  base::PutU64(d.data(), nonceSeed * 0x9e3779b97f4a7c15ull + 1);
  base::PutU64(d.data() + 8, ~nonceSeed);
  uint8_t* seg = d.data() + 20;
  base::PutU32(seg, conv);
  seg[4] = kcp::CMD_PUSH;
  base::PutU16(seg + 6, 128);
  base::PutU32(seg + 8, static_cast<uint32_t>(nonceSeed));
  base::PutU32(seg + 12, sn);
  base::PutU32(seg + 20, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(seg + 24, payload.data(), payload.size());
  base::PutU32(d.data() + 16, crc32_gzip_refl(0, d.data() + 20, d.size() - 20));
  block.Encrypt(d, d);
  return d;
}

// Multiplexer frames as a client writes them (no compression).
inline std::vector<uint8_t> frames(std::initializer_list<strand::Frame> fs) {
  std::vector<uint8_t> out;
  for (const strand::Frame& f : fs) {
    size_t at = out.size();
    out.resize(at + strand::HEADER_SIZE + f.data.size());
    strand::encodeFrame(f, out.data() + at);
  }
  return out;
}

// Sends datagrams to 127.0.0.1:port, each from a source of its own choosing.
class sender {
 public:
  // oneHost: every source is a port of 127.0.0.2 (as one host with many sockets); otherwise
  // each source is a host of its own.
  explicit sender(int port, bool oneHost = false) : port_(port), oneHost_(oneHost) {
    raw_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw_ < 0) {
      for (int i = 0; i < 64; i++) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        plain_.push_back(fd);
      }
    }
  }
  ~sender() {
    if (raw_ >= 0) ::close(raw_);
    for (int fd : plain_) ::close(fd);
  }
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  // Whether sources are spoofed (raw sockets) rather than a fixed set of 64.
  bool Spoofing() const { return raw_ >= 0; }

  // Sends the datagrams, datagram i from source number firstSource + i (a 127/8 address and
  // port made from it, or one of the fixed sockets).
  void Send(const std::vector<const std::vector<uint8_t>*>& ds, uint64_t firstSource) {
    if (raw_ < 0) {
      sockaddr_in to = dest();
      for (size_t i = 0; i < ds.size(); i++) {
        ::sendto(plain_[(firstSource + i) % plain_.size()], ds[i]->data(), ds[i]->size(), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      return;
    }
    std::vector<std::vector<uint8_t>> packets(ds.size());
    std::vector<iovec> iov(ds.size());
    std::vector<mmsghdr> msgs(ds.size());
    sockaddr_in to = dest();
    for (size_t i = 0; i < ds.size(); i++) {
      packets[i] = spoofed(*ds[i], firstSource + i);
      iov[i] = {packets[i].data(), packets[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t done = 0; done < msgs.size();) {
      int n = ::sendmmsg(raw_, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

 private:
  sockaddr_in dest() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    return to;
  }
  // An IPv4 and UDP header in front of d, from 127.a.b.c:port with a, b, c and port taken
  // from source (never 127.0.0.1 itself). The kernel fills in the IP checksum; the UDP one is
  // left out, which IPv4 allows.
  std::vector<uint8_t> spoofed(const std::vector<uint8_t>& d, uint64_t source) const {
    std::vector<uint8_t> p(sizeof(iphdr) + sizeof(udphdr) + d.size());
    auto* ip = reinterpret_cast<iphdr*>(p.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(p.size()));
    const uint32_t host = oneHost_ ? 2 : 2 + static_cast<uint32_t>(source % 0xFFFFF0);
    const uint64_t port = oneHost_ ? source : source >> 24;
    ip->saddr = htonl((127u << 24) | host);
    ip->daddr = htonl(INADDR_LOOPBACK);
    auto* udp = reinterpret_cast<udphdr*>(p.data() + sizeof(iphdr));
    udp->source = htons(static_cast<uint16_t>(1024 + port % 60000));
    udp->dest = htons(static_cast<uint16_t>(port_));
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + d.size()));
    std::memcpy(p.data() + sizeof(iphdr) + sizeof(udphdr), d.data(), d.size());
    return p;
  }

  const int port_;
  const bool oneHost_;
  int raw_ = -1;
  std::vector<int> plain_;
};

}  // namespace e2e
