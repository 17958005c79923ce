// Forward error correction with 10 data and 3 parity shards of 1400-byte datagrams: encoding a
// group through fecEncoder (bytes/s of data shards), and rebuilding a group through fecDecoder
// with 1 or 3 data shards lost (time per group, bytes/s of rebuilt shards); the bare
// Reed-Solomon coder beside each for comparison.
#include <benchmark/benchmark.h>

#include <vector>

#include "kcp/fec.h"
#include "kcp/reedsolomon.h"

namespace {

constexpr int D = 10, P = 3, N = D + P;
constexpr size_t DATAGRAM = 1400, OFFSET = 20;

std::vector<uint8_t> datagram(int i) {
  std::vector<uint8_t> b(DATAGRAM);
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(j * 13 + i * 7);
  return b;
}

void encodeGroup(benchmark::State& state) {
  auto enc = kcp::newFECEncoder(D, P, OFFSET);
  std::vector<std::vector<uint8_t>> group;
  for (int i = 0; i < D; ++i) group.push_back(datagram(i));
  for (auto _ : state) {
    for (auto& b : group) benchmark::DoNotOptimize(enc->encode(b).data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * D * DATAGRAM));
}
BENCHMARK(encodeGroup);

void encodeGroupCoderOnly(benchmark::State& state) {
  auto rs = kcp::ReedSolomon::New(D, P);
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> ptr;
  for (int i = 0; i < N; ++i) shards.push_back(datagram(i));
  for (auto& s : shards) ptr.push_back(s.data());
  for (auto _ : state) {
    rs->Encode(ptr.data(), ptr.data() + D, DATAGRAM);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * D * DATAGRAM));
}
BENCHMARK(encodeGroupCoderOnly);

// One group's datagrams as they leave the encoder, data then parity.
std::vector<std::vector<uint8_t>> encodedGroup() {
  auto enc = kcp::newFECEncoder(D, P, OFFSET);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < D; ++i) {
    auto b = datagram(i);
    auto parity = enc->encode(b);
    out.push_back(b);
    for (auto q : parity) out.emplace_back(q.begin(), q.end());
  }
  return out;
}

// Feeds the first `lost` parity shards in place of the first `lost` data shards, so each
// group is rebuilt on its last arrival. The seqids advance per group as on a real link.
void rebuildGroup(benchmark::State& state) {
  const int lost = static_cast<int>(state.range(0));
  auto dec = kcp::newFECDecoder(3 * N, D, P);
  auto group = encodedGroup();
  std::vector<int> arriving;
  for (int i = lost; i < D; ++i) arriving.push_back(i);
  for (int i = 0; i < lost; ++i) arriving.push_back(D + i);
  uint32_t base = 0;
  size_t rebuilt = 0;
  for (auto _ : state) {
    for (int i : arriving) {
      auto& dg = group[i];
      uint32_t seqid = base + static_cast<uint32_t>(i);
      dg[OFFSET] = static_cast<uint8_t>(seqid);
      dg[OFFSET + 1] = static_cast<uint8_t>(seqid >> 8);
      dg[OFFSET + 2] = static_cast<uint8_t>(seqid >> 16);
      dg[OFFSET + 3] = static_cast<uint8_t>(seqid >> 24);
      auto out = dec->decode(dec->decodeBytes(std::span(dg).subspan(OFFSET)));
      rebuilt += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    base += N;
  }
  if (rebuilt != state.iterations() * static_cast<size_t>(lost)) state.SkipWithError("no rebuild");
  state.SetBytesProcessed(static_cast<int64_t>(rebuilt * DATAGRAM));
}
BENCHMARK(rebuildGroup)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void rebuildCoderOnly(benchmark::State& state) {
  const int lost = static_cast<int>(state.range(0));
  auto rs = kcp::ReedSolomon::New(D, P);
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> ptr;
  for (int i = 0; i < N; ++i) shards.push_back(datagram(i));
  for (auto& s : shards) ptr.push_back(s.data());
  rs->Encode(ptr.data(), ptr.data() + D, DATAGRAM);
  for (int i = 0; i < lost; ++i) ptr[i] = nullptr;
  std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(DATAGRAM));
  std::vector<uint8_t*> outPtr;
  for (auto& o : out) outPtr.push_back(o.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(rs->ReconstructData(ptr.data(), outPtr.data(), DATAGRAM));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lost * DATAGRAM));
}
BENCHMARK(rebuildCoderOnly)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
