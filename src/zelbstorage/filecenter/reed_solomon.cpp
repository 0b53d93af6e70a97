/*
 * Builds the parity rows of the erasure code from its own field tables, then leaves the bulk
 * coding to ISA-L. New checks the shard counts and the constructor expands the parity rows once;
 * Encode applies them to buffers, and Reconstruct derives fresh rows for whichever shards are
 * lost. EncodeShardFiles drives Encode over descriptors, one stripe at a time, through positioned
 * reads and writes that leave file offsets alone. The field tables are the shared state, and they
 * do not change once built.
 */
#include "zelbstorage/filecenter/reed_solomon.h"

#include <isa-l/erasure_code.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace zelbstorage::filecenter {
namespace {

// Logarithm tables of the field: exp[i] is 2^i and log undoes it, so a product becomes a sum of
// logarithms. log[0] keeps its initial 0, which is no logarithm, so callers must deal with zero
// before they look it up.
struct Field {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Doubling past 8 bits is reduced by the polynomial: 0x80 becomes 0x100, then 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    // The powers repeat after 255 steps. The second copy lets callers index with a sum of two
    // logarithms, at most 254 + 254 = 508, without a modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

// Built on first use; the language makes that initialisation happen once even when threads race to
// it.
const Field& F() {
  static const Field f;
  return f;
}

// a must not be 0. The inverse of 2^k is 2^(255-k): for a = 2, exp[254] = 0x8E, and 2 * 0x8E gives
// 1.
uint8_t GfInv(uint8_t a) { return F().exp[255 - F().log[a]]; }

// The products of f with every byte: one table per row operation keeps
// the elimination's inner loop a lookup.
std::array<uint8_t, 256> MulRow(uint8_t f) {
  std::array<uint8_t, 256> t{};
  if (f == 0) return t;
  const Field& field = F();
  const int lf = field.log[f];
  // Starts at 1 because zero has no logarithm; t[0] keeps the 0 it was initialised with.
  for (int x = 1; x < 256; ++x) t[x] = field.exp[lf + field.log[x]];
  return t;
}

// In-place Gauss-Jordan inverse of the n x n matrix m; false when singular.
bool Invert(std::vector<uint8_t>& m, int n) {
  // out starts as the identity and receives every row operation done to m, so it holds the inverse
  // once m is reduced to the identity. When false is returned, m is left partly reduced.
  std::vector<uint8_t> out(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) out[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    // Field arithmetic is exact, so the first nonzero pivot will do; there is no rounding to make
    // a larger one better.
    int p = c;
    while (p < n && m[p * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[p * n + k], m[c * n + k]);
        std::swap(out[p * n + k], out[c * n + k]);
      }
    }
    uint8_t* mc = m.data() + static_cast<size_t>(c) * n;
    uint8_t* oc = out.data() + static_cast<size_t>(c) * n;
    // The table is made from the pivot before the loop overwrites that pivot with 1.
    const auto scale = MulRow(GfInv(mc[c]));
    for (int k = 0; k < n; ++k) {
      mc[k] = scale[mc[k]];
      oc[k] = scale[oc[k]];
    }
    // Clears column c above the pivot as well as below it, so no back substitution follows.
    // Subtraction in this field is XOR.
    for (int r = 0; r < n; ++r) {
      uint8_t* mr = m.data() + static_cast<size_t>(r) * n;
      uint8_t* orow = out.data() + static_cast<size_t>(r) * n;
      if (r == c || mr[c] == 0) continue;
      const auto t = MulRow(mr[c]);
      const uint8_t* tp = t.data();
      for (int k = 0; k < n; ++k) {
        mr[k] ^= tp[mc[k]];
        orow[k] ^= tp[oc[k]];
      }
    }
  }
  m = std::move(out);
  return true;
}

// Reads errno, so call it before anything else can change that.
utils::Error SysError(const char* what) { return utils::Error(std::string(what) + ": " + std::strerror(errno)); }

// Fills all len bytes or fails. End of file is an error here, so a shard shorter than expected is
// reported and not coded as if it were padded.
utils::Status ReadFull(int fd, uint8_t* buf, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(SysError("read shard"));
    if (n == 0) return utils::Fail(kErrShardEOF);
    buf += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

utils::Status WriteFull(int fd, const uint8_t* buf, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(SysError("write shard"));
    buf += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

// Compares in pieces of up to 4096 bytes with a static zero block; an empty range counts as zero.
bool AllZero(const uint8_t* p, size_t n) {
  static const std::array<uint8_t, 4096> zeros{};
  while (n > 0) {
    size_t k = std::min(n, zeros.size());
    if (std::memcmp(p, zeros.data(), k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

uint8_t GfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return F().exp[F().log[a] + F().log[b]];
}

uint8_t GfPow(uint8_t a, int n) {
  // Tested before the zero base, so that 0^0 is 1 as the Vandermonde matrix needs. n must not be
  // negative.
  if (n == 0) return 1;
  if (a == 0) return 0;
  // Exponents count modulo 255, the order of the multiplicative group. The product is taken in 64
  // bits so that a large n does not overflow int.
  return F().exp[(static_cast<int64_t>(F().log[a]) * n) % 255];
}

// Each parity row is a Vandermonde row times the inverted top. For 2+1 the top {1 0; 1 1} is its
// own inverse, and the row for point 2 is {1 2}, giving 1^2 = 3 and 2: the bytes 03 02. d + p must
// stay within 256, or the points would wrap in uint8_t and repeat.
std::vector<uint8_t> ParityMatrix(int d, int p) {
  std::vector<uint8_t> top(static_cast<size_t>(d) * d);
  for (int r = 0; r < d; ++r) {
    for (int c = 0; c < d; ++c) top[r * d + c] = GfPow(static_cast<uint8_t>(r), c);
  }
  // The top of a Vandermonde matrix on distinct points is invertible.
  (void)Invert(top, d);
  std::vector<uint8_t> out(static_cast<size_t>(p) * d, 0);
  std::vector<uint8_t> v(d);
  for (int i = 0; i < p; ++i) {
    for (int k = 0; k < d; ++k) v[k] = GfPow(static_cast<uint8_t>(d + i), k);
    for (int k = 0; k < d; ++k) {
      const auto t = MulRow(v[k]);
      for (int c = 0; c < d; ++c) out[i * d + c] ^= t[top[k * d + c]];
    }
  }
  return out;
}

FileReedSolomon::FileReedSolomon(int d, int p) : d_(d), p_(p), parity_(ParityMatrix(d, p)) {
  tables_.resize(static_cast<size_t>(32) * d * p);
  if (p > 0) ec_init_tables(d, p, parity_.data(), tables_.data());
}

utils::Result<FileReedSolomon> FileReedSolomon::New(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards < 0) return utils::Fail(kErrInvShardNum);
  if (dataShards + parityShards > kMaxTotalShards) return utils::Fail(kErrMaxShardNum);
  return FileReedSolomon(dataShards, parityShards);
}

// len must fit an int, as ISA-L takes its length as one.
void FileReedSolomon::Encode(size_t len, const uint8_t* const* data, uint8_t* const* parity) const {
  if (p_ == 0 || len == 0) return;
  // ISA-L only reads through these pointers.
  ec_encode_data(static_cast<int>(len), d_, p_, const_cast<uint8_t*>(tables_.data()),
                 const_cast<uint8_t**>(data), const_cast<uint8_t**>(parity));
}

utils::Status FileReedSolomon::Reconstruct(size_t len, std::span<uint8_t* const> shards,
                                           std::span<const bool> present) const {
  const int n = d_ + p_;
  if (static_cast<int>(shards.size()) != n || static_cast<int>(present.size()) != n) {
    return utils::Fail(kErrShardCount);
  }
  // The first d_ present shards in ascending order. Row r of sub and src[r] must both come from
  // have[r], or the inverse would be applied to the wrong buffers.
  std::vector<int> have;
  for (int i = 0; i < n && static_cast<int>(have.size()) < d_; ++i) {
    if (present[i]) have.push_back(i);
  }
  if (static_cast<int>(have.size()) < d_) return utils::Fail(kErrTooFewShards);

  std::vector<int> lostData;
  for (int j = 0; j < d_; ++j) {
    if (!present[j]) lostData.push_back(j);
  }
  if (!lostData.empty()) {
    // The rows of G of the shards we hold, inverted, give the data.
    std::vector<uint8_t> sub(static_cast<size_t>(d_) * d_, 0);
    for (int r = 0; r < d_; ++r) {
      int s = have[r];
      if (s < d_) {
        // A data shard is stored unchanged, so its row of G is a unit row. With 2+1 and shard 0
        // lost, sub is {0 1; 3 2}, and row 0 of its inverse, {f5 f4}, yields data 0 from data 1
        // and the parity.
        sub[r * d_ + s] = 1;
      } else {
        std::copy_n(ParityRow(s - d_).data(), d_, sub.begin() + static_cast<ptrdiff_t>(r) * d_);
      }
    }
    std::vector<uint8_t> inv(sub.size());
    // sub is scratch space: the inversion may overwrite its input.
    if (gf_invert_matrix(sub.data(), inv.data(), d_) != 0) return utils::Fail(kErrSingularMatrix);
    const int rows = static_cast<int>(lostData.size());
    std::vector<uint8_t> coef(static_cast<size_t>(rows) * d_);
    std::vector<uint8_t*> src(d_), dst(rows);
    for (int r = 0; r < rows; ++r) {
      std::copy_n(inv.begin() + static_cast<ptrdiff_t>(lostData[r]) * d_, d_,
                  coef.begin() + static_cast<ptrdiff_t>(r) * d_);
      dst[r] = shards[lostData[r]];
    }
    for (int r = 0; r < d_; ++r) src[r] = shards[have[r]];
    std::vector<uint8_t> tbl(static_cast<size_t>(32) * d_ * rows);
    ec_init_tables(d_, rows, coef.data(), tbl.data());
    ec_encode_data(static_cast<int>(len), d_, rows, tbl.data(), src.data(), dst.data());
  }

  // Parity comes second because it is computed from all data buffers, including those just rebuilt
  // above.
  std::vector<int> lostParity;
  for (int i = 0; i < p_; ++i) {
    if (!present[d_ + i]) lostParity.push_back(i);
  }
  if (!lostParity.empty()) {
    const int rows = static_cast<int>(lostParity.size());
    std::vector<uint8_t> coef(static_cast<size_t>(rows) * d_);
    std::vector<uint8_t*> dst(rows);
    for (int r = 0; r < rows; ++r) {
      std::copy_n(ParityRow(lostParity[r]).data(), d_, coef.begin() + static_cast<ptrdiff_t>(r) * d_);
      dst[r] = shards[d_ + lostParity[r]];
    }
    std::vector<uint8_t> tbl(static_cast<size_t>(32) * d_ * rows);
    ec_init_tables(d_, rows, coef.data(), tbl.data());
    // The first d_ entries of shards are the data buffers, and ISA-L reads no source beyond those.
    ec_encode_data(static_cast<int>(len), d_, rows, tbl.data(), const_cast<uint8_t**>(shards.data()), dst.data());
  }
  return {};
}

utils::Status EncodeShardFiles(const FileReedSolomon& rs, std::span<const int> dataFds, std::span<const int> parityFds,
                               uint64_t shardSize) {
  const int d = rs.DataShards(), p = rs.ParityShards();
  if (static_cast<int>(dataFds.size()) != d || static_cast<int>(parityFds.size()) != p) {
    return utils::Fail(kErrShardCount);
  }
  // Without parity there is nothing to write, so the data files are not read either.
  if (p == 0) return {};
  std::vector<uint8_t> buf(static_cast<size_t>(d + p) * kStripeSize);
  std::vector<uint8_t*> data(d), parity(p);
  for (int i = 0; i < d; ++i) data[i] = buf.data() + static_cast<size_t>(i) * kStripeSize;
  for (int i = 0; i < p; ++i) parity[i] = buf.data() + static_cast<size_t>(d + i) * kStripeSize;
  for (uint64_t off = 0; off < shardSize; off += kStripeSize) {
    // The last stripe may be short: 150000 bytes are coded as 65536, 65536 and 18928.
    size_t len = static_cast<size_t>(std::min<uint64_t>(kStripeSize, shardSize - off));
    bool zero = true;
    for (int i = 0; i < d; ++i) {
      // Every shard is read even after a nonzero one turned up, since Encode needs all of them;
      // just the zero test is cut short.
      if (auto st = ReadFull(dataFds[i], data[i], len, off); !st) return st;
      zero = zero && AllZero(data[i], len);
    }
    // Nothing is written here, so the parity files must hold no earlier bytes in this range;
    // EncodeStream opens them truncated.
    if (zero) continue;
    rs.Encode(len, data.data(), parity.data());
    for (int i = 0; i < p; ++i) {
      if (auto st = WriteFull(parityFds[i], parity[i], len, off); !st) return st;
    }
  }
  // Sizing comes last and also extends files whose final stripes were skipped as holes.
  for (int fd : parityFds) {
    if (::ftruncate(fd, static_cast<off_t>(shardSize)) != 0) return utils::Fail(SysError("size parity shard"));
  }
  return {};
}

}  // namespace zelbstorage::filecenter
