// The erasure code of uploads: systematic Reed-Solomon over GF(2^8) with the
// polynomial x^8+x^4+x^3+x^2+1 (0x11D). Our code builds the generator
// G = V · (top D rows of V)^-1 from the Vandermonde matrix V[r][c] = r^c
// (0^0 = 1), so data shards are stored as they are and parity shard i is
// row D+i of G applied to them; ISA-L only applies the rows we give it, so
// the parity bytes (which enter the file hash) never depend on its own
// matrices. Shard files are coded in 64 KiB stripes: memory stays near one
// stripe per shard.
//
// A `FileReedSolomon` is immutable after New: share it between threads freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.h"

namespace zelbstorage::filecenter {

inline constexpr int kMaxTotalShards = 256;
inline constexpr size_t kStripeSize = 64 * 1024;

inline const utils::Error& kErrInvShardNum = ::utils::ErrorConstant("invalid shard numbers: at least one data shard and no negative parity");
inline const utils::Error& kErrMaxShardNum = ::utils::ErrorConstant("too many shards: data and parity shards above 256");
inline const utils::Error& kErrTooFewShards = ::utils::ErrorConstant("too few shards given to rebuild");
inline const utils::Error& kErrShardCount = ::utils::ErrorConstant("wrong number of shards");
inline const utils::Error& kErrShardEOF = ::utils::ErrorConstant("read shard: unexpected end of file");
inline const utils::Error& kErrSingularMatrix = ::utils::ErrorConstant("shard matrix is singular");

// GF(2^8) arithmetic of the code's field.
uint8_t GfMul(uint8_t a, uint8_t b);
uint8_t GfPow(uint8_t a, int n);

// The P parity rows of G, row by row, D coefficients each.
std::vector<uint8_t> ParityMatrix(int dataShards, int parityShards);

class FileReedSolomon {
 public:
  static utils::Result<FileReedSolomon> New(int dataShards, int parityShards);

  int DataShards() const { return d_; }
  int ParityShards() const { return p_; }
  std::span<const uint8_t> ParityRow(int i) const {
    return std::span<const uint8_t>(parity_).subspan(static_cast<size_t>(i) * d_, d_);
  }

  // parity[i] = row i applied to data[0..D), each buffer len bytes.
  void Encode(size_t len, const uint8_t* const* data, uint8_t* const* parity) const;

  // shards holds D+P buffers of len bytes; those marked present hold their
  // shard, the others are rebuilt in place (ISA-L inverts the D rows of G
  // of the first D present shards). Needs at least D present.
  utils::Status Reconstruct(size_t len, std::span<uint8_t* const> shards, std::span<const bool> present) const;

 private:
  FileReedSolomon(int d, int p);
  int d_;
  int p_;
  std::vector<uint8_t> parity_;  // P x D
  std::vector<uint8_t> tables_;  // ISA-L's expanded parity rows, 32 bytes per coefficient
};

// Parity of shard files of shardSize bytes each (positioned reads and
// writes through the descriptors): the data files are read and the parity
// files written one stripe at a time. A stripe whose data is all zero has
// zero parity, so it is left a hole; the parity files end at shardSize.
utils::Status EncodeShardFiles(const FileReedSolomon& rs, std::span<const int> dataFds, std::span<const int> parityFds,
                               uint64_t shardSize);

}  // namespace zelbstorage::filecenter
