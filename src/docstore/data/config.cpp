/*
 * Derives the constants of a Config, checks its settings and maps keys onto home buckets and
 * ranges of them. CalculateConfigConstants has to run first, since HashKey and GetPartitionRange
 * work from InitialBuckets, which is 0 until then. The Open methods hand the Config to the free
 * functions of the same names.
 */
#include "docstore/data/config.h"

#include "docstore/data/collection.h"
#include "docstore/data/hash_table.h"
#include "docstore/data/partition.h"

namespace docstore::data {

void Config::CalculateConfigConstants() {
  InitialBuckets = HashBits >= 64 ? 0 : static_cast<int64_t>(uint64_t{1} << HashBits);
  Padding.assign(128, ' ');
  LenPadding = static_cast<int64_t>(Padding.size());
  BucketSize = PerBucket * EntrySize + BucketHeader;
}

utils::Status Config::Check() const {
  if (PerBucket < 1 || ColFileGrowth < 1 || HTFileGrowth < 1 || HashBits >= 63 || DocMaxRoom < 0) {
    return utils::Fail(kErrBadConfig);
  }
  return {};
}

Config DefaultConfig() {
  Config c;
  c.CalculateConfigConstants();
  return c;
}

int64_t Config::HashKey(int64_t key) const {
  // Wrapping arithmetic on the bits; right shifts copy the sign.
  int64_t k = key ^ (key >> 4);
  // Done unsigned, because signed overflow would be undefined behaviour.
  k = static_cast<int64_t>((static_cast<uint64_t>(k) ^ 0xdeadbeefULL) + (static_cast<uint64_t>(k) << 5));
  k = k ^ (k >> 11);
  // The mask can stand in for a modulo only because InitialBuckets is a power of two.
  return k & (InitialBuckets - 1);
}

// The first leftOver ranges take one extra bucket each: 65536 buckets in 24 parts give perPart
// 2730 and leftOver 16, so range 0 is [0, 2731), range 1 is [2731, 5462) and range 16 is [43696,
// 46426). totalParts must not be 0.
std::pair<int64_t, int64_t> Config::GetPartitionRange(int64_t partNum, int64_t totalParts) const {
  int64_t perPart = InitialBuckets / totalParts;
  int64_t leftOver = InitialBuckets % totalParts;
  int64_t start = partNum * perPart;
  int64_t end = 0;
  if (leftOver > 0) {
    if (partNum == 0) {
      end = 1;
    } else if (partNum < leftOver) {
      start += partNum;
      end = 1;
    } else {
      start += leftOver;
    }
  }
  end += start + perPart;
  if (partNum == totalParts - 1) end = InitialBuckets;
  return {start, end};
}

utils::Result<std::unique_ptr<Collection>> Config::OpenCollection(const std::string& path) const {
  return data::OpenCollection(*this, path);
}
utils::Result<std::unique_ptr<HashTable>> Config::OpenHashTable(const std::string& path) const {
  return data::OpenHashTable(*this, path);
}
utils::Result<std::unique_ptr<Partition>> Config::OpenPartition(const std::string& colPath,
                                                                const std::string& lookupPath) const {
  return data::OpenPartition(*this, colPath, lookupPath);
}

}  // namespace docstore::data
