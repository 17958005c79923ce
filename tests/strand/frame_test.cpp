/*
 * Checks the frame codec against exact bytes, the standard configuration and its validation, and
 * the buffered frame reader. The one-shot tests encode or hand-write a wire image, push it through
 * a socket pair with readFrom and compare the decoded frame or the error text. The FrameReader
 * test instead replays one long stream through a PieceConn at several piece sizes, once waiting
 * and once polling. Payloads come from small formulas, so the expected bytes can be recomputed at
 * the comparison.
 */
#include "strand/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "strand/mux.h"
#include "tests/strand/socket_conn.h"

using namespace std::chrono_literals;
using strand::testing::PieceConn;
using strand::testing::SocketConn;

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Feeds `wire` into one end of a socket pair, closes it, and reads one frame from the other.
strand::FrameResult readFrom(const std::vector<uint8_t>& wire, std::vector<uint8_t>& buf,
                             std::vector<uint8_t>* rest = nullptr) {
  // readFrame gets only buf's pointer and no size, so callers must pass a buffer of
  // FRAME_BUFFER_SIZE bytes.
  auto [a, b] = strand::testing::socketPair();
  SocketConn writer(a), reader(b);
  // The write runs on its own thread because a large frame, up to 65543 bytes here, may not fit
  // the socket's buffer and would then block until the reader drains it. Closing afterwards makes
  // a truncated frame end in an error instead of an endless wait.
  std::thread t([&] {
    writer.Write(wire.data(), wire.size());
    writer.Close();
  });
  strand::FrameResult r = strand::readFrame(reader, buf.data());
  // The join comes before the leftovers are drained, so whatever readFrame leaves unread has to
  // fit the socket's buffer, as the three bytes of the bad-version test do.
  t.join();
  if (rest) {
    uint8_t tmp[256];
    for (;;) {
      base::IoResult got = reader.Read(tmp, sizeof tmp);
      // Bytes are appended before the error is looked at, so data arriving together with the end
      // of the stream is kept.
      rest->insert(rest->end(), tmp, tmp + got.n);
      if (got.err) break;
    }
  }
  return r;
}



TEST(Frame, EncodesLengthBeforeStreamIdLittleEndian) {
  auto payload = bytesOf("abc");
  uint8_t out[16];
  size_t n = strand::encodeFrame(strand::newFrame(strand::cmdData, 3, payload), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  // Without a payload the length is 0 and the frame is just the 8-byte header; id 0x01020304 has
  // four different bytes, so a wrong byte order would show.
  n = strand::encodeFrame(strand::newFrame(strand::cmdPing, 0x01020304), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n),
            (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}));
}

TEST(Frame, ReadsHeaderOnlyFramesAndTheLargestPayload) {
  std::vector<uint8_t> buf(strand::FRAME_BUFFER_SIZE);
  for (uint8_t cmd : {strand::cmdOpen, strand::cmdEnd, strand::cmdPing, strand::cmdData}) {
    uint8_t hdr[8];
    strand::encodeFrame(strand::newFrame(cmd, 7), hdr);
    strand::FrameResult r = readFrom({hdr, hdr + 8}, buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.frame.cmd, cmd);
    EXPECT_EQ(r.frame.sid, 7u);
    EXPECT_TRUE(r.frame.data.empty());
  }

  std::vector<uint8_t> payload(65535);
  // 31 is odd, so the pattern takes 256 different values before it repeats: 7, 38, 69 and so on. A
  // payload shifted by a few bytes would not match.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint8_t> wire(8 + payload.size());
  strand::encodeFrame(strand::newFrame(strand::cmdData, 0xFFFFFFFF, payload), wire.data());
  // 65535 is 0xFFFF, the most the two length bytes can carry, so both must be 0xFF.
  EXPECT_EQ(wire[2], 0xFF);
  EXPECT_EQ(wire[3], 0xFF);
  strand::FrameResult r = readFrom(wire, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.frame.sid, 0xFFFFFFFFu);
  EXPECT_EQ(std::vector<uint8_t>(r.frame.data.begin(), r.frame.data.end()), payload);
}

TEST(Frame, BadVersionStopsReadingAtTheHeader) {
  std::vector<uint8_t> buf(strand::FRAME_BUFFER_SIZE);
  for (uint8_t ver : {0, 2}) {
    // A header claiming 3 payload bytes; they must stay unread.
    std::vector<uint8_t> wire{ver, strand::cmdData, 3, 0, 1, 0, 0, 0, 'x', 'y', 'z'};
    std::vector<uint8_t> rest;
    strand::FrameResult r = readFrom(wire, buf, &rest);
    // Unlike a failed read, a wrong version is reported without the "readFrame: " prefix. The cast
    // prints the version as a number, where a uint8_t would print as a character.
    EXPECT_EQ(r.err.Text(), "invalid protocol version") << int(ver);
    EXPECT_EQ(rest, bytesOf("xyz"));
  }
}

TEST(Frame, ShortStreamIsWrappedUnderReadFrame) {
  std::vector<uint8_t> buf(strand::FRAME_BUFFER_SIZE);
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    const char* text;
    bool eof;
  } cases[] = {
      {"empty", {}, "readFrame: EOF", true},
      {"five header bytes", {1, 2, 10, 0, 3}, "readFrame: unexpected EOF", false},
      {"half a payload",
       {1, 2, 10, 0, 3, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'},
       "readFrame: unexpected EOF",
       false},
  };
  for (const Case& c : cases) {
    strand::FrameResult r = readFrom(c.wire, buf);
    EXPECT_EQ(r.err.Text(), c.text) << c.name;
    // The prefix must not hide the kind of error: IsEof still holds when the stream ends before
    // the first byte, but not when it breaks off inside a header or payload.
    EXPECT_EQ(r.err.IsEof(), c.eof) << c.name;
  }
}

TEST(Config, StandardValuesAndVerification) {
  strand::Config std = strand::StandardConfig();
  EXPECT_EQ(std.KeepAliveInterval, 10s);
  EXPECT_EQ(std.KeepAliveTimeout, 30s);
  EXPECT_EQ(std.MaxFrameSize, 4096);
  EXPECT_EQ(std.MaxReceiveBuffer, 4194304);
  EXPECT_FALSE(strand::VerifyConfig(std));

  struct Case {
    std::chrono::nanoseconds interval, timeout;
    int64_t frame, buffer;
    const char* text;  // empty: passes
  } cases[] = {
      {-1s, 30s, 4096, 1, "keep-alive interval must be positive"},
      {0s, 30s, 4096, 1, "keep-alive interval must be positive"},
      {0s, -5s, 0, 0, "keep-alive interval must be positive"},  // first failing check wins
      {10s, 10s, 4096, 1, ""},
      {10s, 9s, 4096, 1, "keep-alive timeout must be larger than keep-alive interval"},
      {31s, 30s, 4096, 1, "keep-alive timeout must be larger than keep-alive interval"},
      {10s, 30s, 0, 1, "max frame size must be positive"},
      {10s, 30s, 65535, 1, ""},
      {10s, 30s, 65536, 1, "max frame size must not be larger than 65535"},
      {10s, 30s, 4096, 0, "max receive buffer must be positive"},
      {10s, 30s, 4096, -1, "max receive buffer must be positive"},
      {10s, 30s, 4096, int64_t{1} << 40, ""},
  };
  for (const Case& c : cases) {
    // Values are given by position, so this depends on the order of Config's fields.
    strand::Config cfg{c.interval, c.timeout, c.frame, c.buffer};
    // Passing is an empty text, so one comparison covers both outcomes. The rows sit on the
    // limits: a timeout equal to the interval passes and 9s against 10s fails; frame size 65535
    // passes and 65536 fails.
    EXPECT_EQ(strand::VerifyConfig(cfg).Text(), c.text)
        << c.interval.count() << " " << c.timeout.count() << " " << c.frame << " " << c.buffer;
  }
}

// The buffered reader yields the same frames however the stream cuts its bytes, frames
// straddling reads and the largest frame included, and then the same errors as readFrame;
// the same again when it is not to wait, and is asked again whenever a frame is not whole.
TEST(FrameReader, SameFramesAndErrorsWhateverTheReadSizes) {
  const std::vector<size_t> sizes = {0, 3, 4096, 65535, 1, 0, 4096, 65535, 65535, 17};
  std::vector<uint8_t> wire;
  for (size_t k = 0; k < sizes.size(); k++) {
    std::vector<uint8_t> payload(sizes[k]);
    // Adding k makes frames of equal size differ: the three of 65535 bytes start with 3, 7 and 8,
    // so a repeated or swapped frame is noticed.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + k);
    std::vector<uint8_t> enc(strand::HEADER_SIZE + payload.size());
    strand::encodeFrame(
        strand::newFrame(static_cast<uint8_t>(k % 4), static_cast<uint32_t>(k * 1000), payload),
        enc.data());
    wire.insert(wire.end(), enc.begin(), enc.end());
  }
  // With "header only", all ten payload bytes are missing and the error is a plain EOF, as at a
  // clean end; once two of the ten have come it is an unexpected EOF.
  struct Tail {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
    bool eof;
  } tails[] = {
      {"clean end", {}, "readFrame: EOF", true},
      {"five header bytes", {1, 2, 10, 0, 3}, "readFrame: unexpected EOF", false},
      {"header only", {1, 2, 10, 0, 3, 0, 0, 0}, "readFrame: EOF", true},
      {"half a payload", {1, 2, 10, 0, 3, 0, 0, 0, 'a', 'b'}, "readFrame: unexpected EOF", false},
      {"version 2", {2, 2, 1, 0, 3, 0, 0, 0, 'a'}, "invalid protocol version", false},
  };
  for (bool wait : {true, false}) {
    // One and 7 bytes are less than a header, 4104 is a header plus a 4096-byte payload, and 70000
    // exceeds the largest frame, so one piece can span several frames.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4104}, size_t{70000}}) {
      for (const Tail& t : tails) {
        std::vector<uint8_t> all = wire;
        all.insert(all.end(), t.bytes.begin(), t.bytes.end());
        PieceConn conn(all, piece);
        strand::FrameReader reader(conn);
        size_t dry = 0;
        auto next = [&] {
          if (wait) return reader.Next();
          // Polls until there is a frame or a real error. Bytes taken before a would-block result
          // must be kept by the reader, or the frames after it would no longer match.
          for (;;) {
            strand::FrameResult r = reader.TryNext();
            if (!r.err.IsWouldBlock()) return r;
            dry++;
          }
        };
        for (size_t k = 0; k < sizes.size(); k++) {
          strand::FrameResult r = next();
          ASSERT_FALSE(r.err) << piece << " " << t.name << " " << k << ": " << r.err.Text();
          EXPECT_EQ(r.frame.cmd, k % 4);
          EXPECT_EQ(r.frame.sid, k * 1000);
          // Must stop the test on a mismatch, since the loop below indexes data up to sizes[k].
          ASSERT_EQ(r.frame.data.size(), sizes[k]) << piece << " " << k;
          // Collected in one flag so that a damaged payload gives one failure, not up to 65535.
          bool same = true;
          for (size_t i = 0; i < sizes[k]; i++) {
            same = same && r.frame.data[i] == static_cast<uint8_t>(i * 7 + k);
          }
          EXPECT_TRUE(same) << piece << " " << k;
        }
        strand::FrameResult r = next();
        EXPECT_EQ(r.err.Text(), t.text) << piece << " " << t.name;
        EXPECT_EQ(r.err.IsEof(), t.eof) << piece << " " << t.name;
        if (!wait) {
          // Proves that the would-block path really ran; otherwise the polling pass could succeed
          // without testing it.
          EXPECT_GT(dry, 0u);
        }
      }
    }
  }
}

}  // namespace
