#include "strand/frame.h"

#include <cstring>

#include "base/endian.h"
#include "strand/mux.h"

namespace strand {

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
base::Error readFull(StreamConn& conn, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    base::IoResult r = conn.Read(buf + got, len - got);
    got += r.n;
    if (got >= len) break;
    if (r.err) return got > 0 && r.err.IsEof() ? base::Error::Make("unexpected EOF") : r.err;
  }
  return {};
}

}  // namespace

FrameResult readFrame(StreamConn& conn, uint8_t* buf) {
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

}  // namespace strand
