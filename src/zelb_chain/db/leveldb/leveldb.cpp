/*
 * Turns plain and hash records into index-prefixed byte keys and passes their reads and writes to
 * the pending-write overlay that sits in front of one LevelDB store. Most record calls check
 * sizes, build the stored key and then call the overlay, so nothing reaches the store until a
 * write-out gathers entries into the shared kvBatch_ and commits it. Iterators and the two range
 * deletions work on the store directly and do not see pending entries. Batch commits and delWhere
 * raise the overlay's counters around their store writes. Open has to create the overlay before
 * the batches, since each batch keeps pointers to those counters.
 */
#include "zelb_chain/db/leveldb/leveldb.h"

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "utils/leveldb_store.h"
#include "zelb_chain/db/leveldb/snap.h"

namespace zelb_chain::db::leveldb {

// Only the not-found case keeps its identity, because Get and Exists compare against ErrNotFound
// to tell a missing key from a real failure. Any other status survives as its text alone.
Error FromStatus(const ::leveldb::Status& s) {
  if (s.IsNotFound()) return ErrNotFound;
  return Error(s.ToString());
}

namespace {

// Accepts 1 to 1024 bytes. The size is that of the caller's key, before the index and type bytes
// are added.
Status CheckKey(std::string_view key) {
  if (key.empty() || key.size() > MaxKeySize) return utils::Fail(errKeySize);
  return {};
}
// The stored key head ‖ key, checked as CheckKey checks one key.
Status CheckJoinedKey(std::string_view head, std::string_view key) {
  if (head.size() + key.size() == 0 || head.size() + key.size() > MaxKeySize) return utils::Fail(errKeySize);
  return {};
}
Status CheckField(std::string_view field) {
  if (field.empty() || field.size() > MaxHashFieldSize) return utils::Fail(errHashFieldSize);
  return {};
}
// An empty value passes; it is a stored value, distinct from no value at all.
Status CheckValue(std::string_view value) {
  if (value.size() > MaxValueSize) return utils::Fail(errValueSize);
  return {};
}

// Decodes seven bits per byte, lowest group first, until a byte without its top bit. The bytes AC
// 02 give 44 + (2 << 7) = 300. Fails when the input ends early or a fifth byte still has the top
// bit set; the bytes read by then are already gone from the input.
bool GetVarint32(std::string_view& in, uint32_t& v) {
  v = 0;
  for (int shift = 0; shift <= 28 && !in.empty(); shift += 7) {
    uint8_t byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}
// The length is compared with what is left before the slice is taken, so a record cut short is
// reported rather than shortened. The result points into the input and lives only as long as those
// bytes do.
bool GetLengthPrefixed(std::string_view& in, std::string_view& out) {
  uint32_t len = 0;
  if (!GetVarint32(in, len) || in.size() < len) return false;
  out = in.substr(0, len);
  in.remove_prefix(len);
  return true;
}

void PutVarint32(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits: for 300 (0x12C) this pushes AC, and the shift leaves 2
    // for the last byte, which is what GetVarint32 reads back.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void PutLengthPrefixed(std::string& out, const ::leveldb::Slice& s) {
  PutVarint32(out, static_cast<uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

// Appends a batch's records in its serialized form after a 12-byte header
// whose count it fills in at the end.
class BatchForm final : public ::leveldb::WriteBatch::Handler {
 public:
  // The first eight header bytes stay zero as the sequence; Take fills only the last four.
  BatchForm() : out_(12, '\0') {}
  void Put(const ::leveldb::Slice& key, const ::leveldb::Slice& value) override {
    out_.push_back('\x01');
    PutLengthPrefixed(out_, key);
    PutLengthPrefixed(out_, value);
    ++count_;
  }
  void Delete(const ::leveldb::Slice& key) override {
    out_.push_back('\x00');
    PutLengthPrefixed(out_, key);
    ++count_;
  }
  // Writes the count little-endian into bytes 8 to 11, so 258 records give 02 01 00 00, the order
  // Batch::Load reads. The buffer is moved out, so this is to be called once, after the walk over
  // the batch.
  std::string Take() {
    for (int i = 0; i < 4; ++i) out_[8 + i] = static_cast<char>((count_ >> (8 * i)) & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
  uint32_t count_ = 0;
};

}  // namespace

std::string PreparedWrite::Records() const {
  BatchForm form;
  // A walk fails only on a malformed batch; this one Put and Delete made.
  [[maybe_unused]] const auto walked = batch_.Iterate(&form);
  assert(walked.ok());
  return form.Take();
}

// Sizes the parts first, then copies them into the 128-byte buffer, or into the heap string when
// they are longer. The view points into the object itself, so it must not outlive it; this is also
// why copying is deleted.
JoinedKey::JoinedKey(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  char* out = buf_;
  if (n > sizeof(buf_)) {
    heap_.resize(n);
    out = heap_.data();
  }
  std::size_t at = 0;
  for (auto p : parts) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!p.empty()) std::memcpy(out + at, p.data(), p.size());
    at += p.size();
  }
  view_ = {out, n};
}

std::string EncodeKVKey(std::string_view key) {
  std::string out;
  out.reserve(2 + key.size());
  out.append(kKVHead);
  out.append(key);
  return out;
}

// The key's length goes in front of it as two big-endian bytes, so a key containing ':' still
// splits correctly. Key "ab" with field "f" becomes 00 02 00 02 'a' 'b' ':' 'f'. Two bytes hold
// any key CheckKey accepts, but the size is not checked here.
std::string EncodeHashKey(std::string_view key, std::string_view field) {
  std::string out;
  out.reserve(5 + key.size() + field.size());
  out.append(indexVarBuf);
  out.push_back(static_cast<char>(HashType));
  out.push_back(static_cast<char>((key.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(key.size() & 0xff));
  out.append(key);
  out.push_back(hashStartSep);
  out.append(field);
  return out;
}

std::string HashStartKey(std::string_view key) { return EncodeHashKey(key, {}); }

// ';' is the byte right after ':', so the half-open range from HashStartKey to this key holds
// exactly the fields of one key, whatever bytes the fields contain.
std::string HashStopKey(std::string_view key) {
  std::string out = EncodeHashKey(key, {});
  out.back() = hashStopSep;
  return out;
}

// Returns the position just past the index prefix, where the type byte is expected. A key that
// holds only the prefix passes, so callers must check the length before reading the type.
Result<std::size_t> checkKeyIndex(std::string_view stored) {
  if (stored.size() < indexVarBuf.size()) return utils::Fail(kErrKeyTooSmall);
  if (stored.substr(0, indexVarBuf.size()) != indexVarBuf) return utils::Fail(kErrInvalidDBIndex);
  return indexVarBuf.size();
}

Result<std::string> DecodeKVKey(std::string_view stored) {
  auto pos = checkKeyIndex(stored);
  if (!pos) return utils::Fail(pos.error());
  if (stored.size() <= *pos || static_cast<uint8_t>(stored[*pos]) != KVType) return utils::Fail(kErrKVKey);
  return std::string(stored.substr(*pos + 1));
}

// Reads the second byte without comparing the index byte, so the answer means something only for a
// key known to carry the index prefix.
Result<uint8_t> GetKeyType(std::string_view stored) {
  if (stored.size() < 2) return utils::Fail(kErrKeyTooSmall);
  return static_cast<uint8_t>(stored[1]);
}

// Reverses EncodeHashKey. For 00 02 00 02 'a' 'b' ':' 'f' the length read is 2, the key starts at
// offset 4, the separator is checked at offset 6 and the field is the rest. An empty field
// decodes; a stop key fails on its ';'.
Result<HashKey> HDecodeHashKey(std::string_view stored) {
  auto pos = checkKeyIndex(stored);
  if (!pos) return utils::Fail(pos.error());
  std::size_t p = *pos;
  if (stored.size() < p + 3 || static_cast<uint8_t>(stored[p]) != HashType) return utils::Fail(errHashKey);
  // The bytes are widened as unsigned; a plain char of 0x80 or more could turn negative and spoil
  // the length.
  std::size_t len = static_cast<uint8_t>(stored[p + 1]) << 8 | static_cast<uint8_t>(stored[p + 2]);
  p += 3;
  if (stored.size() < p + len + 1 || stored[p + len] != hashStartSep) return utils::Fail(errHashKey);
  return HashKey{std::string(stored.substr(p, len)), std::string(stored.substr(p + len + 1))};
}

// Iterator.

Iterator::Iterator(std::unique_ptr<::leveldb::Iterator> it, std::optional<std::string> start,
                   std::optional<std::string> limit)
    : it_(std::move(it)), start_(std::move(start)), limit_(std::move(limit)) {}
Iterator::~Iterator() = default;
Iterator::Iterator(Iterator&&) noexcept = default;
Iterator& Iterator::operator=(Iterator&&) noexcept = default;

// Compares as unsigned bytes, the order of LevelDB's default comparator. The store's iterator may
// stand on a real record outside the bounds; that counts as invalid here, though a step back may
// make it valid again.
bool Iterator::Valid() const {
  if (!it_ || !it_->Valid()) return false;
  std::string_view k(it_->key().data(), it_->key().size());
  if (start_ && k < *start_) return false;
  if (limit_ && k >= *limit_) return false;
  return true;
}
bool Iterator::First() {
  if (!it_) return false;
  if (start_) {
    it_->Seek(*start_);
  } else {
    it_->SeekToFirst();
  }
  return Valid();
}
// The limit is excluded, so seeking to it lands on the first key at or past it and one step back
// gives the last key inside. When no key is that high, the store's last key is the candidate.
// Valid then rejects it if it lies below the start.
bool Iterator::Last() {
  if (!it_) return false;
  if (limit_) {
    it_->Seek(*limit_);
    if (it_->Valid()) {
      it_->Prev();
    } else {
      it_->SeekToLast();
    }
  } else {
    it_->SeekToLast();
  }
  return Valid();
}
bool Iterator::Next() {
  // Tests the store's iterator rather than this class's Valid, because LevelDB forbids stepping an
  // invalid iterator but allows stepping from a record outside the bounds.
  if (!it_ || !it_->Valid()) return false;
  it_->Next();
  return Valid();
}
bool Iterator::Prev() {
  if (!it_ || !it_->Valid()) return false;
  it_->Prev();
  return Valid();
}
bool Iterator::Seek(std::string_view key) {
  if (!it_) return false;
  // A key below the start is raised to it, so seeking low behaves like First. A key past the limit
  // is not altered; Valid turns the result down.
  if (start_ && key < *start_) key = *start_;
  it_->Seek(::leveldb::Slice(key.data(), key.size()));
  return Valid();
}
// Needs a positioned iterator. The returned bytes belong to the store's iterator and last only
// until it moves or is released.
std::string_view Iterator::Key() const { return {it_->key().data(), it_->key().size()}; }
std::string_view Iterator::Value() const { return {it_->value().data(), it_->value().size()}; }
// An iterator that hits a store error simply turns invalid, just as at the end of the data, so a
// finished loop has to ask here before trusting that it saw everything. After Release there is no
// status left and this reports success.
Status Iterator::Error() const {
  if (!it_) return {};
  if (auto s = it_->status(); !s.ok()) return utils::Fail(FromStatus(s));
  return {};
}
// LevelDB requires its iterators to be destroyed before the database, so release or destroy this
// one before the store is closed. Afterwards the positioning calls return false, while Key and
// Value must not be called.
void Iterator::Release() { it_.reset(); }
leveldb::Value Iterator::Find(std::string_view key) {
  if (Seek(key) && Key() == key) return std::string(Value());
  return std::nullopt;
}

// RangeLimitIterator.

RangeLimitIterator::RangeLimitIterator(leveldb::Iterator it, Range r, Limit l, int direction)
    : it_(std::move(it)), r_(std::move(r)), l_(l), direction_(direction) {
  // A negative offset leaves the iterator unpositioned, and Valid then returns false for good.
  if (l_.Offset < 0) return;
  if (direction_ == IteratorForward) {
    if (r_.Min) {
      it_.Seek(*r_.Min);
      // Seek stops at the first key at or above the minimum, so an open lower end needs a skip
      // only when the minimum itself is stored.
      if ((r_.Type & RangeLOpen) && it_.Valid() && it_.Key() == *r_.Min) it_.Next();
    } else {
      it_.First();
    }
  } else {
    if (r_.Max) {
      // Seek goes upward, but the walk needs the last key at or below the maximum. With keys a, c,
      // e and maximum d it lands on e and steps back to c; with maximum z it finds nothing and
      // takes the last key, e.
      it_.Seek(*r_.Max);
      if (it_.Valid() && it_.Key() != *r_.Max) {
        it_.Prev();
      } else if (!it_.Valid()) {
        it_.Last();
      }
      if ((r_.Type & RangeROpen) && it_.Valid() && it_.Key() == *r_.Max) it_.Prev();
    } else {
      it_.Last();
    }
  }
  // Skipped entries do not raise step_, so Count applies after the offset: with keys a to f,
  // Offset 2 and Count 3 give c, d, e. Skipping walks each entry, so its cost grows with the
  // offset.
  for (int64_t i = 0; i < l_.Offset; ++i) {
    if (!it_.Valid()) break;
    if (direction_ == IteratorForward) {
      it_.Next();
    } else {
      it_.Prev();
    }
  }
}

// Only the bound the walk is heading for is checked, since the constructor has already placed the
// iterator inside the other one. A Count of zero yields nothing and a negative one sets no limit.
bool RangeLimitIterator::Valid() const {
  if (l_.Offset < 0 || !it_.Valid()) return false;
  if (l_.Count >= 0 && step_ >= l_.Count) return false;
  std::string_view k = it_.Key();
  if (direction_ == IteratorBackward && r_.Min) {
    return (r_.Type & RangeLOpen) ? k > *r_.Min : k >= *r_.Min;
  }
  if (direction_ == IteratorForward && r_.Max) {
    return (r_.Type & RangeROpen) ? k < *r_.Max : k <= *r_.Max;
  }
  return true;
}

void RangeLimitIterator::Next() {
  ++step_;
  if (direction_ == IteratorBackward) {
    it_.Prev();
  } else {
    it_.Next();
  }
}

// Batch.

void Batch::Put(std::string_view key, std::string_view value) {
  batch_.Put(::leveldb::Slice(key.data(), key.size()), ::leveldb::Slice(value.data(), value.size()));
  ++count_;
}
void Batch::Delete(std::string_view key) {
  batch_.Delete(::leveldb::Slice(key.data(), key.size()));
  ++count_;
}
void Batch::Clear() {
  batch_.Clear();
  count_ = 0;
}

// Decodes into a separate batch and swaps it in at the end, so any failure leaves the old records
// and count untouched. The eight sequence bytes are ignored. After a header whose count is 1, the
// bytes 01 01 'k' 01 'v' load as one put of k = v.
Status Batch::Load(std::string_view data) {
  constexpr std::size_t kHeader = 12;
  if (data.size() < kHeader) return utils::Fail(kErrBatchTooSmall);
  uint32_t want = 0;
  for (int i = 0; i < 4; ++i) want |= static_cast<uint32_t>(static_cast<uint8_t>(data[8 + i])) << (8 * i);
  std::string_view in = data.substr(kHeader);
  ::leveldb::WriteBatch decoded;
  uint64_t found = 0;
  while (!in.empty()) {
    uint8_t tag = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    std::string_view key, value;
    if (tag == 1) {
      if (!GetLengthPrefixed(in, key) || !GetLengthPrefixed(in, value)) return utils::Fail(kErrBatchPut);
      decoded.Put(::leveldb::Slice(key.data(), key.size()), ::leveldb::Slice(value.data(), value.size()));
    } else if (tag == 0) {
      if (!GetLengthPrefixed(in, key)) return utils::Fail(kErrBatchDelete);
      decoded.Delete(::leveldb::Slice(key.data(), key.size()));
    } else {
      return utils::Fail(kErrBatchTag);
    }
    ++found;
  }
  // Catches a record list cut off exactly between two records, which the per-record checks cannot
  // notice.
  if (found != want) return utils::Fail(kErrBatchCount);
  batch_ = std::move(decoded);
  count_ = found;
  return {};
}

Status Batch::Commit() { return CommitRecords(batch_); }

Status Batch::CommitRecords(::leveldb::WriteBatch& records) {
  // The counter goes up before the write and again after it, failed or not, so a change in its
  // value marks a store write that has begun or ended. A batch made without counters skips this.
  if (stores_) stores_->fetch_add(1, std::memory_order_acq_rel);
  const auto s = db_->Write(::leveldb::WriteOptions(), &records);
  // Raised also when it failed: part of it may be in.
  if (stores_) stores_->fetch_add(1, std::memory_order_acq_rel);
  if (writes_) writes_->fetch_add(1, std::memory_order_acq_rel);
  if (!s.ok()) return utils::Fail(FromStatus(s));
  return {};
}

void Batch::Lock() { l_.lock(); }
// Clears before unlocking, so the next holder starts with an empty batch even when the commit
// failed.
void Batch::Unlock() {
  Clear();
  l_.unlock();
}

// LevelDB.

Result<std::unique_ptr<LevelDB>> LevelDB::Open(const std::string& path, OpenOptions options) {
  std::unique_ptr<LevelDB> db(new LevelDB());
  db->path_ = path;
  db->filter_.reset(::leveldb::NewBloomFilterPolicy(defaultFilterBits));
  utils::LevelDBOptions o;
  o.env = options.env;
  const ::leveldb::FilterPolicy* filter = db->filter_.get();
  // The caller's tune runs after the filter is set and can therefore override it. The lambda takes
  // the bare filter pointer, whose owner is the LevelDB object.
  o.tune = [filter, tune = std::move(options.tune)](::leveldb::Options& opts) {
    opts.filter_policy = filter;
    if (tune) tune(opts);
  };
  db->store_ = std::make_unique<utils::LevelDB>(path, std::move(o));
  if (auto st = db->store_->InitDB(); !st) return utils::Fail(st.error());
  db->db_ = db->store_->GetDB();
  // The overlay first: the batches raise its count of writes.
  db->snap_ = db->SetSnap();
  db->kvBatch_ = db->NewBatch();
  db->hashBatch_ = db->NewBatch();
  return db;
}

LevelDB::~LevelDB() { Close(); }

// The batches and the overlay were given the store pointer when they were made, and clearing db_
// does not reach them, so nothing may use them after this. The destructor calls Close again after
// an explicit one.
void LevelDB::Close() {
  if (store_) store_->Close();
  db_ = nullptr;
}

Status LevelDB::Set(std::string_view key, std::string_view value) {
  if (auto st = CheckKey(key); !st) return st;
  if (auto st = CheckValue(value); !st) return st;
  return snap_->PutJoined(kKVHead, key, value);
}

// Unlike Set, this builds the whole stored key as a string, in exchange for moving the value into
// the overlay.
Status LevelDB::SetValue(std::string_view key, std::string value) {
  if (auto st = CheckKey(key); !st) return st;
  if (auto st = CheckValue(value); !st) return st;
  return snap_->Put(EncodeKVKey(key), std::move(value));
}

Status LevelDB::Save(std::string_view key, const leveldb::Value& value) {
  if (auto st = CheckKey(key); !st) return st;
  if (value) {
    if (auto st = CheckValue(*value); !st) return st;
  }
  return snap_->Put(EncodeKVKey(key), value);
}

Result<leveldb::Value> LevelDB::Get(std::string_view key) {
  if (auto st = CheckKey(key); !st) return utils::Fail(st.error());
  auto r = snap_->Get(JoinedKey{kKVHead, key});
  // A missing key becomes a successful read of no value. HGet leaves this step out and passes the
  // error on.
  if (!r && r.error() == ErrNotFound) return std::nullopt;
  return r;
}

Result<int> LevelDB::Exists(std::string_view key) {
  if (auto st = CheckKey(key); !st) return utils::Fail(st.error());
  auto r = snap_->Get(JoinedKey{kKVHead, key});
  if (!r) {
    if (r.error() == ErrNotFound) return 0;
    return utils::Fail(r.error());
  }
  // A pending removal reads as success without a value, so it has to be counted as absent here.
  return r->has_value() ? 1 : 0;
}

// Asks Exists, so it is the plain record under this key that is looked up; hash fields play no
// part.
Result<bool> LevelDB::CheckHashExist(std::string_view key) {
  auto n = Exists(key);
  if (!n) return utils::Fail(n.error());
  return *n > 0;
}

Result<bool> LevelDB::MayHoldPrefix(std::string_view prefix) {
  return snap_->MayHoldUnder(JoinedKey{kKVHead, prefix});
}
Result<std::vector<leveldb::Value>> LevelDB::GetJoined(std::string_view head, std::span<const std::string_view> keys) {
  // All keys are checked before the first read, so one bad key costs no store access.
  for (auto k : keys) {
    if (auto st = CheckJoinedKey(head, k); !st) return utils::Fail(st.error());
  }
  return snap_->GetJoined(JoinedKey{kKVHead, head}, keys);
}
Result<std::vector<leveldb::Value>> LevelDB::MGet(const std::vector<std::string>& keys) {
  std::vector<std::string> stored;
  stored.reserve(keys.size());
  for (const auto& k : keys) {
    if (auto st = CheckKey(k); !st) return utils::Fail(st.error());
    stored.push_back(EncodeKVKey(k));
  }
  return snap_->MGet(stored);
}

// The common case, with no bad pair, hands the caller's span straight on without copying.
// Otherwise, with pairs 0, 1, 2 and pair 1 bad, the loop stops at 1, pair 0 is copied, pair 2 is
// checked and added, both are set in one call and the error of pair 1 is returned.
Status LevelDB::SetJoined(std::string_view head, std::span<const KVView> pairs) {
  auto check = [&](const KVView& p) -> Status {
    if (auto st = CheckJoinedKey(head, p.Key); !st) return st;
    return CheckValue(p.Value);
  };
  const JoinedKey stored{kKVHead, head};
  size_t i = 0;
  Status first;
  for (; i < pairs.size(); ++i) {
    if (first = check(pairs[i]); !first) break;
  }
  if (i == pairs.size()) return pairs.empty() ? Status{} : snap_->PutJoined(stored, pairs);
  // Some pair is bad: the others are set all the same.
  std::vector<KVView> good(pairs.begin(), pairs.begin() + i);
  for (++i; i < pairs.size(); ++i) {
    if (check(pairs[i])) good.push_back(pairs[i]);
  }
  if (!good.empty()) (void)snap_->PutJoined(stored, good);
  return first;
}

Status LevelDB::MSet(const std::vector<KVPair>& pairs) {
  for (const auto& p : pairs) {
    if (auto st = CheckKey(p.Key); !st) return st;
    if (p.Value) {
      if (auto st = CheckValue(*p.Value); !st) return st;
    }
    (void)snap_->Put(EncodeKVKey(p.Key), p.Value);
  }
  return {};
}

// Keys are not checked for size, unlike in HDel, and the call reports success whatever they are.
Status LevelDB::Del(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::vector<std::string> stored;
  stored.reserve(keys.size());
  for (const auto& k : keys) stored.push_back(EncodeKVKey(k));
  snap_->Del(stored);
  return {};
}

Status LevelDB::DelJoined(std::string_view head, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return {};
  std::string stored(kKVHead);
  stored.append(head);
  snap_->DelJoined(stored, keys);
  return {};
}

Status LevelDB::Remove(std::string_view key) { return Del({std::string(key)}); }

Result<int> LevelDB::HSet(std::string_view key, std::string_view field, std::string_view value) {
  if (auto st = CheckKey(key); !st) return utils::Fail(st.error());
  if (auto st = CheckField(field); !st) return utils::Fail(st.error());
  if (auto st = CheckValue(value); !st) return utils::Fail(st.error());
  (void)snap_->Put(EncodeHashKey(key, field), std::string(value));
  return 1;
}

Result<leveldb::Value> LevelDB::HGet(std::string_view key, std::string_view field) {
  if (auto st = CheckKey(key); !st) return utils::Fail(st.error());
  if (auto st = CheckField(field); !st) return utils::Fail(st.error());
  return snap_->Get(EncodeHashKey(key, field));
}

Result<std::vector<leveldb::Value>> LevelDB::HMget(std::string_view key, const std::vector<std::string>& fields) {
  // With no fields the key is not checked either, since its check sits inside the loop; HMset and
  // HDel likewise accept a bad key when given nothing to do.
  if (fields.empty()) return std::vector<leveldb::Value>{};
  std::vector<std::string> stored;
  stored.reserve(fields.size());
  for (const auto& f : fields) {
    if (auto st = CheckKey(key); !st) return utils::Fail(st.error());
    if (auto st = CheckField(f); !st) return utils::Fail(st.error());
    stored.push_back(EncodeHashKey(key, f));
  }
  return snap_->MGet(stored);
}

Status LevelDB::HMset(std::string_view key, const std::vector<FVPair>& pairs) {
  for (const auto& p : pairs) {
    if (auto st = CheckKey(key); !st) return st;
    if (auto st = CheckField(p.Field); !st) return st;
    if (auto st = CheckValue(p.Value); !st) return st;
    (void)snap_->Put(EncodeHashKey(key, p.Field), p.Value);
  }
  return {};
}

Status LevelDB::HKMset(const std::vector<KFVPair>& records) {
  for (const auto& r : records) {
    for (const auto& p : r.Values) (void)snap_->Put(EncodeHashKey(r.Key, p.Field), p.Value);
  }
  return {};
}

std::vector<std::vector<leveldb::Value>> LevelDB::HKMget(const std::vector<KFPair>& records) {
  std::vector<std::vector<leveldb::Value>> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    std::vector<std::string> stored;
    stored.reserve(r.Fields.size());
    for (const auto& f : r.Fields) stored.push_back(EncodeHashKey(r.Key, f));
    out.push_back(*snap_->MGet(stored));
  }
  return out;
}

Result<std::vector<FVPair>> LevelDB::HGetAll(std::string_view key) {
  if (auto st = CheckKey(key); !st) return utils::Fail(st.error());
  // An ordered map: its order is the unsigned bytewise order of the keys.
  auto found = snap_->GetInRange(HashStartKey(key), HashStopKey(key));
  if (!found) return utils::Fail(found.error());
  std::vector<FVPair> out;
  out.reserve(found->size());
  // Every key in the range shares the same encoded head, so only the decoded field is kept. One
  // stored key that does not decode fails the whole read.
  for (auto& [stored, value] : *found) {
    auto hk = HDecodeHashKey(stored);
    if (!hk) return utils::Fail(hk.error());
    out.push_back({std::move(hk->Field), value.value_or(std::string())});
  }
  return out;
}

Status LevelDB::HDel(std::string_view key, const std::vector<std::string>& fields) {
  std::vector<std::string> stored;
  stored.reserve(fields.size());
  for (const auto& f : fields) {
    if (auto st = CheckKey(key); !st) return st;
    if (auto st = CheckField(f); !st) return st;
    stored.push_back(EncodeHashKey(key, f));
  }
  snap_->Del(stored);
  return {};
}

Status LevelDB::HClear(std::string_view key) {
  if (auto st = CheckKey(key); !st) return st;
  snap_->DelInRange(HashStartKey(key), HashStopKey(key));
  return {};
}

leveldb::Iterator LevelDB::NewIterator() {
  return leveldb::Iterator(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())));
}

// Both bounds get the plain head, which keeps the iterator within plain records. An empty Limit
// encodes to the bare head, below every plain key, and so selects nothing; it does not mean
// unbounded.
leveldb::Iterator LevelDB::NewIteratorWithOption(const KeyRange& range, const ::leveldb::ReadOptions& options) {
  return leveldb::Iterator(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(options)), EncodeKVKey(range.Start),
                           EncodeKVKey(range.Limit));
}

// min and max are compared with stored keys as they are, so the caller has to encode them first.
// The walk goes forward.
leveldb::RangeLimitIterator LevelDB::RangeLimitIterator(std::optional<std::string> min,
                                                         std::optional<std::string> max, uint8_t type,
                                                         int64_t offset, int64_t count) {
  return leveldb::RangeLimitIterator(NewIterator(), Range{std::move(min), std::move(max), type},
                                     Limit{offset, count}, IteratorForward);
}

Result<std::map<std::string, leveldb::Value>> LevelDB::WrapLevelDBPrekeyRange(std::string_view prefix) {
  std::string end(prefix);
  for (std::size_t i = end.size(); i-- > 0;) {
    uint8_t b = static_cast<uint8_t>(end[i]);
    end[i] = static_cast<char>(b + 1);
    if (b != 0xff) break;
  }
  return snap_->GetInRange(EncodeKVKey(prefix), EncodeKVKey(end));
}

// The prefix is raw stored bytes, not a plain key. The limit is the smallest key above all those
// with the prefix: trailing FF bytes are dropped and the last other byte is raised, so 'a' FF
// gives 'b'. A prefix that is empty or all FF has no such key, and the scan runs to the end of the
// store.
Result<boost::multiprecision::cpp_int> LevelDB::LevelDBDelInRange(std::string_view prefix,
                                                                  std::vector<uint64_t>* batches) {
  std::optional<std::string> limit;
  for (std::size_t i = prefix.size(); i-- > 0;) {
    if (static_cast<uint8_t>(prefix[i]) != 0xff) {
      std::string l(prefix.substr(0, i + 1));
      l[i] = static_cast<char>(static_cast<uint8_t>(l[i]) + 1);
      limit = std::move(l);
      break;
    }
  }
  leveldb::Iterator it(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())),
                       std::string(prefix), std::move(limit));
  return delWhere(it, [](std::string_view) { return true; }, batches);
}

// With an empty keep list every stored key goes, and an empty string in the list keeps everything,
// as each key starts with it. The list is only borrowed, which suffices because the deletion
// finishes before this returns.
Result<boost::multiprecision::cpp_int> LevelDB::LevelDBDelAllBut(std::span<const std::string> keep,
                                                                 std::vector<uint64_t>* batches) {
  leveldb::Iterator it(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())));
  return delWhere(
      it,
      [keep](std::string_view key) {
        return std::ranges::none_of(keep, [key](const std::string& k) { return key.starts_with(k); });
      },
      batches);
}

// Deletes in several batches, so it is not atomic as a whole: after a failure the batches already
// written stay deleted. With 45,000 matching keys the writes hold 20,000, 20,000 and 5,000. The
// iterator reads the state from when it was created, so the deletions do not disturb the scan.
Result<boost::multiprecision::cpp_int> LevelDB::delWhere(leveldb::Iterator& it,
                                                         const std::function<bool(std::string_view)>& drop,
                                                         std::vector<uint64_t>* batches) {
  boost::multiprecision::cpp_int total = 0;
  ::leveldb::WriteBatch batch;
  uint64_t n = 0;
  auto flush = [&]() -> Status {
    // Counts on both sides of the write, failed or not, as Batch::CommitRecords does, because this
    // write goes to the store without a Batch.
    snap_->stores_.fetch_add(1, std::memory_order_acq_rel);
    const auto s = db_->Write(::leveldb::WriteOptions(), &batch);
    snap_->stores_.fetch_add(1, std::memory_order_acq_rel);
    snap_->Wrote();
    if (!s.ok()) return utils::Fail(FromStatus(s));
    // Recorded only after a successful write, so when a later batch fails the caller can still
    // tell how much was deleted.
    if (batches) batches->push_back(n);
    total += n;
    batch.Clear();
    n = 0;
    return {};
  };
  for (bool ok = it.First(); ok; ok = it.Next()) {
    if (!drop(it.Key())) continue;
    batch.Delete(::leveldb::Slice(it.Key().data(), it.Key().size()));
    if (++n == kDelRangeBatch) {
      if (auto st = flush(); !st) return utils::Fail(st.error());
    }
  }
  // Writes the remainder; when the number of matches is an exact multiple of the batch size there
  // is none and no empty batch is written.
  if (n > 0) {
    if (auto st = flush(); !st) return utils::Fail(st.error());
  }
  // The loop also ends when the scan fails, so without this check a partial deletion would pass
  // for a complete one.
  if (auto st = it.Error(); !st) return utils::Fail(st.error());
  return total;
}

// The batch holds bare pointers to the store and the overlay's counters, so it must not be used
// after this object is gone. Before the overlay exists it would get no counters at all.
std::unique_ptr<Batch> LevelDB::NewBatch() {
  return std::make_unique<Batch>(db_, snap_ ? &snap_->writes_ : nullptr, snap_ ? &snap_->stores_ : nullptr);
}

// Only creates an overlay on the same store; Open is what installs one as snap_.
std::unique_ptr<LeveldbSnap> LevelDB::SetSnap() { return std::make_unique<LeveldbSnap>(db_); }

void LevelDB::ResetSnap() { snap_->Reset(); }

uint64_t LevelDB::GetSeq() const { return snap_->seq(); }

uint64_t LevelDB::Writes() const { return snap_->writes(); }

Status LevelDB::Commit(const std::vector<std::string>& keys) { return commit(kKVHead, keys); }

Status LevelDB::CommitPrefix(std::string_view prefix, const std::vector<std::string>& keys) {
  return commit(prefix, keys);
}

Status LevelDB::CommitWith(const std::vector<KVPair>& pairs, const std::vector<std::string>& keys) {
  std::vector<KVView> views;
  views.reserve(pairs.size());
  // The views borrow from the caller's pairs, which stay alive for the whole call.
  for (const auto& p : pairs) views.push_back({p.Key, p.Value ? std::string_view(*p.Value) : std::string_view()});
  return CommitWith(std::span<const KVView>(views), keys);
}

Status LevelDB::CommitWith(std::span<const KVView> pairs, const std::vector<std::string>& keys) {
  // Every pair is checked before the commit takes its locks. The named keys are not checked; one
  // with nothing pending is just skipped.
  for (const auto& p : pairs) {
    if (auto st = CheckKey(p.Key); !st) return st;
    if (auto st = CheckValue(p.Value); !st) return st;
  }
  return commit(kKVHead, keys, pairs);
}

// Holds the overlay's lock from the first lookup to the last erase, so no other writer can change
// an entry between its being written and its being dropped. Entries leave the table only after the
// store has accepted the batch; on failure they all stay pending and the batch is cleared on
// release.
Status LevelDB::commit(std::string_view prefix, const std::vector<std::string>& keys,
                       std::span<const KVView> pairs) {
  using Kind = PendingTable::Kind;
  LeveldbSnap& s = *snap_;
  utils::WriterLock lock(s.mu_);
  BatchHold hold(*kvBatch_);
  std::vector<std::pair<std::string, Kind>> done;
  // The pending entries the pairs supersede go with the batch; with none
  // pending (the usual case right after a write-out) none is looked up.
  const bool pending = !s.table_.empty();
  std::string joined;
  if (!pairs.empty()) {
    // In key order, as the write-outs go: the store's memory table takes
    // sorted inserts faster; a key given twice keeps its last value.
    std::vector<std::string_view> views;
    views.reserve(pairs.size());
    for (const auto& p : pairs) views.push_back(p.Key);
    for (uint32_t i : KeyOrder(views)) {
      const KVView& p = pairs[i];
      joined.assign(kKVHead);
      joined.append(p.Key);
      kvBatch_->Put(joined, p.Value);
    }
  }
  // These records follow the pairs in the batch, and LevelDB applies a batch in order, so for a
  // key named in both places its pending entry is what the store ends up with.
  for (const auto& k : keys) {
    std::string stored;
    stored.reserve(prefix.size() + k.size());
    stored.append(prefix);
    stored.append(k);
    const auto* e = s.table_.Find(stored);
    if (!e) continue;
    if (e->kind == Kind::Removal) {
      kvBatch_->Delete(stored);
    } else {
      kvBatch_->Put(stored, e->value());
    }
    done.emplace_back(std::move(stored), e->kind);
  }
  if (auto st = kvBatch_->Commit(); !st) return st;
  for (const auto& [k, kind] : done) s.table_.Erase(k, kind);
  // The stored keys are joined again rather than kept: no string per pair.
  if (pending) {
    for (const auto& p : pairs) {
      joined.assign(kKVHead);
      joined.append(p.Key);
      // Looked up afresh, because the loop above or an earlier pair with the same key may already
      // have erased the entry.
      if (const auto* e = s.table_.Find(joined)) s.table_.Erase(joined, e->kind);
    }
  }
  s.table_.Tidy();
  return {};
}

// Each prefix gets the plain head, so an empty one names every pending plain record and hash
// records are out of reach.
Status LevelDB::CommitPrekSnap(const std::vector<std::string>& prefixes) {
  std::vector<std::string> heads;
  heads.reserve(prefixes.size());
  for (const auto& p : prefixes) heads.push_back(EncodeKVKey(p));
  return snap_->WriteHeads(*kvBatch_, heads);
}

Status LevelDB::StoreSnap(const std::vector<KVPair>& extra, Emptying emptying, PreparedWrite* ahead) {
  return snap_->WriteAll(*kvBatch_, extra, kKVHead, emptying, ahead);
}

void LevelDB::PrepareSnap(PreparedWrite& ahead, const std::vector<KVPair>& extra) const {
  snap_->Prepare(ahead, extra, kKVHead);
}

bool LevelDB::BeginUndo() { return snap_->BeginUndo(); }
Status LevelDB::UndoWrites() { return snap_->UndoWrites(); }
void LevelDB::EndUndo() { snap_->EndUndo(); }
uint64_t LevelDB::UndoId() const { return snap_->UndoId(); }
void LevelDB::JoinUndo(uint64_t id) { snap_->JoinUndo(id); }
void LevelDB::LeaveUndo(uint64_t id) { snap_->LeaveUndo(id); }

}  // namespace zelb_chain::db::leveldb
