// The hash table file: 64-bit keys to 64-bit values in chained buckets.
// Bucket b starts at b * BucketSize: a 10-byte link to the next bucket of
// its chain (0 ends it), then PerBucket entries of validity (1 in use), key
// and value (10-byte signed varints). Buckets below InitialBuckets are home
// buckets; overflow buckets are appended at the end of the file, and a link
// always names a higher bucket, so a bad link (logged once) ends its chain.
// A never-used entry is 21 zero bytes; a removed one has validity 0 and
// keeps its key and value. One key may occur in several entries.
//
// Not safe to share between threads: Lock is for the database layer, which
// takes it around index tables; id tables are covered by DataLock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "docstore/data/config.h"
#include "docstore/data/data_file.h"
#include "utils/error.h"

namespace docstore::data {

class HashTable {
 public:
  Config cfg;
  std::unique_ptr<DataFile> file;
  int64_t numBuckets = 0;
  std::shared_mutex Lock;

  // Fails only when the file cannot grow by the bucket it needs.
  utils::Status Put(int64_t key, int64_t val);
  // Values of key in chain order, at most limit of them (0: no limit).
  std::vector<int64_t> Get(int64_t key, int64_t limit) const;
  // Marks the first entry in use holding key and val removed.
  void Remove(int64_t key, int64_t val);
  utils::Status Clear();
  // Keys and values of every entry in use in range partNum of partSize.
  std::pair<std::vector<int64_t>, std::vector<int64_t>> GetPartition(int64_t partNum, int64_t partSize) const;
  std::vector<int64_t> GetPartitionIds(int64_t partNum, int64_t partSize) const;

  utils::Status Close() { return file->Close(); }
  utils::Status EnsureSize(int64_t more) { return file->EnsureSize(more); }
  void CalculateConfigConstants() { cfg.CalculateConfigConstants(); }
  int64_t HashKey(int64_t key) const { return cfg.HashKey(key); }
  std::pair<int64_t, int64_t> GetPartitionRange(int64_t partNum, int64_t totalParts) const {
    return cfg.GetPartitionRange(partNum, totalParts);
  }

  // The next bucket of bucket's chain, 0 at its end.
  int64_t nextBucket(int64_t bucket) const;
  int64_t lastBucket(int64_t bucket) const;
  utils::Status growBucket(int64_t bucket);
  utils::Status calculateNumBuckets();

 private:
  template <typename Fn>
  void ForEntries(int64_t head, Fn&& fn) const;
  void collectEntries(int64_t head, std::vector<int64_t>* keys, std::vector<int64_t>* vals) const;
};

utils::Result<std::unique_ptr<HashTable>> OpenHashTable(Config cfg, const std::string& path);

}  // namespace docstore::data
