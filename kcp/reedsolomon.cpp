#include "kcp/reedsolomon.h"

#include <isa-l/erasure_code.h>

#include <cstring>

namespace kcp {
namespace {

// Bound on the bytes of cached decode tables; past it the cache starts over.
constexpr size_t DECODE_CACHE_BYTES = 4 << 20;

uint8_t gfPow(uint8_t a, int n) {
  uint8_t r = 1;  // a^0 = 1 for every a, 0 included
  for (int i = 0; i < n; ++i) r = gf_mul(r, a);
  return r;
}

}  // namespace

ReedSolomon::ReedSolomon(int dataShards, int parityShards)
    : dataShards_(dataShards), parityShards_(parityShards) {}

std::unique_ptr<ReedSolomon> ReedSolomon::New(int dataShards, int parityShards) {
  if (dataShards < 1 || parityShards < 1 || dataShards + parityShards > 256) return nullptr;
  const int d = dataShards, n = dataShards + parityShards;
  std::unique_ptr<ReedSolomon> rs(new ReedSolomon(dataShards, parityShards));

  // Vandermonde V[r][c] = r^c, then V times the inverse of its top d x d square.
  std::vector<uint8_t> v(n * d);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < d; ++c) v[r * d + c] = gfPow(static_cast<uint8_t>(r), c);
  std::vector<uint8_t> top(v.begin(), v.begin() + d * d), inv(d * d);
  if (gf_invert_matrix(top.data(), inv.data(), d) != 0) return nullptr;  // overwrites top
  rs->matrix_.assign(n * d, 0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < d; ++c) {
      uint8_t acc = 0;
      for (int k = 0; k < d; ++k) acc ^= gf_mul(v[r * d + k], inv[k * d + c]);
      rs->matrix_[r * d + c] = acc;
    }

  rs->encodeTables_.resize(32 * d * parityShards);
  ec_init_tables(d, parityShards, &rs->matrix_[d * d], rs->encodeTables_.data());
  return rs;
}

void ReedSolomon::Encode(uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  ec_encode_data(static_cast<int>(len), dataShards_, parityShards_,
                 const_cast<uint8_t*>(encodeTables_.data()), const_cast<uint8_t**>(data),
                 const_cast<uint8_t**>(parity));
}

size_t ReedSolomon::PatternHash::operator()(const Pattern& p) const {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint64_t w : p) h = (h ^ w) * 0x100000001B3ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

const ReedSolomon::Decoding* ReedSolomon::decodingFor(const Pattern& used, const int* rows,
                                                      const int* lost, int nlost) {
  if (auto it = cache_.find(used); it != cache_.end()) return &it->second;

  const int d = dataShards_;
  std::vector<uint8_t> sub(d * d), inv(d * d);
  for (int k = 0; k < d; ++k) std::memcpy(&sub[k * d], &matrix_[rows[k] * d], d);
  if (gf_invert_matrix(sub.data(), inv.data(), d) != 0) return nullptr;
  // Row l of the inverse turns the d shards used into data shard l.
  std::vector<uint8_t> dec(nlost * d);
  for (int i = 0; i < nlost; ++i) std::memcpy(&dec[i * d], &inv[lost[i] * d], d);
  Decoding entry;
  entry.tables.resize(32 * d * nlost);
  ec_init_tables(d, nlost, dec.data(), entry.tables.data());

  if (cacheBytes_ + entry.tables.size() > DECODE_CACHE_BYTES) {
    cache_.clear();
    cacheBytes_ = 0;
  }
  cacheBytes_ += entry.tables.size();
  return &cache_.emplace(used, std::move(entry)).first->second;
}

bool ReedSolomon::ReconstructData(uint8_t* const* shards, uint8_t* const* out, size_t len) {
  const int d = dataShards_, n = dataShards_ + parityShards_;
  if (len == 0) return false;
  int rows[256], lost[256];
  uint8_t* src[256];
  int nrows = 0, nlost = 0;
  Pattern used{};
  for (int i = 0; i < n && nrows < d; ++i) {
    if (shards[i] == nullptr) continue;
    rows[nrows] = i;
    src[nrows] = shards[i];
    ++nrows;
    used[i / 64] |= uint64_t{1} << (i % 64);
  }
  if (nrows < d) return false;
  // The first d present shards include every present data shard, so the lost ones are
  // exactly the data positions the pattern leaves out.
  for (int i = 0; i < d; ++i)
    if (shards[i] == nullptr) lost[nlost++] = i;
  if (nlost == 0) return true;

  const Decoding* dec = decodingFor(used, rows, lost, nlost);
  if (dec == nullptr) return false;
  ec_encode_data(static_cast<int>(len), d, nlost, const_cast<uint8_t*>(dec->tables.data()), src,
                 const_cast<uint8_t**>(out));
  return true;
}

}  // namespace kcp
