// The whole inbound path of one UDP session: datagrams from the input reach a real session
// through a socket stand-in, and go through its reader tasks (decrypt, CRC-32, FEC decoder,
// control block) to Read. The harness seals most datagrams itself (conversation id, CRC-32,
// cipher), so that mutations reach the layers behind the checksum; the rest arrive as they
// are, as forged or damaged datagrams would.
#include <isa-l/crc.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "fuzz/fuzz_input.h"
#include "kcp/crypt.h"
#include "kcp/fec.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"

namespace {

using namespace std::chrono_literals;

// Hands queued datagrams to the session's receiver; what the session sends is dropped.
class scriptedConn final : public kcp::packetConn {
 public:
  void Push(std::vector<uint8_t> d) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(d));
    }
    cv_.notify_all();
  }

  ssize_t WriteTo(const uint8_t*, size_t n, const kcp::udpAddr&) override {
    return static_cast<ssize_t>(n);
  }
  bool Readable() const override { return true; }
  ssize_t Read(uint8_t* buf, size_t n) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || shut_; });
    if (queue_.empty()) {
      errno = EBADF;
      return -1;
    }
    std::vector<uint8_t> d = std::move(queue_.front());
    queue_.pop_front();
    size_t k = std::min(n, d.size());
    if (k > 0) std::memcpy(buf, d.data(), k);
    return static_cast<ssize_t>(k);
  }
  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      shut_ = true;
    }
    cv_.notify_all();
  }
  base::Error Close() override { return {}; }
  int Fd() const override { return -1; }
  std::string LocalAddr() const override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool shut_ = false;
};

std::shared_ptr<kcp::BlockCrypt> cipherFor(int which) {
  static const std::vector<std::shared_ptr<kcp::BlockCrypt>> ciphers = [] {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 11 + 3);
    return std::vector<std::shared_ptr<kcp::BlockCrypt>>{
        kcp::NewNoneBlockCrypt().crypt, kcp::NewAESBlockCrypt(key).crypt,
        kcp::NewSalsa20BlockCrypt(key).crypt, kcp::NewSimpleXORBlockCrypt(key).crypt};
  }();
  return ciphers[static_cast<size_t>(which) % ciphers.size()];
}

// Writes conv into every segment header of a KCP payload.
void stampConv(uint8_t* p, size_t n, uint32_t conv) {
  size_t off = 0;
  while (off + kcp::SEGMENT_HEADER_SIZE <= n) {
    base::PutU32(p + off, conv);
    uint32_t len = base::GetU32(p + off + 20);
    if (len > n) break;
    off += kcp::SEGMENT_HEADER_SIZE + len;
  }
}

uint64_t consumed() {
  return kcp::SharedSnmp.InPkts.load() + kcp::SharedSnmp.InCsumErrors.load() +
         kcp::SharedSnmp.InErrs.load();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t cfg = in.u8();
  const bool fec = cfg & 1;
  const int ds = fec ? 1 + (cfg >> 4) % 10 : 0;
  const int ps = fec ? 1 + (cfg >> 1) % 3 : 0;
  auto block = cipherFor((cfg >> 3) & 1 ? 1 + (cfg >> 6) % 3 : 0);

  auto connPtr = std::make_unique<scriptedConn>();
  scriptedConn* conn = connPtr.get();
  auto dial = kcp::NewConn("127.0.0.1:9", block, ds, ps, std::move(connPtr));
  FUZZ_CHECK(dial.sess != nullptr);
  kcp::UDPSession& s = *dial.sess;
  const uint8_t tune = in.u8();
  s.SetStreamMode(tune & 1);
  s.SetACKNoDelay(tune & 2);
  if (tune & 4) s.SetNoDelay(1, 10, 2, 1);
  s.SetWindowSize(128, 1 + (tune >> 3) * 8);
  const uint32_t conv = s.GetConv();
  const size_t header = static_cast<size_t>(s.headerSize());

  const uint64_t before = consumed();
  uint64_t pushed = 0;
  size_t readTotal = 0;
  std::vector<uint8_t> rbuf(70000);
  auto drain = [&](size_t cap) {
    s.SetReadDeadline(base::Clock::now());
    for (int i = 0; i < 10000; i++) {
      base::IoResult r = s.Read(rbuf.data(), cap);
      FUZZ_CHECK(r.n <= cap);
      readTotal += r.n;
      if (r.err || r.n == 0) break;
    }
  };

  int writes = 0;
  for (int step = 0; !in.empty() && step < 512; step++) {
    const uint8_t how = in.u8();
    if ((how & 0xE0) == 0xE0 && writes < 16) {
      writes++;
      // A user write: its segments make the acknowledgements in the input meaningful.
      std::vector<uint8_t> w(in.u16() % 4096 + 1, static_cast<uint8_t>(step));
      s.SetWriteDeadline(base::Clock::now() + 100ms);
      s.Write(w.data(), w.size());
      continue;
    }
    if ((how & 0xE0) == 0xC0) {
      drain(1 + in.u16());
      continue;
    }
    const size_t bodyLen = in.u16() % kcp::MAX_DATAGRAM_SIZE;
    auto body = in.bytes(bodyLen);
    std::vector<uint8_t> d;
    if (how & 1) {
      // Sealed: cipher header, then the input's bytes (FEC header and KCP payload).
      d.assign(kcp::CIPHER_HEADER_SIZE + body.size(), 0);
      std::memcpy(d.data() + kcp::CIPHER_HEADER_SIZE, body.data(), body.size());
      if (d.size() > kcp::MAX_DATAGRAM_SIZE) d.resize(kcp::MAX_DATAGRAM_SIZE);
      if ((how & 2) && d.size() > header) {
        size_t kcpAt = header;
        if (fec && base::GetU16(d.data() + kcp::CIPHER_HEADER_SIZE + 4) != kcp::FEC_TYPE_DATA) {
          kcpAt = d.size();  // a parity shard carries no segments
        }
        if (kcpAt < d.size()) stampConv(d.data() + kcpAt, d.size() - kcpAt, conv);
      }
      for (size_t i = 0; i < kcp::NONCE_SIZE; i++) d[i] = static_cast<uint8_t>(step * 31 + i);
      uint32_t crc = crc32_gzip_refl(0, d.data() + kcp::CIPHER_HEADER_SIZE,
                                     d.size() - kcp::CIPHER_HEADER_SIZE);
      base::PutU32(d.data() + kcp::NONCE_SIZE, crc);
      block->Encrypt(d, d);
    } else {
      d.assign(body.begin(), body.end());
    }
    conn->Push(std::move(d));
    pushed++;
  }

  // Every datagram is either counted as too short, failed its checksum, or went in.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (consumed() - before < pushed) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < limit);
    std::this_thread::sleep_for(100us);
  }
  drain(rbuf.size());
  FUZZ_CHECK(s.Close().ok());
  FUZZ_CHECK(!s.Close().ok());
  return 0;
}
