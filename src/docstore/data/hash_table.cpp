/*
 * Stores key and value pairs in a file of chained buckets. HashKey picks a home bucket, and from
 * there Put, the lookups and the removals follow the links through nextBucket, which also checks
 * each link. When a chain is full, growBucket appends a bucket and links it to the chain's end.
 * The number of buckets is not stored; calculateNumBuckets works it out from the links after
 * opening and after clearing.
 */
#include "docstore/data/hash_table.h"

#include <atomic>

#include "docstore/dslog/dslog.h"

namespace docstore::data {
namespace {

struct Entry {
  bool inUse;
  int64_t key;
  int64_t val;
};

// The fields lie at offsets 0, 1 and 11, which makes 21 bytes. A varint that cannot be read counts
// as 0.
inline Entry ReadEntry(const uint8_t* p) {
  return {p[0] == 1, GetVarint(p + 1, kVarintField).value, GetVarint(p + 1 + kVarintField, kVarintField).value};
}

}  // namespace

utils::Result<std::unique_ptr<HashTable>> OpenHashTable(Config cfg, const std::string& path) {
  cfg.CalculateConfigConstants();
  // Checked before the file is opened, so bad settings do not create one.
  if (auto st = cfg.Check(); !st) return utils::Fail(st.error());
  auto f = OpenDataFile(path, cfg.HTFileGrowth);
  if (!f) return utils::Fail(f.error());
  auto ht = std::make_unique<HashTable>();
  ht->cfg = std::move(cfg);
  ht->file = std::move(*f);
  if (auto st = ht->calculateNumBuckets(); !st) return utils::Fail(st.error());
  return ht;
}

// Starts from the number of whole buckets that fit in the file, because nextBucket needs a limit
// to judge links by, then keeps the highest bucket that a chain reaches. With 2 home buckets of 31
// bytes in a file of 100, the limit is 3; if bucket 0 links to 2, numBuckets stays 3 and Used
// becomes 93.
utils::Status HashTable::calculateNumBuckets() {
  numBuckets = file->Size / cfg.BucketSize;
  int64_t largest = cfg.InitialBuckets - 1;
  for (int64_t i = 0; i < cfg.InitialBuckets; ++i) {
    int64_t last = lastBucket(i);
    if (last > largest && last < numBuckets) largest = last;
  }
  numBuckets = largest + 1;
  int64_t usedSize = numBuckets * cfg.BucketSize;
  if (usedSize > file->Size) {
    file->Used = file->Size;
    if (auto st = file->EnsureSize(usedSize - file->Used); !st) return st;
  }
  // Replaces the end found by FindUsed, which may fall inside a bucket whose last bytes are zero.
  file->Used = usedSize;
  dslog::Infof("{}: calculated used size is {}", file->Path, usedSize);
  return {};
}

int64_t HashTable::nextBucket(int64_t bucket) const {
  if (bucket >= numBuckets || !file->HasView()) return 0;
  VarintRead link = GetVarint(file->buf() + bucket * cfg.BucketSize, kVarintField);
  if (link.ok && link.value == 0) return 0;
  // Links that only lead upwards cannot form a loop, so every walk along a chain ends.
  if (!link.ok || link.value <= bucket || link.value >= numBuckets || link.value < cfg.InitialBuckets) {
    dslog::CritNoRepeat("Bad hash table - repair ASAP {}", file->Path);
    return 0;
  }
  return link.value;
}

int64_t HashTable::lastBucket(int64_t bucket) const {
  for (int64_t next; (next = nextBucket(bucket)) != 0;) bucket = next;
  return bucket;
}

utils::Status HashTable::growBucket(int64_t bucket) {
  // Must come before any address is taken, as growth can move the view. The bytes gained are zero,
  // so the new bucket already has an end link and unused entries.
  if (auto st = file->EnsureSize(cfg.BucketSize); !st) return st;
  int64_t last = lastBucket(bucket);
  PutVarint(file->buf() + last * cfg.BucketSize, numBuckets);
  file->Used += cfg.BucketSize;
  numBuckets++;
  return {};
}

// Takes the first entry not in use, so places of removed entries are filled again. It does not
// look for an equal pair; putting the same pair twice stores it twice.
utils::Status HashTable::Put(int64_t key, int64_t val) {
  if (!file->HasView()) return utils::Fail(kErrNoView);
  int64_t home = HashKey(key);
  for (;;) {
    for (int64_t bucket = home;;) {
      uint8_t* b = file->buf() + bucket * cfg.BucketSize + BucketHeader;
      for (int64_t e = 0; e < cfg.PerBucket; ++e, b += EntrySize) {
        if (b[0] == 1) continue;
        PutVarint(b + 1, key);
        PutVarint(b + 1 + kVarintField, val);
        // In use only once key and value are there.
        WriteOrder();
        b[0] = 1;
        return {};
      }
      bucket = nextBucket(bucket);
      if (bucket == 0) break;
    }
    // The chain now ends in an empty bucket, so the next walk from home finds a place.
    if (auto st = growBucket(home); !st) return st;
  }
}

// Walks the chain from head in order and hands fn the address and the decoded form of each entry,
// until fn returns false or the chain ends.
template <typename Fn>
void HashTable::ForEntries(int64_t head, Fn&& fn) const {
  if (!file->HasView()) return;
  for (int64_t bucket = head;;) {
    const uint8_t* b = file->buf() + bucket * cfg.BucketSize + BucketHeader;
    for (int64_t e = 0; e < cfg.PerBucket; ++e, b += EntrySize) {
      if (!fn(b, ReadEntry(b))) return;
    }
    bucket = nextBucket(bucket);
    if (bucket == 0) return;
  }
}

std::vector<int64_t> HashTable::Get(int64_t key, int64_t limit) const {
  std::vector<int64_t> vals;
  ForEntries(HashKey(key), [&](const uint8_t*, const Entry& en) {
    if (en.inUse) {
      if (en.key == key) {
        vals.push_back(en.val);
        if (limit > 0 && static_cast<int64_t>(vals.size()) >= limit) return false;
      }
      return true;
    }
    // Put fills the first free entry, so nothing lies behind a never-used one. A removed entry
    // that still shows a non-zero key or value is stepped over.
    return en.key != 0 || en.val != 0;  // a never-used entry ends the chain's content
  });
  return vals;
}

void HashTable::Remove(int64_t key, int64_t val) {
  ForEntries(HashKey(key), [&](const uint8_t* p, const Entry& en) {
    if (en.inUse) {
      if (en.key == key && en.val == val) {
        // Only the validity byte changes; the key and value left behind keep later walks from
        // stopping here.
        const_cast<uint8_t*>(p)[0] = 0;
        return false;
      }
      return true;
    }
    return en.key != 0 || en.val != 0;
  });
}

void HashTable::collectEntries(int64_t head, std::vector<int64_t>* keys, std::vector<int64_t>* vals) const {
  ForEntries(head, [&](const uint8_t*, const Entry& en) {
    if (en.inUse) {
      keys->push_back(en.key);
      if (vals) vals->push_back(en.val);
      return true;
    }
    return en.key != 0 || en.val != 0;
  });
}

// partSize is the number of ranges, not a length. A chain belongs to one home bucket, so ranges 0
// to partSize - 1 together return each entry in use once, and keys and values match by index.
std::pair<std::vector<int64_t>, std::vector<int64_t>> HashTable::GetPartition(int64_t partNum,
                                                                               int64_t partSize) const {
  auto [start, end] = GetPartitionRange(partNum, partSize);
  std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
  // An estimate of one full bucket per chain, 2731 * 16 = 43696 for range 0 of 24 with the
  // defaults; longer chains make the vector grow.
  out.first.reserve(static_cast<size_t>((end - start) * cfg.PerBucket));
  out.second.reserve(static_cast<size_t>((end - start) * cfg.PerBucket));
  for (int64_t head = start; head < end; ++head) collectEntries(head, &out.first, &out.second);
  return out;
}

std::vector<int64_t> HashTable::GetPartitionIds(int64_t partNum, int64_t partSize) const {
  auto [start, end] = GetPartitionRange(partNum, partSize);
  std::vector<int64_t> keys;
  keys.reserve(static_cast<size_t>((end - start) * cfg.PerBucket));
  for (int64_t head = start; head < end; ++head) collectEntries(head, &keys, nullptr);
  return keys;
}

utils::Status HashTable::Clear() {
  if (auto st = file->Clear(); !st) return st;
  // The cleared file is one growth step long, which may be too short for the home buckets; this
  // grows it if so and resets numBuckets to InitialBuckets.
  return calculateNumBuckets();
}

}  // namespace docstore::data
