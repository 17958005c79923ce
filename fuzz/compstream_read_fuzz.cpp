// The read side of the compressing stream. Raw mode reads the input as the wire bytes of a
// peer; round-trip mode writes the input in pieces through one compStream, reads the wire
// bytes back through another, and requires the same bytes followed by end of stream.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_stream.h"
#include "tunnel/compstream.h"

namespace {

// Reads until an error, in reads of sizes drawn from rng; returns the bytes and the error.
std::vector<uint8_t> readAll(tunnel::compStream& cs, uint32_t rng, base::Error* err) {
  std::vector<uint8_t> out, buf(70000);
  for (int i = 0; i < 100000; i++) {
    rng = rng * 1103515245u + 12345u;
    size_t cap = 1 + (rng >> 8) % buf.size();
    base::IoResult r = cs.Read(buf.data(), cap);
    FUZZ_CHECK(r.n <= cap);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (r.err) {
      *err = r.err;
      // A failed stream stays failed.
      FUZZ_CHECK(cs.Read(buf.data(), 16).err == r.err);
      return out;
    }
  }
  fuzz::fail("read loop did not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  const uint32_t seed = in.u32();
  base::Error err;
  if ((mode & 1) == 0) {
    tunnel::compStream cs(std::make_shared<fuzz::scriptedStream>(in.rest(), seed));
    readAll(cs, seed, &err);
    FUZZ_CHECK(err);
    return 0;
  }
  // Round trip: pieces of up to 64 KiB and more, so that writes span several chunks.
  auto sink = std::make_shared<fuzz::scriptedStream>(std::span<const uint8_t>{}, 1, true);
  tunnel::compStream writer(sink);
  std::vector<uint8_t> plain;
  while (!in.empty()) {
    size_t n = in.u8() * 600u + in.u8();
    auto piece = in.bytes(n);
    std::vector<uint8_t> big;
    if (mode & 2) {
      // Repeat the piece so that long, compressible writes appear.
      for (int r = 0; r < 1 + (mode >> 4); r++) big.insert(big.end(), piece.begin(), piece.end());
    } else {
      big.assign(piece.begin(), piece.end());
    }
    if (big.empty()) continue;
    base::IoResult w = writer.Write(big.data(), big.size());
    FUZZ_CHECK(w.n == big.size() && !w.err);
    plain.insert(plain.end(), big.begin(), big.end());
  }
  std::vector<uint8_t> wire = sink->Written();
  tunnel::compStream reader(std::make_shared<fuzz::scriptedStream>(wire, seed));
  std::vector<uint8_t> got = readAll(reader, seed ^ 0x5bd1e995u, &err);
  FUZZ_CHECK(err.IsEof());
  FUZZ_CHECK(got == plain);
  return 0;
}
