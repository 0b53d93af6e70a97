// The settings shared by every file of one database, with the constants
// derived from them, the signed varints every file holds, and the smearing
// of keys onto home buckets.
//
// A Config is a plain value; its const operations are safe to share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "utils/error.h"

namespace docstore::data {

class Collection;
class HashTable;
class Partition;

inline constexpr int64_t COL_FILE_GROWTH = 33554432;
inline constexpr int64_t HT_FILE_GROWTH = 33554432;
inline constexpr int64_t DefaultDocMaxRoom = 2097152;
inline constexpr uint64_t HASH_BITS = 16;
// The client's store: entries per hash bucket.
inline constexpr int64_t DefaultPerBucket = 16;
// Queries: the most values one integer range may look up.
inline constexpr int64_t DefaultMaxRangeValues = 1000000;
inline constexpr int64_t DocHeader = 11;
inline constexpr int64_t BucketHeader = 10;
inline constexpr int64_t EntrySize = 21;
// Every number in a file sits at the start of a field this long.
inline constexpr size_t kVarintField = 10;

// Refused by every open: settings the files cannot work with.
inline const utils::Error& kErrBadConfig = ::utils::ErrorConstant(
    "docstore: bad settings (PerBucket and growth steps must be positive, HashBits below 64, DocMaxRoom not negative)");

struct Config {
  int64_t DocMaxRoom = DefaultDocMaxRoom;
  int64_t ColFileGrowth = COL_FILE_GROWTH;
  int64_t PerBucket = DefaultPerBucket;
  int64_t HTFileGrowth = HT_FILE_GROWTH;
  uint64_t HashBits = HASH_BITS;
  // A wider integer range is refused rather than looked up value by value
  // (negative: no bound).
  int64_t MaxRangeValues = DefaultMaxRangeValues;

  // Derived by CalculateConfigConstants, never stored.
  int64_t InitialBuckets = 0;
  std::string Padding;
  int64_t LenPadding = 0;
  int64_t BucketSize = 0;

  void CalculateConfigConstants();
  utils::Status Check() const;

  // The home bucket of key.
  int64_t HashKey(int64_t key) const;
  // Home buckets [start, end) of range partNum of totalParts.
  std::pair<int64_t, int64_t> GetPartitionRange(int64_t partNum, int64_t totalParts) const;

  utils::Result<std::unique_ptr<Collection>> OpenCollection(const std::string& path) const;
  utils::Result<std::unique_ptr<HashTable>> OpenHashTable(const std::string& path) const;
  utils::Result<std::unique_ptr<Partition>> OpenPartition(const std::string& colPath,
                                                          const std::string& lookupPath) const;
};

// The client's defaults, constants derived.
Config DefaultConfig();

// Writes v zigzag-encoded at dst (at most 10 bytes); the bytes after the
// varint in its field are left as they are. Returns the bytes written.
inline int PutVarint(uint8_t* dst, int64_t v) {
  uint64_t ux = static_cast<uint64_t>(v) << 1;
  if (v < 0) ux = ~ux;
  int n = 0;
  while (ux >= 0x80) {
    dst[n++] = static_cast<uint8_t>(ux) | 0x80;
    ux >>= 7;
  }
  dst[n++] = static_cast<uint8_t>(ux);
  return n;
}

// Keeps the compiler from moving stores across it: what precedes it is in
// the file's pages before what follows, should the process be killed.
inline void WriteOrder() { std::atomic_signal_fence(std::memory_order_seq_cst); }

struct VarintRead {
  int64_t value = 0;
  bool ok = false;  // false: the field holds no complete varint, or it overflows
};

// Reads the varint at the start of a field of n bytes (n <= 10), stopping
// at its last byte.
inline VarintRead GetVarint(const uint8_t* src, size_t n) {
  uint64_t x = 0;
  unsigned s = 0;
  for (size_t i = 0; i < n && i < kVarintField; ++i) {
    uint8_t b = src[i];
    if (b < 0x80) {
      if (i == kVarintField - 1 && b > 1) return {};
      x |= static_cast<uint64_t>(b) << s;
      int64_t v = static_cast<int64_t>(x >> 1);
      if (x & 1) v = ~v;
      return {v, true};
    }
    x |= static_cast<uint64_t>(b & 0x7f) << s;
    s += 7;
  }
  return {};
}

}  // namespace docstore::data
