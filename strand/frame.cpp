/*
 * Converts multiplexer frames to and from bytes: version, command, 16-bit payload length, 32-bit
 * stream id, then the payload. readFrame reads one frame straight into the caller's buffer, while
 * FrameReader reads ahead into its own and cuts frames from it, blocking or not. Payloads are
 * returned as views into those buffers, not copies.
 */
#include "strand/frame.h"

#include <cstring>

#include "base/endian.h"
#include "strand/mux.h"

namespace strand {

// dst needs room for the header and payload, and the payload may not exceed 65535 bytes, the most
// the length field can hold.
size_t encodeFrame(const Frame& f, uint8_t* dst) {
  dst[0] = f.ver;
  dst[1] = f.cmd;
  base::PutU16(dst + 2, static_cast<uint16_t>(f.data.size()));
  base::PutU32(dst + 4, f.sid);
  if (!f.data.empty()) std::memcpy(dst + HEADER_SIZE, f.data.data(), f.data.size());
  return HEADER_SIZE + f.data.size();
}

namespace {

// Reads exactly len bytes; a stream that ends early is an error even after some bytes.
base::Error readFull(base::StreamConn& conn, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    base::IoResult r = conn.Read(buf + got, len - got);
    // Bytes delivered along with an error still count; if they complete the request, the error is
    // dropped here.
    got += r.n;
    if (got >= len) break;
    if (r.err) return got > 0 && r.err.IsEof() ? base::Error::Make("unexpected EOF") : r.err;
  }
  return {};
}

}  // namespace

FrameResult readFrame(base::StreamConn& conn, uint8_t* buf) {
  FrameResult res;
  if (base::Error err = readFull(conn, buf, HEADER_SIZE)) {
    res.err = err.Wrap("readFrame");
    return res;
  }
  if (buf[0] != PROTOCOL_VERSION) {
    res.err = errInvalidProtocol();
    return res;
  }
  res.frame.ver = buf[0];
  res.frame.cmd = buf[1];
  res.frame.sid = base::GetU32(buf + 4);
  size_t length = base::GetU16(buf + 2);
  if (length == 0) return res;
  if (base::Error err = readFull(conn, buf + HEADER_SIZE, length)) {
    res.err = err.Wrap("readFrame");
    return res;
  }
  res.frame.data = std::span<const uint8_t>(buf + HEADER_SIZE, length);
  return res;
}

// Makes need bytes available from pos_. counted is what the caller already had: an end of stream
// exactly there stays a plain EOF, while one byte more makes it unexpected.
base::Error FrameReader::fill(size_t need, size_t counted, bool wait) {
  if (end_ - pos_ >= need) return {};
  // Moves the unread bytes to the front only when the frame can't fit behind them. This overwrites
  // payloads handed out earlier, so a frame's data must be used before the next call.
  if (FRAME_BUFFER_SIZE - pos_ < need) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < need) {
    base::IoResult r = wait ? conn_.Read(buf_.get() + end_, FRAME_BUFFER_SIZE - end_)
                            : conn_.TryRead(buf_.get() + end_, FRAME_BUFFER_SIZE - end_);
    end_ += r.n;
    if (end_ - pos_ >= need) break;
    if (r.err) {
      // Bytes read so far stay buffered, so a later call resumes where this one stopped.
      if (r.err.IsWouldBlock()) return r.err;
      bool partial = end_ - pos_ > counted;
      return partial && r.err.IsEof() ? base::Error::Make("unexpected EOF") : r.err;
    }
  }
  return {};
}

FrameResult FrameReader::Next() { return next(true); }

FrameResult FrameReader::TryNext() { return next(false); }

FrameResult FrameReader::next(bool wait) {
  FrameResult res;
  if (pos_ == end_) pos_ = end_ = 0;
  if (base::Error err = fill(HEADER_SIZE, 0, wait)) {
    res.err = err.IsWouldBlock() ? err : err.Wrap("readFrame");
    return res;
  }
  const uint8_t* h = buf_.get() + pos_;
  if (h[0] != PROTOCOL_VERSION) {
    res.err = errInvalidProtocol();
    return res;
  }
  size_t length = base::GetU16(h + 2);
  if (base::Error err = fill(HEADER_SIZE + length, HEADER_SIZE, wait)) {
    res.err = err.IsWouldBlock() ? err : err.Wrap("readFrame");
    return res;
  }
  h = buf_.get() + pos_;  // fill may have moved the frame to the front
  res.frame.ver = h[0];
  res.frame.cmd = h[1];
  res.frame.sid = base::GetU32(h + 4);
  if (length > 0) res.frame.data = std::span<const uint8_t>(h + HEADER_SIZE, length);
  // Advances only past a complete frame; after a would-block, the next call parses the same header
  // again.
  pos_ += HEADER_SIZE + length;
  return res;
}

}  // namespace strand
