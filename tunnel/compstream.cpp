/*
 * Carries a byte stream over another connection in the Snappy framing format. Write cuts its input
 * into chunks, compresses those that shrink enough and sends them in one call, with the stream
 * identifier ahead of the first. Reading gathers raw bytes in in_, decodes one chunk at a time
 * into decoded_ and hands that out piecemeal. Errors other than would-block are kept and returned
 * again, since a broken stream cannot be picked up midway. An optional check looks at the first
 * chunk type and can divert the connection to a greeting, after which input is only swallowed.
 */
#include "tunnel/compstream.h"

#include <isa-l/crc.h>
#include <snappy.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/endian.h"
#include "tunnel/framing_check.h"

namespace tunnel {

namespace {

constexpr uint8_t CHUNK_COMPRESSED = 0x00;
constexpr uint8_t CHUNK_UNCOMPRESSED = 0x01;
constexpr uint8_t CHUNK_PADDING = 0xfe;
constexpr uint8_t CHUNK_IDENTIFIER = 0xff;
// Unknown types up to this one end the stream with an error; those above it may be skipped.
constexpr uint8_t LAST_UNSKIPPABLE = 0x7f;
// One type byte, then the body length in three bytes, low byte first. The length counts the
// checksum but not this header.
constexpr size_t CHUNK_HEADER = 4;
constexpr size_t CHECKSUM = 4;
constexpr size_t IDENTIFIER_BODY = compStream::IDENTIFIER_SIZE - CHUNK_HEADER;
// Also marks format errors: read() looks for this prefix to tell them from connection errors.
const std::string CORRUPT = "snappy: ";

size_t maxCompressedBody() {
  return CHECKSUM + snappy::MaxCompressedLength(compStream::MAX_CHUNK_DATA);
}

base::Error corrupt(const std::string& what) { return base::Error::Make(CORRUPT + what); }

}  // namespace

// crc32_iscsi leaves the inversions to its caller, hence the all-ones start and the final XOR. The
// framing format then stores the CRC rotated right by 15 plus a constant: a CRC of 1 becomes
// 0x00020000 + 0xa282ead8 = 0xa284ead8.
uint32_t maskedCrc32c(const uint8_t* data, size_t n) {
  uint32_t c =
      crc32_iscsi(const_cast<unsigned char*>(data), static_cast<int>(n), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// in_ holds a header and the largest body readChunk accepts, which fill() relies on.
compStream::compStream(std::shared_ptr<base::StreamConn> conn)
    : conn_(std::move(conn)), in_(CHUNK_HEADER + maxCompressedBody()), decoded_(MAX_CHUNK_DATA) {
  out_.reserve(IDENTIFIER_SIZE + CHUNK_HEADER + maxCompressedBody());
}

// --- writing ---

void compStream::appendChunk(const uint8_t* data, size_t n) {
  // An offset, because the resize may move the buffer.
  size_t at = out_.size();
  // RawCompress does not check for room, so the worst case is reserved here and trimmed at the
  // end.
  out_.resize(at + CHUNK_HEADER + CHECKSUM + snappy::MaxCompressedLength(n));
  uint8_t* hdr = out_.data() + at;
  // Taken over the uncompressed bytes, whichever form is sent.
  base::PutU32(hdr + CHUNK_HEADER, maskedCrc32c(data, n));
  uint8_t* payload = hdr + CHUNK_HEADER + CHECKSUM;
  size_t clen = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data), n, reinterpret_cast<char*>(payload),
                      &clen);
  uint8_t type = CHUNK_COMPRESSED;
  // Compressed data is worth sending only when it saves at least an eighth.
  if (clen > n - n / 8) {
    // With n = 800 the limit is 700: 700 compressed bytes are sent as they are, 701 give way to
    // the raw data.
    type = CHUNK_UNCOMPRESSED;
    std::memcpy(payload, data, n);
    clen = n;
  }
  size_t body = CHECKSUM + clen;
  // A body of 65540 bytes (0x010004) is written as 04 00 01.
  hdr[0] = type;
  hdr[1] = static_cast<uint8_t>(body);
  hdr[2] = static_cast<uint8_t>(body >> 8);
  hdr[3] = static_cast<uint8_t>(body >> 16);
  out_.resize(at + CHUNK_HEADER + body);
}

base::IoResult compStream::Write(const uint8_t* buf, size_t len) {
  if (writeErr_) return {0, writeErr_};
  if (len == 0) return {0, {}};
  out_.clear();
  if (!wroteIdentifier_) {
    out_.insert(out_.end(), STREAM_IDENTIFIER, STREAM_IDENTIFIER + IDENTIFIER_SIZE);
    wroteIdentifier_ = true;
  }
  for (size_t off = 0; off < len; off += MAX_CHUNK_DATA) {
    appendChunk(buf + off, std::min(MAX_CHUNK_DATA, len - off));
  }
  base::IoResult r = conn_->Write(out_.data(), out_.size());
  if (r.err) {
    // Part of a chunk may already be out, so nothing sent later could be parsed; further writes
    // get this error.
    writeErr_ = r.err;
    return {len, r.err};
  }
  return {len, {}};
}

// --- reading ---

// Makes at least `need` raw bytes available at in_[inPos_]. REQUIRES: need <= in_.size().
base::Error compStream::fill(size_t need, bool wait) {
  if (inEnd_ - inPos_ >= need) return {};
  // Moves the unread bytes to the front only when the room behind inPos_ is too small. Pointers
  // into in_ taken before a call are therefore stale after it.
  if (in_.size() - inPos_ < need) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  while (inEnd_ - inPos_ < need) {
    base::IoResult r = wait ? conn_->Read(in_.data() + inEnd_, in_.size() - inEnd_)
                            : conn_->TryRead(in_.data() + inEnd_, in_.size() - inEnd_);
    inEnd_ += r.n;
    if (inEnd_ - inPos_ >= need) return {};
    if (r.err) {
      if (r.err.IsWouldBlock()) return r.err;
      // The end of input is clean only when no unread bytes are left over.
      if (r.err.IsEof() && inEnd_ != inPos_) return corrupt("unexpected EOF inside a chunk");
      return r.err;
    }
  }
  return {};
}

// Passes over skipLeft_ bytes, as many at a time as have arrived.
base::Error compStream::skip(bool wait) {
  while (skipLeft_ > 0) {
    // Asking for one byte at a time lets a chunk larger than in_ pass through; the length field
    // allows nearly 16 MB.
    if (base::Error err = fill(1, wait)) return err.IsEof() ? corrupt("unexpected EOF") : err;
    size_t step = std::min(skipLeft_, inEnd_ - inPos_);
    inPos_ += step;
    skipLeft_ -= step;
  }
  return {};
}

base::Error compStream::decodeDataChunk(uint8_t type, const uint8_t* body, size_t len) {
  uint32_t want = base::GetU32(body);
  const uint8_t* data = body + CHECKSUM;
  size_t dlen = len - CHECKSUM;
  size_t n = dlen;
  if (type == CHUNK_COMPRESSED) {
    const char* src = reinterpret_cast<const char*>(data);
    if (!snappy::GetUncompressedLength(src, dlen, &n)) return corrupt("corrupt input");
    // Checked before decompressing, since decoded_ has room for MAX_CHUNK_DATA bytes and no more.
    if (n > MAX_CHUNK_DATA) return corrupt("chunk too long");
    if (!snappy::RawUncompress(src, dlen, reinterpret_cast<char*>(decoded_.data()))) {
      return corrupt("corrupt input");
    }
  } else {
    if (n > MAX_CHUNK_DATA) return corrupt("chunk too long");
    std::memcpy(decoded_.data(), data, n);
  }
  if (maskedCrc32c(decoded_.data(), n) != want) return corrupt("checksum mismatch");
  // Set only once the checksum matches, so read() never hands out damaged bytes.
  decPos_ = 0;
  decEnd_ = n;
  return {};
}

// Consumes one chunk; a data chunk leaves its bytes in decoded_. Without wait it may stop
// with Error::WouldBlock() before the chunk is whole, having consumed nothing but the part
// of a skippable chunk that arrived.
base::Error compStream::readChunk(bool wait) {
  // An earlier call without wait stopped inside a skippable chunk; finish it before looking for a
  // header.
  if (skipLeft_ > 0) return skip(wait);
  if (base::Error err = fill(CHUNK_HEADER, wait)) return err;
  const uint8_t* hdr = in_.data() + inPos_;
  uint8_t type = hdr[0];
  if (check_ && !looked_) {
    // Only the first chunk type is judged, even if this call later stops for lack of data.
    looked_ = true;
    if (check_->Mismatch(type)) return mismatched(wait);
  }
  size_t len = hdr[1] | (size_t{hdr[2]} << 8) | (size_t{hdr[3]} << 16);
  if (type == CHUNK_IDENTIFIER) {
    if (len != IDENTIFIER_BODY) return corrupt("corrupt stream identifier");
    if (base::Error err = fill(CHUNK_HEADER + len, wait))
      return err.IsEof() ? corrupt("unexpected EOF") : err;
    if (std::memcmp(in_.data() + inPos_, STREAM_IDENTIFIER, IDENTIFIER_SIZE) != 0) {
      return corrupt("corrupt stream identifier");
    }
    inPos_ += CHUNK_HEADER + len;
    sawIdentifier_ = true;
    return {};
  }
  if (type == CHUNK_COMPRESSED || type == CHUNK_UNCOMPRESSED) {
    if (!sawIdentifier_) return corrupt("data before the stream identifier");
    if (len < CHECKSUM) return corrupt("chunk too short");
    // Keeps header and body within in_, as fill() requires.
    size_t limit = type == CHUNK_COMPRESSED ? maxCompressedBody() : CHECKSUM + MAX_CHUNK_DATA;
    if (len > limit) return corrupt("chunk too long");
    if (base::Error err = fill(CHUNK_HEADER + len, wait))
      return err.IsEof() ? corrupt("unexpected EOF") : err;
    base::Error err = decodeDataChunk(type, in_.data() + inPos_ + CHUNK_HEADER, len);
    inPos_ += CHUNK_HEADER + len;
    return err;
  }
  if (type <= LAST_UNSKIPPABLE) {
    char text[64];
    std::snprintf(text, sizeof(text), "unsupported chunk type 0x%02x", type);
    return corrupt(text);
  }
  // Padding (0xfe) and the reserved skippable types (0x80 to 0xfd).
  static_assert(CHUNK_PADDING > LAST_UNSKIPPABLE);
  // Includes the header, which has not been consumed yet.
  skipLeft_ = CHUNK_HEADER + len;
  return skip(wait);
}

base::IoResult compStream::Read(uint8_t* buf, size_t len) { return read(buf, len, true); }

base::IoResult compStream::TryRead(uint8_t* buf, size_t len) { return read(buf, len, false); }

base::Error compStream::mismatched(bool wait) {
  if (!check_->Answers()) return check_->MismatchError();
  const std::string greeting = framingGreeting(true);
  // Goes straight to the connection, unframed, as the peer was found not to match this framing.
  if (base::IoResult r =
          conn_->Write(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size());
      r.err) {
    return r.err;
  }
  swallowing_ = true;
  // Drops what was buffered; in_ now serves as scratch space for swallow().
  inPos_ = inEnd_ = 0;
  return swallow(*conn_, in_.data(), in_.size(), wait).err;
}

base::IoResult compStream::read(uint8_t* buf, size_t len, bool wait) {
  if (len == 0) return {0, {}};
  if (swallowing_ && !readErr_) {
    base::Error err = swallow(*conn_, in_.data(), in_.size(), wait).err;
    if (!err.IsWouldBlock()) readErr_ = err;
    return {0, err};
  }
  // Loops because identifiers, skipped chunks and empty data chunks yield no bytes.
  while (decPos_ == decEnd_) {
    if (readErr_) return {0, readErr_};
    if (base::Error err = readChunk(wait)) {
      // Would-block is not kept, so a later call can carry on from the same place.
      if (!err.IsWouldBlock()) {
        readErr_ = err;
        if (check_ && !swallowing_ && err.Text().starts_with(CORRUPT)) check_->Unparsed(err);
      }
      return {0, err};
    }
  }
  // Returns at most the rest of one chunk, even when the caller has room for more.
  size_t n = std::min(len, decEnd_ - decPos_);
  std::memcpy(buf, decoded_.data() + decPos_, n);
  decPos_ += n;
  return {n, {}};
}

// Nothing needs flushing: Write holds no data back.
base::Error compStream::Close() { return conn_->Close(); }

}  // namespace tunnel
