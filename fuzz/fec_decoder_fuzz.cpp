// The FEC decoder fed a sequence of shards. Two modes share one input format:
// - raw: every shard (header included) comes from the input, as a hostile peer would send it;
// - round trip: the input gives the data datagrams of one group, the encoder adds parity, and
//   the input picks which shards arrive and in what order; every data shard the decoder
//   rebuilds must equal the original.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kcp/bufpool.h"
#include "kcp/fec.h"

namespace {

void checkQueue(const kcp::fecDecoder& dec) {
  FUZZ_CHECK(dec.rxSize() <= static_cast<size_t>(dec.rxlimit()));
  for (size_t i = 0; i < dec.rxSize(); i++) {
    FUZZ_CHECK(dec.rxAt(i).data().size() <= kcp::MAX_DATAGRAM_SIZE);
  }
}

void checkRebuilt(std::span<const std::span<uint8_t>> out) {
  for (const auto& r : out) FUZZ_CHECK(r.size() <= kcp::MAX_DATAGRAM_SIZE);
}

void raw(fuzz::Input& in, kcp::fecDecoder& dec) {
  std::vector<uint8_t> buf(2000);
  for (int i = 0; !in.empty() && i < 2048; i++) {
    size_t n = kcp::FEC_HEADER_SIZE + in.u16() % 1600;
    auto b = in.bytes(n);
    std::memset(buf.data(), 0, n);
    std::memcpy(buf.data(), b.data(), b.size());
    auto out = dec.decode(dec.decodeBytes({buf.data(), n}));
    checkRebuilt(out);
    checkQueue(dec);
  }
}

void roundTrip(fuzz::Input& in, kcp::fecDecoder& dec, int d, int p) {
  auto enc = kcp::newFECEncoder(d, p, 0);
  FUZZ_CHECK(enc != nullptr);
  enc->setNext((in.u32() % 1000) * static_cast<uint32_t>(d + p));
  const int n = d + p;
  std::vector<std::vector<uint8_t>> shards(n);
  for (int i = 0; i < d; i++) {
    size_t len = kcp::FEC_HEADER_SIZE_PLUS2 + in.u16() % 1400;
    shards[i].assign(len, 0);
    auto b = in.bytes(len - kcp::FEC_HEADER_SIZE_PLUS2);
    std::memcpy(shards[i].data() + kcp::FEC_HEADER_SIZE_PLUS2, b.data(), b.size());
    auto parity = enc->encode(shards[i]);
    if (i + 1 < d) {
      FUZZ_CHECK(parity.empty());
      continue;
    }
    FUZZ_CHECK(parity.size() == static_cast<size_t>(p));
    for (int j = 0; j < p; j++) shards[d + j].assign(parity[j].begin(), parity[j].end());
  }
  // Arrival order: a permutation drawn from the input; the first `arrive` shards arrive.
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  for (int i = n - 1; i > 0; i--) std::swap(order[i], order[in.u8() % (i + 1)]);
  const int arrive = in.u8() % (n + 1);
  std::vector<bool> seen(n, false);
  bool rebuiltAtD = false;
  for (int a = 0; a < arrive; a++) {
    const int s = order[a];
    auto out = dec.decode(dec.decodeBytes(shards[s]));
    seen[s] = true;
    checkQueue(dec);
    if (a + 1 == d && !out.empty()) rebuiltAtD = true;
    // Whatever is rebuilt (also from shards that come after their group was complete) is a
    // data shard of the group, each one at most once and in position order.
    int next = 0;
    for (const auto& r : out) {
      bool found = false;
      for (; next < d && !found; next++) {
        const auto& orig = shards[next];
        const size_t body = orig.size() - kcp::FEC_HEADER_SIZE;
        found = r.size() >= body &&
                std::memcmp(r.data(), orig.data() + kcp::FEC_HEADER_SIZE, body) == 0;
      }
      FUZZ_CHECK(found);
    }
  }
  // When the d-th shard arrives and a data shard is still missing, the missing ones are
  // rebuilt there and then.
  if (arrive >= d) {
    int dataInFirstD = 0;
    for (int a = 0; a < d; a++) dataInFirstD += order[a] < d ? 1 : 0;
    FUZZ_CHECK(rebuiltAtD == (dataInFirstD < d));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t cfg = in.u8();
  const int d = 1 + (cfg & 0x0F);
  const int p = 1 + ((cfg >> 4) & 0x07);
  auto dec = kcp::newFECDecoder(3 * (d + p), d, p);
  FUZZ_CHECK(dec != nullptr);
  if (cfg & 0x80) {
    roundTrip(in, *dec, d, p);
  } else {
    raw(in, *dec);
  }
  return 0;
}
