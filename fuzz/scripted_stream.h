// An in-memory byte stream for the targets: Read yields a fixed byte string in pieces of
// pseudo-random sizes (the way a network delivers it) and then end of stream; Write keeps
// what is written when asked to, or just accepts it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "base/stream_conn.h"

namespace fuzz {

class scriptedStream final : public base::StreamConn {
 public:
  scriptedStream(std::span<const uint8_t> bytes, uint32_t seed, bool keepWrites = false)
      : bytes_(bytes.begin(), bytes.end()), rng_(seed | 1), keepWrites_(keepWrites) {}

  base::IoResult Read(uint8_t* buf, size_t len) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (pos_ == bytes_.size()) return {0, base::Error::Eof()};
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    size_t n = std::min({len, bytes_.size() - pos_, size_t{1} + rng_ % 300});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::IoResult Write(const uint8_t* buf, size_t len) override {
    if (closed_.load()) return {0, base::Error::Make("broken pipe")};
    if (keepWrites_) {
      std::lock_guard<std::mutex> lk(mu_);
      written_.insert(written_.end(), buf, buf + len);
    }
    return {len, {}};
  }
  base::Error Close() override {
    if (closed_.exchange(true)) return base::Error::Make("broken pipe");
    return {};
  }

  std::vector<uint8_t> Written() {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  uint32_t rng_;
  const bool keepWrites_;
  std::vector<uint8_t> written_;
  std::atomic<bool> closed_{false};
};

}  // namespace fuzz
