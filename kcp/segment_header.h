// The header every segment carries, in wire order and little-endian: conversation (4),
// command (1), fragment (1), window (2), time stamp (4), sequence number (4), una (4) and the
// payload's length (4). One codec for everything that reads or writes segments: the engine
// and the session's looks at a datagram before the engine takes it (the roaming scan).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/endian.h"

namespace kcp {

inline constexpr uint32_t SEGMENT_HEADER_SIZE = 24;
inline constexpr uint8_t CMD_PUSH = 81;
inline constexpr uint8_t CMD_ACK = 82;
inline constexpr uint8_t CMD_WINDOW_PROBE = 83;
inline constexpr uint8_t CMD_WINDOW_SIZE = 84;

inline bool knownCommand(uint8_t cmd) { return cmd >= CMD_PUSH && cmd <= CMD_WINDOW_SIZE; }

struct segmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;  // of the payload that follows the header

  // REQUIRES: SEGMENT_HEADER_SIZE bytes at p.
  static segmentHeader Decode(const uint8_t* p) {
    segmentHeader h;
    h.conv = base::GetU32(p);
    h.cmd = p[4];
    h.frg = p[5];
    h.wnd = base::GetU16(p + 6);
    h.ts = base::GetU32(p + 8);
    h.sn = base::GetU32(p + 12);
    h.una = base::GetU32(p + 16);
    h.len = base::GetU32(p + 20);
    return h;
  }
  // Writes the header at p and returns p + SEGMENT_HEADER_SIZE. REQUIRES: that much room.
  uint8_t* Encode(uint8_t* p) const {
    base::PutU32(p, conv);
    p[4] = cmd;
    p[5] = frg;
    base::PutU16(p + 6, wnd);
    base::PutU32(p + 8, ts);
    base::PutU32(p + 12, sn);
    base::PutU32(p + 16, una);
    base::PutU32(p + 20, len);
    return p + SEGMENT_HEADER_SIZE;
  }
};

// Walks the segments of one datagram of a conversation, each header checked against the bytes
// left; once Next says no more, Stopped tells a clean end from the fault that ended the walk.
class segmentWalk {
 public:
  enum class stop {
    none,            // still walking
    end,             // every byte belonged to a segment
    trailing,        // fewer bytes than a header were left over
    foreign,         // a header of another conversation
    overrun,         // a payload longer than what is left
    unknownCommand,  // a command no peer sends
  };

  segmentWalk(const uint8_t* p, size_t n, uint32_t conv) : p_(p), left_(n), conv_(conv) {}

  // The next segment's header and payload; false once the walk has stopped.
  bool Next(segmentHeader* h, const uint8_t** payload = nullptr) {
    if (stop_ != stop::none) return false;
    if (left_ < SEGMENT_HEADER_SIZE) {
      stop_ = left_ == 0 ? stop::end : stop::trailing;
      return false;
    }
    *h = segmentHeader::Decode(p_);
    if (h->conv != conv_) {
      stop_ = stop::foreign;
    } else if (h->len > left_ - SEGMENT_HEADER_SIZE) {
      stop_ = stop::overrun;
    } else if (!knownCommand(h->cmd)) {
      stop_ = stop::unknownCommand;
    }
    if (stop_ != stop::none) return false;
    if (payload != nullptr) *payload = p_ + SEGMENT_HEADER_SIZE;
    p_ += SEGMENT_HEADER_SIZE + h->len;
    left_ -= SEGMENT_HEADER_SIZE + h->len;
    return true;
  }
  stop Stopped() const { return stop_; }

 private:
  const uint8_t* p_;
  size_t left_;
  const uint32_t conv_;
  stop stop_ = stop::none;
};

}  // namespace kcp
