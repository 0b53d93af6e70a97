/*
 * Maps plain and hash records onto one LevelDB store through an overlay of pending writes. Record
 * calls work on snap_, under the caller's key or an encoded hash key, and a write stays pending
 * there until StoreSnap or CommitPrekSnap sends it to the store through the shared kvBatch_. The
 * iterators read db_ directly, so they see a write only once it is committed. Open sets db_ before
 * it builds the overlay and the batch on that pointer, and Close releases those two before the
 * store.
 */
#include "zelb_l2/l2_chain/db/leveldb/leveldb.h"

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>

#include <chrono>

#include "keystore/v2/config/check_hash.h"
#include "rive2duraz/engine/log.h"

namespace zelb_l2::l2_chain::db::leveldb {

Status checkKeySize(std::string_view key) {
  // The limit itself passes: 1024 bytes are accepted, while 0 and 1025 are refused.
  if (key.empty() || key.size() > MaxKeySize) return utils::Fail(errKeySize);
  return {};
}

Status checkValueSize(std::size_t size) {
  if (size > MaxValueSize) return utils::Fail(errValueSize);
  return {};
}

// The key is checked first, so a call with both parts invalid reports errKeySize. The limits hold
// for key and field apart, not for the encoded result: with the default one-byte index a stored
// hash key can reach 1 + 4 + 1024 + 1024 = 2053 bytes.
Status checkHashKFSize(std::string_view key, std::string_view field) {
  if (auto st = checkKeySize(key); !st) return st;
  if (field.empty() || field.size() > MaxHashFieldSize) return utils::Fail(errHashFieldSize);
  return {};
}

PrefixRange bytesPrefixRange(std::string_view prefix, std::string_view start) {
  PrefixRange r;
  r.Start.reserve(prefix.size() + start.size());
  r.Start.append(prefix);
  r.Start.append(start);
  // Walks back over trailing FF bytes, which cannot be raised, to the last byte that can. For the
  // prefix 61 FF the loop skips FF, raises 61 and gives the limit 62, which sorts after every key
  // that begins with 61 FF. The limit depends on the prefix alone; start only moves the lower
  // bound.
  for (std::size_t i = prefix.size(); i-- > 0;) {
    if (static_cast<uint8_t>(prefix[i]) != 0xff) {
      std::string l(prefix.substr(0, i + 1));
      l[i] = static_cast<char>(static_cast<uint8_t>(l[i]) + 1);
      r.Limit = std::move(l);
      break;
    }
  }
  return r;
}

Result<std::unique_ptr<LevelDB>> LevelDB::Open(const std::string& path, OpenOptions options) {
  std::unique_ptr<LevelDB> w(new LevelDB());
  w->path_ = path;
  w->indexVarBuf_ = std::move(options.indexVarBuf);
  ::leveldb::Options o;
  o.create_if_missing = true;
  if (options.env) o.env = options.env;
  // Runs after the defaults above, so it can override them, but before the filter is set: with
  // bloom on, a filter policy chosen here is replaced.
  if (options.tune) options.tune(o);
  if (options.bloom) {
    // LevelDB keeps only the raw policy pointer and does not free it, so the wrapper owns the
    // filter and must keep it for as long as the store is open.
    w->filter_.reset(::leveldb::NewBloomFilterPolicy(defaultFilterBits));
    o.filter_policy = w->filter_.get();
  }
  ::leveldb::DB* db = nullptr;
  // On failure w is destroyed on return; its Close then meets only empty pointers.
  if (auto s = ::leveldb::DB::Open(o, path, &db); !s.ok()) return utils::Fail(chain::FromStatus(s));
  w->db_owner_.reset(db);
  w->db_ = db;
  // Both calls pass db_ on, so they must come after it is set.
  w->kvBatch_ = w->NewBatch();
  w->snap_ = w->SetSnap();
  return w;
}

LevelDB::~LevelDB() { (void)Close(); }

// The overlay and the batch were built on the raw db_ pointer and therefore go before the store.
// filter_ is left to the destructor, which frees it after the store has closed. A second call
// finds everything empty already, which is how an explicit Close and the destructor can both run.
// Record calls must not follow, since they go through snap_, now null.
Status LevelDB::Close() {
  snap_.reset();
  kvBatch_.reset();
  db_owner_.reset();
  db_ = nullptr;
  return {};
}

// Key codec.

std::string LevelDB::hEncodeHashKey(std::string_view key, std::string_view field) const {
  std::string out;
  // The 4 counts the type byte, two length bytes and the separator. With the default index, key
  // "ab" and field "f" give 00 02 00 02 61 62 3a 66.
  out.reserve(indexVarBuf_.size() + 4 + key.size() + field.size());
  out.append(indexVarBuf_);
  out.push_back(static_cast<char>(HashType));
  // The length in front of the key keeps records apart when a key or field contains ':' itself.
  // Key "a" with field "b:c" is stored with length 1, key "a:b" with field "c" with length 3. Two
  // bytes are enough for any key that passed checkKeySize.
  out.push_back(static_cast<char>((key.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(key.size() & 0xff));
  out.append(key);
  out.push_back(hashStartSep);
  out.append(field);
  return out;
}

std::string LevelDB::hEncodeStopKey(std::string_view key) const {
  std::string out = hEncodeHashKey(key, {});
  // With an empty field the last byte is the separator. ';' directly follows ':' in byte order, so
  // the stop key sorts after every field of this key, whatever the field holds.
  out.back() = hashStopSep;
  return out;
}

// On success the result is the offset of the first byte after the index, where decoding goes on.
Result<std::size_t> LevelDB::checkKeyIndex(std::string_view stored) const {
  if (stored.size() < indexVarBuf_.size()) return utils::Fail(kErrKeyTooSmall);
  if (stored.substr(0, indexVarBuf_.size()) != indexVarBuf_) return utils::Fail(kErrInvalidDBIndex);
  return indexVarBuf_.size();
}

Result<uint8_t> LevelDB::GetKeyType(std::string_view stored) {
  if (stored.size() < 2) return utils::Fail(kErrKeyTooSmall);
  // The second byte is the type only behind a one-byte index such as the default. A plain record
  // carries no type, so for one this is just the second byte of the caller's key.
  return static_cast<uint8_t>(stored[1]);
}

// Reverses hEncodeHashKey, checking before each read that enough bytes are left. A start key
// decodes to an empty field; a stop key fails at the separator.
Result<HashKey> LevelDB::hDecodeHashKey(std::string_view stored) const {
  auto pos = checkKeyIndex(stored);
  if (!pos) return utils::Fail(pos.error());
  std::size_t p = *pos;
  if (stored.size() <= p || static_cast<uint8_t>(stored[p]) != HashType) return utils::Fail(errHashKey);
  ++p;
  if (stored.size() - p < 2) return utils::Fail(errHashKey);
  std::size_t k = static_cast<std::size_t>(static_cast<uint8_t>(stored[p])) << 8 | static_cast<uint8_t>(stored[p + 1]);
  p += 2;
  // The extra 1 is the separator, which must be there even when the field is empty. It also keeps
  // the read of stored[p] below in bounds.
  if (stored.size() - p < k + 1) return utils::Fail(errHashKey);
  std::string key(stored.substr(p, k));
  p += k;
  if (stored[p] != hashStartSep) return utils::Fail(errHashKey);
  return HashKey{std::move(key), std::string(stored.substr(p + 1))};
}

// Plain records.

Result<Value> LevelDB::Get(std::string_view key) {
  if (auto st = checkKeySize(key); !st) return utils::Fail(st.error());
  return snap_->Get(key);
}

Result<Value> LevelDB::Find(std::string_view key) {
  auto r = Get(key);
  // Only a missing key becomes no value. Other errors, such as a bad key size or a failed read,
  // still reach the caller, which must not mistake them for an absent record.
  if (!r && r.error() == ErrNotFound) return std::nullopt;
  return r;
}

Status LevelDB::Put(std::string_view key, std::string_view value) {
  if (auto st = checkKeySize(key); !st) return st;
  if (auto st = checkValueSize(value); !st) return st;
  return snap_->PutJoined({}, key, value);
}

Result<bool> LevelDB::Has(std::string_view key) {
  if (auto st = checkKeySize(key); !st) return utils::Fail(st.error());
  return snap_->Has(key);
}

Result<std::vector<Value>> LevelDB::MGet(const std::vector<std::string>& keys) {
  // All keys are checked before the overlay is asked, so one bad key fails the whole call.
  for (const auto& k : keys) {
    if (auto st = checkKeySize(k); !st) return utils::Fail(st.error());
  }
  return snap_->MGet(keys);
}

Status LevelDB::MSet(const std::vector<KVPair>& kvs) {
  for (const auto& p : kvs) {
    if (auto st = checkKeySize(p.Key); !st) return st;
    if (auto st = checkValueSize(p.Value); !st) return st;
    (void)snap_->PutJoined({}, p.Key, p.Value);
  }
  return {};
}

Result<int64_t> LevelDB::Del(const std::vector<std::string>& keys) {
  if (!keys.empty()) snap_->Del(keys);
  // The result is 0 whatever was removed; it is not a count of deleted keys.
  return 0;
}

Status LevelDB::Delete(std::string_view key) {
  snap_->Del({std::string(key)});
  return {};
}

// Hash records.

Result<int64_t> LevelDB::HSet(std::string_view key, std::string_view field, std::string_view value) {
  if (auto st = checkHashKFSize(key, field); !st) return utils::Fail(st.error());
  if (auto st = checkValueSize(value); !st) return utils::Fail(st.error());
  (void)snap_->PutJoined({}, hEncodeHashKey(key, field), value);
  return 1;
}

Result<Value> LevelDB::HGet(std::string_view key, std::string_view field) {
  if (auto st = checkHashKFSize(key, field); !st) return utils::Fail(st.error());
  // A field the store lacks gives ErrNotFound, as Get does for a plain key; Find has no hash
  // counterpart here.
  return snap_->Get(hEncodeHashKey(key, field));
}

Result<std::vector<Value>> LevelDB::HMget(std::string_view key, const std::vector<std::string>& fields) {
  std::vector<std::string> stored;
  stored.reserve(fields.size());
  for (const auto& f : fields) {
    if (auto st = checkHashKFSize(key, f); !st) return utils::Fail(st.error());
    stored.push_back(hEncodeHashKey(key, f));
  }
  // No fields means an empty result, without going to the overlay.
  if (stored.empty()) return std::vector<Value>{};
  return snap_->MGet(stored);
}

Status LevelDB::HMset(std::string_view key, const std::vector<FVPair>& args) {
  // Each pair is checked just before its own write, so when the third is invalid the first two are
  // already pending.
  for (const auto& p : args) {
    if (auto st = checkHashKFSize(key, p.Field); !st) return st;
    if (auto st = checkValueSize(p.Value); !st) return st;
    (void)snap_->PutJoined({}, hEncodeHashKey(key, p.Field), p.Value);
  }
  return {};
}

Status LevelDB::HKMset(const std::vector<KFVPair>& kfvs) {
  for (const auto& r : kfvs) {
    for (const auto& p : r.Values) (void)snap_->PutJoined({}, hEncodeHashKey(r.Key, p.Field), p.Value);
  }
  return {};
}

Result<std::vector<std::vector<Value>>> LevelDB::HKMget(const std::vector<KFPair>& kfs) {
  std::vector<std::vector<Value>> out;
  out.reserve(kfs.size());
  for (const auto& r : kfs) {
    std::vector<std::string> stored;
    stored.reserve(r.Fields.size());
    for (const auto& f : r.Fields) stored.push_back(hEncodeHashKey(r.Key, f));
    auto values = snap_->MGet(stored);
    // Every input pair appends exactly one row, so out[i] belongs to kfs[i].
    out.push_back(values ? std::move(*values) : std::vector<Value>{});
  }
  return out;
}

Result<std::vector<FVPair>> LevelDB::HGetAll(std::string_view key) {
  if (auto st = checkKeySize(key); !st) return utils::Fail(st.error());
  const std::string start = HEncodeHashKey(key), stop = hEncodeStopKey(key);
  std::vector<FVPair> out;
  std::optional<Error> bad;
  // In ascending bytewise order of the stored keys. Every key from the start
  // key up to, not including, the stop key begins with the start key, so
  // its field is the rest; only the stop key itself (pending, as a plain
  // record) is in the range and decodes to no field.
  auto scanned = snap_->ForEachInRange(start, stop, [&](std::string_view stored, std::string_view value) {
    // The callback cannot end the scan, so after the first error it skips the remaining records
    // and keeps that error for the caller.
    if (bad) return;
    if (stored.size() < start.size() || stored.substr(0, start.size()) != start) {
      auto hk = HDecodeHashKey(stored);
      // A key that decodes but does not begin with the start key belongs to some other record and
      // is reported as errHashKey.
      bad = hk ? errHashKey : hk.error();
      return;
    }
    out.push_back({std::string(stored.substr(start.size())), std::string(value)});
  });
  if (!scanned) return utils::Fail(scanned.error());
  if (bad) return utils::Fail(*bad);
  return out;
}

Result<int64_t> LevelDB::HDel(std::string_view key, const std::vector<std::string>& fields) {
  std::vector<std::string> stored;
  stored.reserve(fields.size());
  // Every field is checked and encoded before anything is removed, so an invalid one leaves the
  // whole record as it was.
  for (const auto& f : fields) {
    if (auto st = checkHashKFSize(key, f); !st) return utils::Fail(st.error());
    stored.push_back(hEncodeHashKey(key, f));
  }
  if (!stored.empty()) snap_->Del(stored);
  return 0;
}

Result<int64_t> LevelDB::HClear(std::string_view key) {
  if (auto st = checkKeySize(key); !st) return utils::Fail(st.error());
  // Removes by key range, so the caller need not know which fields exist.
  snap_->DelInRange(HEncodeHashKey(key), hEncodeStopKey(key));
  return 0;
}

// Iterators.

Iterator LevelDB::NewIterator2() {
  // Iterators hold on to the open store: LevelDB requires them to be destroyed before the DB, and
  // so before Close.
  return Iterator(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())));
}

Iterator LevelDB::NewIteratorWithOption(std::string_view start, std::optional<std::string> limit,
                                        const ::leveldb::ReadOptions& options) {
  return Iterator(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(options)), std::string(start),
                  std::move(limit));
}

Iterator LevelDB::NewIterator(std::string_view prefix, std::string_view start) {
  // The start is appended to the prefix: prefix "ab" with start "c" begins at "abc" and is bounded
  // by "ac", so keys under "ab" before "abc" are passed over.
  auto r = bytesPrefixRange(prefix, start);
  return Iterator(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())),
                  std::move(r.Start), std::move(r.Limit));
}

leveldb::RangeLimitIterator LevelDB::RangeLimitIterator(std::optional<std::string> min,
                                                         std::optional<std::string> max, uint8_t rangeType,
                                                         int64_t offset, int64_t count) {
  return NewRangeLimitIterator(std::move(min), std::move(max), rangeType, offset, count, IteratorForward);
}

leveldb::RangeLimitIterator LevelDB::NewRangeLimitIterator(std::optional<std::string> min,
                                                            std::optional<std::string> max, uint8_t rangeType,
                                                            int64_t offset, int64_t count, int direction) {
  return leveldb::RangeLimitIterator(NewIterator2(), Range{std::move(min), std::move(max), rangeType},
                                     Limit{offset, count}, direction);
}

std::unique_ptr<Batch> LevelDB::NewBatch() { return std::make_unique<Batch>(db_); }

// Overlay and commits.

std::unique_ptr<LeveldbSnap> LevelDB::SetSnap() { return std::make_unique<LeveldbSnap>(db_); }

void LevelDB::ResetSnap() { snap_->Reset(); }

uint64_t LevelDB::GetSeq() const { return snap_->seq(); }

Status LevelDB::StoreSnap(const std::vector<KVPair>& pairs) {
  std::vector<chain::KVPair> extra;
  extra.reserve(pairs.size());
  // Copied field by field because the overlay takes the chain store's own pair type.
  for (const auto& p : pairs) extra.push_back({p.Key, p.Value});
  return snap_->WriteAll(*kvBatch_, extra, {}, chain::Emptying::AfterSuccess);
}

Status LevelDB::CommitPrekSnap(const std::vector<std::string>& prekeys) {
  std::vector<std::string> heads;
  heads.reserve(prekeys.size());
  for (const auto& p : prekeys) {
    // The explicit length is needed: the literal begins with a zero byte, and without it the
    // string would come out empty. A prefix "p" gives the head 00 01 70.
    std::string h("\x00\x01", 2);
    h.append(p);
    heads.push_back(std::move(h));
  }
  std::chrono::steady_clock::time_point start;
  // A failed write returns here, so the duration below is logged only for a commit that succeeded.
  if (auto st = snap_->WriteHeads(*kvBatch_, heads, &start); !st) return st;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  rive2duraz::engine::Log().Info(">>>>>> Snapshot[增量] 区块交易增量数据提交耗时(ms):{}",
                                 keystore::v2::config::DurationText(ns));
  return {};
}

// The ancient-data interface.

Result<bool> LevelDB::HasAncient(std::string_view, uint64_t) { return utils::Fail(errImplementMe); }
Result<std::string> LevelDB::Ancient(std::string_view, uint64_t) { return utils::Fail(errImplementMe); }
Result<std::vector<std::string>> LevelDB::AncientRange(std::string_view, uint64_t, uint64_t, uint64_t) {
  return utils::Fail(errImplementMe);
}
Result<uint64_t> LevelDB::Ancients() { return utils::Fail(errImplementMe); }
Result<uint64_t> LevelDB::Tail() { return utils::Fail(errImplementMe); }
Result<uint64_t> LevelDB::AncientSize(std::string_view) { return utils::Fail(errImplementMe); }
Status LevelDB::ReadAncients(const std::function<Status()>&) { return utils::Fail(errImplementMe); }
Result<int64_t> LevelDB::ModifyAncients(const std::function<Status()>&) { return utils::Fail(errImplementMe); }
Status LevelDB::TruncateHead(uint64_t) { return utils::Fail(errImplementMe); }
Status LevelDB::TruncateTail(uint64_t) { return utils::Fail(errImplementMe); }
Status LevelDB::Sync() { return utils::Fail(errImplementMe); }
Status LevelDB::MigrateTable(std::string_view, const std::function<Result<std::string>(std::string_view)>&) {
  return utils::Fail(errImplementMe);
}
// This signature has no room for an error, so callers get a null pointer and must test for it.
std::unique_ptr<Batch> LevelDB::NewBatchWithSize(int) { return nullptr; }
Result<std::string> LevelDB::Stat(std::string_view) { return utils::Fail(errImplementMe); }
Result<std::string> LevelDB::AncientDatadir() { return utils::Fail(errImplementMe); }
Status LevelDB::Compact(std::string_view, std::string_view) { return utils::Fail(errImplementMe); }
Result<std::unique_ptr<LeveldbSnap>> LevelDB::NewSnapshot() { return utils::Fail(errImplementMe); }

}  // namespace zelb_l2::l2_chain::db::leveldb
