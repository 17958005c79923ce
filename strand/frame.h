// Multiplexer frames: an 8-byte little-endian header (version, command, payload length,
// stream id) followed by the payload. A Frame's data is a view: of the writer's bytes when
// sending, of the receive buffer when reading (valid only until the next frame is read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream_conn.h"

namespace strand {

inline constexpr uint8_t PROTOCOL_VERSION = 1;
inline constexpr size_t HEADER_SIZE = 8;
inline constexpr size_t MAX_PAYLOAD_SIZE = 65535;
// One reusable buffer per direction holds the largest frame (8 + 65536).
inline constexpr size_t FRAME_BUFFER_SIZE = 65544;

// Command codes; every other value received closes the session.
enum : uint8_t {
  cmdOpen = 0,  // a side opened a stream; no payload
  cmdEnd = 1,   // a side closed a stream; no payload
  cmdData = 2,  // payload of a stream
  cmdPing = 3,  // keep-alive, stream id 0, no payload
};

struct Frame {
  uint8_t ver = PROTOCOL_VERSION;
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::span<const uint8_t> data;
};

inline Frame newFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {}) {
  return Frame{PROTOCOL_VERSION, cmd, sid, data};
}

// Writes header and payload contiguously into dst and returns HEADER_SIZE + data size.
// REQUIRES: f.data.size() <= MAX_PAYLOAD_SIZE; dst holds HEADER_SIZE + f.data.size() bytes.
size_t encodeFrame(const Frame& f, uint8_t* dst);

struct FrameResult {
  Frame frame;
  base::Error err;
};

// Reads one whole frame from conn into buf; the frame's data points into buf. Errors of
// the stream are wrapped under "readFrame"; a version other than 1 is "invalid protocol
// version" and nothing more is read.
// REQUIRES: buf holds at least HEADER_SIZE + MAX_PAYLOAD_SIZE bytes.
FrameResult readFrame(base::StreamConn& conn, uint8_t* buf);

// Reads frames as readFrame does, with the same errors, but takes whatever the stream has
// in one Read and parses the frames out of it: one Read for many small frames instead of
// two per frame. A frame's data points into the reader and is valid until the next call.
class FrameReader {
 public:
  // The buffer is left uninitialised: a quiet connection then never touches most of its pages.
  explicit FrameReader(base::StreamConn& conn)
      : conn_(conn), buf_(new uint8_t[FRAME_BUFFER_SIZE]) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  FrameResult Next();
  // As Next through the stream's TryRead: Error::WouldBlock() (not wrapped) until a whole
  // frame has arrived. The part that has stays here for the next call of either kind.
  FrameResult TryNext();

 private:
  FrameResult next(bool wait);
  // Makes `need` bytes available from pos_; `counted` of them belong to an earlier read of
  // the same frame, which decides between end of stream and an unexpected one.
  base::Error fill(size_t need, size_t counted, bool wait);

  base::StreamConn& conn_;
  const std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;  // start of the next frame
  size_t end_ = 0;  // end of the bytes read
};

}  // namespace strand
