// The compressing stream against an independent implementation of the framing format
// (Debian's python3-snappy, run as a subprocess), and its reader's handling of bad input.
#include "tunnel/compstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/strand/socket_conn.h"
#include "tunnel/relay.h"

namespace tunnel {
namespace {

// The format's own CRC-32C in pure Python: the package's C helper is broken on Python 3.11.
const char* PYTHON_HELPER = R"PY(
import sys
import snappy.snappy as ss

TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
    TABLE.append(c)

def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF

ss._crc32c = crc32c
mode, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(src, 'rb').read()
if mode == 'decode':
    d = ss.StreamDecompressor()
    out = d.decompress(data)
    d.flush()
else:
    # Pieces of 30000 bytes, with padding, a skippable chunk and a repeated stream
    # identifier between them.
    c = ss.StreamCompressor()
    out = b''
    extras = [b'\xfe\x03\x00\x00\x00\x00\x00', b'\x80\x05\x00\x00hello',
              b'\xff\x06\x00\x00sNaPpY', b'\xfd\x00\x00\x00']
    for i in range(0, len(data), 30000):
        out += c.add_chunk(data[i:i + 30000])
        out += extras[(i // 30000) % len(extras)]
open(dst, 'wb').write(out)
)PY";

class tempDir {
 public:
  tempDir() {
    char tmpl[] = "/tmp/compstream_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int runPython(const tempDir& dir, const std::string& mode, const std::string& in,
              const std::string& out) {
  writeFile(dir.File("helper.py"), PYTHON_HELPER);
  std::string cmd =
      "/usr/bin/python3 '" + dir.File("helper.py") + "' " + mode + " '" + in + "' '" + out + "'";
  return std::system(cmd.c_str());
}

std::string drain(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// A compStream over one end of a local stream socket pair; the test holds the other end.
struct pipeFixture {
  int peer = -1;
  std::shared_ptr<tcpConn> raw;
  std::shared_ptr<compStream> cs;
  std::thread feeder;

  pipeFixture() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    raw = std::make_shared<tcpConn>(fds[0]);
    cs = std::make_shared<compStream>(raw);
    peer = fds[1];
  }
  // The reader may stop before the feeder has written everything (it rejects the input):
  // shutting our end down fails the feeder's next write instead of leaving it blocked, and
  // it is joined before our end's descriptor is released, so it never writes to a closed
  // socket (a SIGPIPE) or to a descriptor number handed out again.
  ~pipeFixture() {
    raw->Close();
    if (feeder.joinable()) feeder.join();
    if (peer >= 0) ::close(peer);
  }
  // Feeds `bytes` from the peer side, then ends the stream.
  void feedAndEnd(const std::string& bytes) {
    feeder = std::thread([fd = peer, bytes] {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    peer = -1;
  }
  // Reads until an error; returns the bytes and sets *err.
  std::string readAll(base::Error* err) {
    std::string got;
    std::vector<uint8_t> buf(10000);
    for (;;) {
      base::IoResult r = cs->Read(buf.data(), buf.size());
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
      if (r.err) {
        *err = r.err;
        return got;
      }
    }
  }
};

// Reads cs with TryRead until an error other than "would block"; returns the bytes, sets
// *err and counts the calls that found nothing.
std::string tryReadAll(compStream& cs, base::Error* err, size_t* dry) {
  std::string got;
  std::vector<uint8_t> buf(10000);
  for (;;) {
    base::IoResult r = cs.TryRead(buf.data(), buf.size());
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err.IsWouldBlock()) {
      ++*dry;
    } else if (r.err) {
      *err = r.err;
      return got;
    }
  }
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like data that compresses, random data that does not, and sizes around the chunk limit.
std::vector<std::string> samplePieces() {
  std::string text;
  while (text.size() < 100000) text += "frame payload " + std::to_string(text.size()) + " ";
  return {"a",
          randomBytes(4104, 1),
          text.substr(0, 4104),
          std::string(65536, 'z'),
          std::string(65537, 'y'),
          randomBytes(70000, 2),
          text,
          std::string(3, '\0')};
}

TEST(CompStream, MaskedCrcMatchesKnownValue) {
  // CRC-32C("123456789") is 0xe3069283; masked: rotr15 + 0xa282ead8.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  uint32_t c = 0xe3069283u;
  EXPECT_EQ(maskedCrc32c(check, sizeof check), ((c >> 15) | (c << 17)) + 0xa282ead8u);
}

TEST(CompStream, IndependentDecoderReadsWhatWeWrite) {
  pipeFixture f;
  std::string sent;
  std::string wire;
  std::thread reader([&] { wire = drain(f.peer); });
  for (const std::string& p : samplePieces()) {
    base::IoResult r = f.cs->Write(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, p.size());
    sent += p;
  }
  f.cs->Close();
  reader.join();

  // Both kinds of data chunk occur: the random piece is sent raw, the text compressed.
  EXPECT_NE(wire.find('\x01', 10), std::string::npos);
  EXPECT_LT(wire.size(), sent.size());

  tempDir dir;
  writeFile(dir.File("wire"), wire);
  ASSERT_EQ(runPython(dir, "decode", dir.File("wire"), dir.File("plain")), 0);
  EXPECT_TRUE(readFile(dir.File("plain")) == sent);
}

TEST(CompStream, ReadsIndependentEncoderWithPaddingAndSkippableChunks) {
  std::string plain;
  for (const std::string& p : samplePieces()) plain += p;
  tempDir dir;
  writeFile(dir.File("plain"), plain);
  ASSERT_EQ(runPython(dir, "encode", dir.File("plain"), dir.File("wire")), 0);
  std::string wire = readFile(dir.File("wire"));
  ASSERT_NE(wire.find(std::string("\xfe\x03\x00\x00", 4)), std::string::npos);

  pipeFixture f;
  f.feedAndEnd(wire);
  base::Error err;
  std::string got = f.readAll(&err);
  EXPECT_TRUE(err.IsEof()) << err.Text();
  EXPECT_EQ(got.size(), plain.size());
  EXPECT_TRUE(got == plain);

  // Read without waiting, a chunk cut anywhere (a skippable one too) stays in the reader
  // until the rest arrives.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4104}, size_t{70000}}) {
    compStream cs(std::make_shared<strand::testing::PieceConn>(wire, piece));
    base::Error tryErr;
    size_t dry = 0;
    std::string tried = tryReadAll(cs, &tryErr, &dry);
    EXPECT_TRUE(tryErr.IsEof()) << piece << ": " << tryErr.Text();
    EXPECT_GT(dry, 0u);
    EXPECT_EQ(tried.size(), plain.size()) << piece;
    EXPECT_TRUE(tried == plain) << piece;
  }
}

TEST(CompStream, SmallWriteLeavesAtOnceAsWholeChunk) {
  pipeFixture f;
  const std::string hello = "hello";
  ASSERT_FALSE(f.cs->Write(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()).err);
  // Everything is on the socket already: read it without waiting.
  char buf[64];
  ssize_t n = ::recv(f.peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, 10 + 4 + 4 + 5);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  EXPECT_EQ(got.substr(10, 4), std::string("\x01\x09\x00\x00", 4));  // too short to compress
  uint32_t crc = maskedCrc32c(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  EXPECT_EQ(static_cast<uint8_t>(got[14]), crc & 0xff);
  EXPECT_EQ(got.substr(18), hello);

  // The identifier comes once per stream.
  ASSERT_FALSE(f.cs->Write(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()).err);
  n = ::recv(f.peer, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(n, 4 + 4 + 5);
}

// Encodes `data` with our own writer.
std::string encode(const std::string& data) {
  pipeFixture f;
  std::string wire;
  std::thread reader([&] { wire = drain(f.peer); });
  f.cs->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  f.cs->Close();
  reader.join();
  return wire;
}

TEST(CompStream, ReaderRejectsBadInput) {
  const std::string ident("\xff\x06\x00\x00sNaPpY", 10);
  std::string good = encode(std::string(1000, 'q'));
  std::string badCrc = good;
  badCrc[14] ^= 0x01;  // first checksum byte of the data chunk
  std::string badData = good;
  badData.back() ^= 0x40;  // compressed data that no longer matches its checksum
  std::string tooLong = ident + std::string("\x01\x05\x00\x01", 4) + std::string(65541, 'x');
  struct testCase {
    const char* name;
    std::string wire;
    const char* text;
  } cases[] = {
      {"corrupted checksum", badCrc, "snappy: checksum mismatch"},
      {"corrupted data", badData, "snappy"},
      {"reserved unskippable type", ident + std::string("\x02\x01\x00\x00z", 5),
       "snappy: unsupported chunk type 0x02"},
      {"type 0x7f", ident + std::string("\x7f\x00\x00\x00", 4),
       "snappy: unsupported chunk type 0x7f"},
      {"uncompressed chunk too long", tooLong, "snappy: chunk too long"},
      {"data before identifier", good.substr(10), "snappy: data before the stream identifier"},
      {"bad identifier", std::string("\xff\x06\x00\x00sNaPpX", 10),
       "snappy: corrupt stream identifier"},
      {"chunk cut short", good.substr(0, good.size() - 2), "snappy: unexpected EOF"},
      {"checksum missing", ident + std::string("\x01\x02\x00\x00zz", 6), "snappy: chunk too short"},
  };
  for (const testCase& c : cases) {
    pipeFixture f;
    f.feedAndEnd(c.wire);
    base::Error err;
    std::string got = f.readAll(&err);
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_FALSE(err.IsEof()) << c.name;
    EXPECT_EQ(err.Text().rfind(c.text, 0), 0u) << c.name << ": " << err.Text();
    // The failure sticks.
    uint8_t b;
    EXPECT_EQ(f.cs->Read(&b, 1).err, err) << c.name;

    // The reader that is not to wait fails the same way, for good.
    compStream cs(std::make_shared<strand::testing::PieceConn>(c.wire, 3));
    base::Error tryErr;
    size_t dry = 0;
    EXPECT_TRUE(tryReadAll(cs, &tryErr, &dry).empty()) << c.name;
    EXPECT_EQ(tryErr, err) << c.name;
    EXPECT_EQ(cs.TryRead(&b, 1).err, err) << c.name;
    EXPECT_EQ(cs.Read(&b, 1).err, err) << c.name;
  }
}

TEST(CompStream, EndAtChunkBoundaryIsEof) {
  pipeFixture f;
  f.feedAndEnd(encode("abc"));
  base::Error err;
  EXPECT_EQ(f.readAll(&err), "abc");
  EXPECT_TRUE(err.IsEof());
}

TEST(CompStream, FirstWriteErrorSticks) {
  pipeFixture f;
  ::close(f.peer);
  f.peer = -1;
  const uint8_t data[] = {1, 2, 3};
  base::IoResult first = f.cs->Write(data, sizeof data);
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.n, sizeof data);  // accepted by the writer; the flush failed
  base::IoResult second = f.cs->Write(data, sizeof data);
  EXPECT_EQ(second.n, 0u);
  EXPECT_EQ(second.err, first.err);
}

TEST(CompStream, CloseClosesUnderlyingOnce) {
  pipeFixture f;
  EXPECT_FALSE(f.cs->Close());
  EXPECT_EQ(f.cs->Close().Text(), "broken pipe");
  // The peer sees the end of the stream.
  char b;
  EXPECT_EQ(::read(f.peer, &b, 1), 0);
}

}  // namespace
}  // namespace tunnel
