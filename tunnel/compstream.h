// compStream: a byte stream that carries everything written to it in the Snappy framing
// format over another byte stream, and decodes what it reads from it. Each Write leaves at
// once as whole chunks (nothing waits in the compressor); Read fails on a corrupt chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/stream_conn.h"

namespace tunnel {

class framingCheck;

// The CRC-32C of the framing format, masked as the format requires (rotate right by 15
// bits, then add 0xa282ead8).
uint32_t maskedCrc32c(const uint8_t* data, size_t n);

class compStream : public base::StreamConn {
 public:
  // Largest uncompressed payload of one data chunk.
  static constexpr size_t MAX_CHUNK_DATA = 65536;
  // The stream identifier chunk every stream opens with.
  static constexpr size_t IDENTIFIER_SIZE = 10;
  static constexpr char STREAM_IDENTIFIER[IDENTIFIER_SIZE + 1] = "\xff\x06\x00\x00sNaPpY";

  // Takes ownership of conn; no bytes are exchanged here.
  explicit compStream(std::shared_ptr<base::StreamConn> conn);
  ~compStream() override = default;
  compStream(const compStream&) = delete;
  compStream& operator=(const compStream&) = delete;

  // Encodes buf as one or more chunks (behind the stream identifier on the first call) and
  // writes them to conn in one call. Returns len with the write's error; once a write to
  // conn has failed, every later call fails with that first error.
  // REQUIRES: one writer at a time.
  base::IoResult Write(const uint8_t* buf, size_t len) override;
  // Returns decoded bytes, reading chunks from conn as needed.
  // REQUIRES: one reader at a time.
  base::IoResult Read(uint8_t* buf, size_t len) override;
  // As Read through conn's TryRead: a chunk only part of which has arrived stays here, and
  // the next call, blocking or not, goes on with it. Error::WouldBlock() until one is whole.
  // REQUIRES: one reader at a time, over both calls.
  base::IoResult TryRead(uint8_t* buf, size_t len) override;
  // Passed on to conn: this stream has nothing readable that conn has not told of.
  bool SetReadableHook(base::ReadableHook* hook) override { return conn_->SetReadableHook(hook); }
  // Closes conn and returns its result.
  base::Error Close() override;
  // The peer's first byte and any later failure to parse go to check (see framing_check.h);
  // with an answering check a mismatch is answered and nothing more is read.
  // REQUIRES: called before the first read.
  void WatchFraming(std::shared_ptr<framingCheck> check) { check_ = std::move(check); }

 private:
  void appendChunk(const uint8_t* data, size_t n);
  base::IoResult read(uint8_t* buf, size_t len, bool wait);
  base::Error fill(size_t need, bool wait);
  base::Error readChunk(bool wait);
  base::Error decodeDataChunk(uint8_t type, const uint8_t* body, size_t len);
  base::Error skip(bool wait);
  // The peer's stream is plain: fails, or answers and then only swallows what comes.
  base::Error mismatched(bool wait);

  const std::shared_ptr<base::StreamConn> conn_;

  // Writer state.
  bool wroteIdentifier_ = false;
  base::Error writeErr_;
  std::vector<uint8_t> out_;

  // Reader state: raw bytes from conn in in_[inPos_, inEnd_), decoded bytes in
  // decoded_[decPos_, decEnd_).
  bool sawIdentifier_ = false;
  base::Error readErr_;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  std::vector<uint8_t> decoded_;
  size_t decPos_ = 0;
  size_t decEnd_ = 0;
  // Bytes of a skippable chunk still to be passed over.
  size_t skipLeft_ = 0;
  std::shared_ptr<framingCheck> check_;
  bool looked_ = false;      // the peer's first byte has been shown to check_
  bool swallowing_ = false;  // a mismatch was answered
};

}  // namespace tunnel
