// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2) whose
// encoding matrix is a Vandermonde matrix times the inverse of its top square, so the data
// shards travel unchanged. The arithmetic is ISA-L's; inverse matrices are cached per loss pattern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kcp {

class ReedSolomon {
 public:
  // A coder for D data and P parity shards, or null unless D >= 1, P >= 1 and D + P <= 256.
  static std::unique_ptr<ReedSolomon> New(int dataShards, int parityShards);

  ReedSolomon(const ReedSolomon&) = delete;
  ReedSolomon& operator=(const ReedSolomon&) = delete;

  int DataShards() const { return dataShards_; }
  int ParityShards() const { return parityShards_; }
  // Coefficient of the encoding matrix at (row, col); rows 0..D-1 are the identity.
  uint8_t Coefficient(int row, int col) const { return matrix_[row * dataShards_ + col]; }

  // Computes the P parity shards from the D data shards; every shard is len bytes.
  // REQUIRES: len > 0; data holds D pointers, parity P pointers.
  void Encode(uint8_t* const* data, uint8_t* const* parity, size_t len) const;

  // Rebuilds the missing data shards. shards holds D + P pointers (null where absent); the
  // present ones are len bytes each. out[i] receives the i-th missing data shard in position
  // order. Returns false, writing nothing, when fewer than D shards are present or len is 0.
  // Not thread-safe: the pattern cache is changed.
  bool ReconstructData(uint8_t* const* shards, uint8_t* const* out, size_t len);

  // Number of loss patterns whose decode tables are cached.
  size_t CachedPatterns() const { return cache_.size(); }

 private:
  ReedSolomon(int dataShards, int parityShards);

  using Pattern = std::array<uint64_t, 4>;  // bit r set: shard r is one of the D rows used
  struct PatternHash {
    size_t operator()(const Pattern& p) const;
  };
  // Decode tables for one pattern: the inverse rows of the missing data shards, expanded.
  struct Decoding {
    std::vector<uint8_t> tables;
  };
  const Decoding* decodingFor(const Pattern& used, const int* rows, const int* lost, int nlost);

  int dataShards_;
  int parityShards_;
  std::vector<uint8_t> matrix_;        // (D + P) x D, row major
  std::vector<uint8_t> encodeTables_;  // expanded parity rows
  std::unordered_map<Pattern, Decoding, PatternHash> cache_;
  size_t cacheBytes_ = 0;
};

}  // namespace kcp
