/*
 * Keeps plain keys with expiry, hashes, sets, sorted sets and lists in LevelDB, as flat keys whose
 * first bytes give the database number and the kind of entry. A DB operation checks the key size,
 * takes a Lease from its Store and reads through it. A write also locks the key's stripe and
 * collects its changes in one WriteBatch, so that the entries of one change appear together or not
 * at all. A Store under an OpenBudget may be closed between operations, and Acquire opens it
 * again. Locks are taken in the order budget, store state, stripe.
 */
#include "utils/ledis/ledis.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <map>
#include <set>
#include <thread>

#include "utils/leveldb_key.h"

namespace utils::ledis {
namespace {

// The third byte of each stored key. Entries of one kind in one database are neighbours, so a scan
// covers them as one range. Changing a value would make data already stored unreadable.
constexpr char kKV = 0x01;
constexpr char kKVExpiry = 0x02;
constexpr char kExpiryIndex = 0x03;
constexpr char kHashSize = 0x10;
constexpr char kHashField = 0x11;
constexpr char kSetSize = 0x20;
constexpr char kSetMember = 0x21;
constexpr char kZSetSize = 0x30;
constexpr char kZSetMember = 0x31;
constexpr char kZSetScore = 0x32;
constexpr char kListMeta = 0x40;
constexpr char kListElement = 0x41;

constexpr std::size_t kStripes = 64;
// Expired keys swept along with each Expire call.
constexpr int64_t kSweepPerExpire = 16;
// LevelDB's smallest table cache; stores under a budget are small.
constexpr int kBudgetMaxOpenFiles = 74;

leveldb::Slice ToSlice(std::string_view v) { return {v.data(), v.size()}; }
std::string_view ToView(const leveldb::Slice& s) { return {s.data(), s.size()}; }
Error FromStatus(const leveldb::Status& s) { return Error(s.ToString()); }

// Most significant byte first, so that byte order equals numeric order and scans meet smaller
// numbers first.
void PutU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
uint64_t GetU64(std::string_view b) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < b.size(); ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}
// Flipping the sign bit puts negative numbers before positive ones in byte order: -1 becomes 7F
// followed by seven FF, and 0 becomes 80 followed by seven 00. Scans over expiry times, scores and
// list indexes rely on it.
void PutI64(std::string& out, int64_t v) { PutU64(out, static_cast<uint64_t>(v) ^ (uint64_t{1} << 63)); }
int64_t GetI64(std::string_view b) { return static_cast<int64_t>(GetU64(b) ^ (uint64_t{1} << 63)); }
std::string I64(int64_t v) {
  std::string s;
  PutI64(s, v);
  return s;
}
std::string U64(uint64_t v) {
  std::string s;
  PutU64(s, v);
  return s;
}

std::string Head(int db, char type) {
  return {static_cast<char>(db >> 8), static_cast<char>(db & 0xFF), type};
}
// db type K: the size and meta keys, the plain value and its expiry.
std::string MetaKey(int db, char type, std::string_view key) {
  std::string s = Head(db, type);
  s.append(key);
  return s;
}
// db type L(K) K: the prefix of a structure's members.
std::string SubPrefix(int db, char type, std::string_view key) {
  std::string s = Head(db, type);
  // The length stands before the key so that two structures never mix: without it, key a with
  // member bc and key ab with member c would both give abc. Two bytes hold lengths up to 65535.
  s.push_back(static_cast<char>(key.size() >> 8));
  s.push_back(static_cast<char>(key.size() & 0xFF));
  s.append(key);
  return s;
}
std::string SubKey(int db, char type, std::string_view key, std::string_view sub) {
  std::string s = SubPrefix(db, type, key);
  s.append(sub);
  return s;
}
// The time stands before the key, so a scan from the start of the index meets the entries that run
// out first.
std::string ExpiryIndexKey(int db, int64_t at, std::string_view key) {
  std::string s = Head(db, kExpiryIndex);
  PutI64(s, at);
  s.append(key);
  return s;
}
// Sorts by score and then by member bytes; the member keeps entries with equal scores apart.
std::string ScoreKey(int db, std::string_view key, int64_t score, std::string_view member) {
  std::string s = SubPrefix(db, kZSetScore, key);
  PutI64(s, score);
  s.append(member);
  return s;
}

Status CheckKey(std::string_view key) {
  if (key.size() > kMaxKeySize) return Fail(kErrKeySize);
  return {};
}
Status CheckKeys(std::span<const std::string> keys) {
  for (const auto& k : keys) {
    if (auto st = CheckKey(k); !st) return st;
  }
  return {};
}

// Discards LevelDB's info messages. Set as info_log, it keeps a budgeted store from writing a LOG
// file of its own.
class NullLogger : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

// Distinct values in ascending byte order.
std::vector<std::string_view> Distinct(std::span<const std::string> items) {
  // The views point into items, which must outlive the result. std::unique drops only neighbours,
  // so the sort has to come first.
  std::vector<std::string_view> out(items.begin(), items.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// ---- OpenBudget ----

OpenBudget::OpenBudget() : OpenBudget(Limits{}) {}

// max_open is at least 1: with 0 the loop in MakeRoomLocked could never end. The block cache and
// the logger are shared by the stores under the budget, so the budget has to outlive them.
OpenBudget::OpenBudget(Limits limits)
    : limits_{std::max<std::size_t>(limits.max_open, 1), limits.write_buffer_bytes, limits.block_cache_bytes},
      block_cache_(leveldb::NewLRUCache(limits.block_cache_bytes)),
      null_log_(std::make_unique<NullLogger>()) {}

OpenBudget::~OpenBudget() = default;

std::size_t OpenBudget::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

void OpenBudget::Register(Store* s) {
  std::lock_guard lock(mu_);
  stores_.push_back(s);
}

void OpenBudget::Unregister(Store* s) {
  std::lock_guard lock(mu_);
  std::erase(stores_, s);
  // Waits for the leases still out, which hold this lock shared. mu_ is already held, the same
  // order as in Acquire.
  std::unique_lock state(s->state_mu_);
  if (s->db_) {
    s->db_.reset();
    --open_;
  }
}

// Closes stores until one more may be opened. The caller holds mu_ and the state lock of opening.
// With max_open 2 and two stores open, one is closed, open_ falls to 1, and the caller counts the
// new one back up to 2.
void OpenBudget::MakeRoomLocked(Store* opening) {
  while (open_ >= limits_.max_open) {
    std::vector<Store*> order;
    for (Store* s : stores_) {
      // The caller already holds this store's state lock, and trying a mutex again from the thread
      // that owns it is undefined.
      if (s != opening) order.push_back(s);
    }
    std::sort(order.begin(), order.end(), [](Store* a, Store* b) {
      return a->last_used_.load(std::memory_order_relaxed) < b->last_used_.load(std::memory_order_relaxed);
    });
    bool closed = false;
    for (Store* s : order) {
      // A store in use holds its state lock shared; it is skipped.
      std::unique_lock state(s->state_mu_, std::try_to_lock);
      if (!state.owns_lock() || !s->db_) continue;
      s->db_.reset();
      --open_;
      closed = true;
      break;
    }
    // Every open store is busy: operations never hold two stores, so one
    // finishes soon without needing this lock.
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- Store ----

class Store::Lease {
 public:
  // Takes over a shared lock on state_mu_. Closing needs that lock exclusively, so db stays valid
  // as long as the lease lives.
  Lease(leveldb::DB* db, std::shared_lock<std::shared_mutex> lock) : db(db), lock_(std::move(lock)) {}
  leveldb::DB* db;

  // A missing key is a successful result that holds nothing; only real read errors fail. Changes
  // still waiting in a WriteBatch are not seen, which is why callers drop duplicates first.
  Result<std::optional<std::string>> Get(std::string_view key, const leveldb::Snapshot* snap = nullptr) {
    leveldb::ReadOptions ro;
    ro.snapshot = snap;
    std::string value;
    const leveldb::Status s = db->Get(ro, ToSlice(key), &value);
    if (s.IsNotFound()) return std::optional<std::string>();
    if (!s.ok()) return Fail(FromStatus(s));
    return std::optional<std::string>(std::move(value));
  }
  // The default WriteOptions do not sync: a finished batch survives a crash of the process, but
  // the newest ones can be lost when the machine goes down.
  Status Write(leveldb::WriteBatch& batch) {
    if (auto s = db->Write(leveldb::WriteOptions(), &batch); !s.ok()) return Fail(FromStatus(s));
    return {};
  }
  // Calls f(key, value) for every key under prefix, ascending, until f
  // returns false.
  template <typename F>
  Status Scan(std::string_view from, std::string_view prefix, F&& f) {
    // from only sets where the walk starts; the end comes from prefix. An empty end means there is
    // no upper bound.
    const std::string end = LeveldbPrefixEnd(prefix);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(ToSlice(from)); it->Valid(); it->Next()) {
      if (!end.empty() && it->key().compare(ToSlice(end)) >= 0) break;
      // Both views point into the iterator and hold only during the call, so f copies what it
      // keeps.
      if (!f(ToView(it->key()), ToView(it->value()))) break;
    }
    // An iterator also becomes invalid on a read error, so without this check a failed scan would
    // look like a short one.
    if (auto s = it->status(); !s.ok()) return Fail(FromStatus(s));
    return {};
  }
  // An absent size key means 0, in line with PutCount, which deletes the key at 0.
  Result<uint64_t> Count(const std::string& size_key) {
    auto v = Get(size_key);
    if (!v) return Fail(v.error());
    return *v ? GetU64(**v) : 0;
  }
  // Raises the size by added in batch b.
  Status GrowCount(leveldb::WriteBatch& b, const std::string& size_key, uint64_t added) {
    if (added == 0) return {};
    // Reads the stored size, not what b may hold, so call it once per size key and batch. The
    // caller holds the key's stripe; otherwise two writers could both read 5 and one addition
    // would be lost.
    auto n = Count(size_key);
    if (!n) return Fail(n.error());
    PutCount(b, size_key, *n + added);
    return {};
  }
  // Writes the new size, or deletes the size key when nothing is left.
  static void PutCount(leveldb::WriteBatch& b, const std::string& size_key, uint64_t n) {
    if (n == 0) {
      b.Delete(size_key);
    } else {
      b.Put(size_key, U64(n));
    }
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

Store::Store(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(options), stripes_(kStripes) {
  const int n = std::clamp(options_.databases, 1, kDatabases);
  // The DB objects stay at the same index and address for the store's lifetime, whether or not the
  // database is open.
  for (int i = 0; i < n; ++i) dbs_.push_back(std::unique_ptr<DB>(new DB(this, i)));
}

Store::~Store() {
  // Under a budget the close goes through Unregister, which also lowers open_ and keeps
  // MakeRoomLocked from reaching a destroyed store.
  if (options_.budget) {
    options_.budget->Unregister(this);
  } else {
    std::unique_lock state(state_mu_);
    db_.reset();
  }
}

Result<std::unique_ptr<Store>> Store::Open(std::string path, StoreOptions options) {
  std::unique_ptr<Store> s(new Store(std::move(path), options));
  if (options.budget) {
    options.budget->Register(s.get());
    // Opens the database now, so that a failure shows here and not at the first operation. On
    // failure s is destroyed, which unregisters it.
    auto lease = s->Acquire();
    if (!lease) return Fail(lease.error());
  } else {
    std::unique_lock state(s->state_mu_);
    if (auto st = s->OpenLocked(); !st) return Fail(st.error());
  }
  return s;
}

Status Store::OpenLocked() {
  LevelDBOptions lo;
  lo.env = options_.env;
  if (OpenBudget* b = options_.budget) {
    lo.tune = [b](leveldb::Options& o) {
      o.block_cache = b->block_cache_.get();
      o.info_log = b->null_log_.get();
      o.write_buffer_size = b->limits_.write_buffer_bytes;
      o.max_open_files = kBudgetMaxOpenFiles;
    };
  }
  auto db = std::make_unique<LevelDB>(path_, lo);
  if (auto st = db->InitDB(); !st) return st;
  // Stored only after InitDB succeeded, so a non-null db_ means an open database.
  db_ = std::move(db);
  return {};
}

// Hands out a lease, opening a budgeted store first when it is closed. Opening needs the exclusive
// lock, which cannot be turned into a shared one, so after the open another turn of the loop takes
// the shared lock.
Result<Store::Lease> Store::Acquire() {
  for (;;) {
    {
      std::shared_lock state(state_mu_);
      if (db_) {
        if (options_.budget) last_used_.store(options_.budget->Tick(), std::memory_order_relaxed);
        return Lease(db_->GetDB(), std::move(state));
      }
    }
    if (!options_.budget) return Fail(kErrStoreClosed);
    // The budget lock comes before the state lock, as in Unregister; the opposite order could
    // deadlock.
    std::lock_guard budget(options_.budget->mu_);
    std::unique_lock state(state_mu_);
    // Another thread may have opened the store before these locks were taken.
    if (db_) continue;
    options_.budget->MakeRoomLocked(this);
    if (auto st = OpenLocked(); !st) return Fail(st.error());
    // Counted only after success, so a failed open uses up no place.
    ++options_.budget->open_;
  }
}

bool Store::IsOpen() const {
  std::shared_lock state(state_mu_);
  return db_ != nullptr;
}

// The pointer belongs to the store and must not be used after the store is gone.
Result<DB*> Store::Select(int index) {
  if (index < 0 || index >= static_cast<int>(dbs_.size())) return Fail(kErrInvalidDBIndex);
  return dbs_[index].get();
}

// FNV-1a over the database number, the kind and the key. Writers of one structure must all pass
// the same kind (the member or element kind, or kKV for plain keys), or they would lock different
// stripes and not exclude each other.
std::mutex& Store::StripeFor(int db, char kind, std::string_view key) {
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 16777619u; };
  mix(static_cast<unsigned char>(db >> 8));
  mix(static_cast<unsigned char>(db));
  mix(static_cast<unsigned char>(kind));
  for (char c : key) mix(static_cast<unsigned char>(c));
  return stripes_[h % stripes_.size()];
}

std::vector<std::unique_lock<std::mutex>> Store::LockStripes(int db, char kind,
                                                            const std::vector<std::string_view>& keys) {
  // Ascending address order, so two callers never wait on each other crosswise.
  std::vector<std::mutex*> mus;
  for (auto k : keys) mus.push_back(&StripeFor(db, kind, k));
  std::sort(mus.begin(), mus.end());
  // Two keys can fall on one stripe, and locking a std::mutex twice from one thread is undefined.
  mus.erase(std::unique(mus.begin(), mus.end()), mus.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto* m : mus) locks.emplace_back(*m);
  return locks;
}

// Removes up to limit plain keys whose time is now or earlier and returns how many. It works on
// the caller's lease, because a second Acquire would lock state_mu_ again in the same thread. The
// caller must hold no stripe, as the stripe of each due key is locked here.
Result<int64_t> Store::PurgeExpiredLocked(Lease& lease, int db, int64_t now, int64_t limit) {
  // Collect due entries first: a key's stripe is taken without the iterator.
  std::vector<std::pair<int64_t, std::string>> due;
  const std::string prefix = Head(db, kExpiryIndex);
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
    // Three head bytes, eight time bytes, then the key from byte 11.
    const int64_t at = GetI64(k.substr(3, 8));
    // The index is ordered by time, so the first entry later than now ends the search.
    if (at > now || static_cast<int64_t>(due.size()) >= limit) return false;
    due.emplace_back(at, std::string(k.substr(11)));
    return true;
  });
  if (!st) return Fail(st.error());
  int64_t purged = 0;
  for (const auto& [at, key] : due) {
    std::lock_guard stripe(StripeFor(db, kKV, key));
    // Read again under the stripe: since the scan the key may have been set anew or given another
    // lifetime. Then only the outdated index entry goes and the value stays.
    auto ttl = lease.Get(MetaKey(db, kKVExpiry, key));
    if (!ttl) return Fail(ttl.error());
    leveldb::WriteBatch b;
    b.Delete(ExpiryIndexKey(db, at, key));
    if (*ttl && GetI64(**ttl) == at) {
      b.Delete(MetaKey(db, kKV, key));
      b.Delete(MetaKey(db, kKVExpiry, key));
      ++purged;
    }
    if (auto w = lease.Write(b); !w) return Fail(w.error());
  }
  return purged;
}

Result<int64_t> Store::PurgeExpired(int64_t limit) {
  auto lease = Acquire();
  if (!lease) return Fail(lease.error());
  const int64_t now = UnixSeconds(*options_.clock);
  int64_t total = 0;
  for (int db = 0; db < static_cast<int>(dbs_.size()) && total < limit; ++db) {
    // Each database gets what is left of the limit: with limit 100 and 30 keys removed from
    // database 0, database 1 may remove 70.
    auto n = PurgeExpiredLocked(*lease, db, now, limit - total);
    if (!n) return Fail(n.error());
    total += *n;
  }
  return total;
}

// ---- DB: plain keys ----

#define ZL_LEASE(lease)                               \
  auto lease##_r = store_->Acquire();                 \
  if (!lease##_r) return Fail(lease##_r.error());     \
  Store::Lease& lease = *lease##_r

// Stores the value and drops any lifetime the key had, so a key that is set again no longer
// expires.
Status DB::Set(std::string_view key, std::string_view value) {
  if (auto st = CheckKey(key); !st) return st;
  // Declares lease, or returns the store's error from this method. The lease lives to the end of
  // the method and is released after the stripe, which is declared later.
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kKV, key));
  const std::string ttl_key = MetaKey(index_, kKVExpiry, key);
  auto ttl = lease.Get(ttl_key);
  if (!ttl) return Fail(ttl.error());
  leveldb::WriteBatch b;
  b.Put(MetaKey(index_, kKV, key), ToSlice(value));
  // The index key contains the expiry time, so the old time has to be read before its entry can be
  // deleted.
  if (*ttl) {
    b.Delete(ttl_key);
    b.Delete(ExpiryIndexKey(index_, GetI64(**ttl), key));
  }
  return lease.Write(b);
}

Result<std::optional<std::string>> DB::Get(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  // Both reads use one snapshot. Without it, a Set between them could remove the expiry after the
  // old value was read, and an expired value would be returned as live.
  const leveldb::Snapshot* snap = lease.db->GetSnapshot();
  auto value = lease.Get(MetaKey(index_, kKV, key), snap);
  auto ttl = lease.Get(MetaKey(index_, kKVExpiry, key), snap);
  lease.db->ReleaseSnapshot(snap);
  if (!value) return value;
  if (!ttl) return Fail(ttl.error());
  // A key that expires at 100 is absent from second 100 on. It is only hidden here, not removed.
  if (*ttl && GetI64(**ttl) <= UnixSeconds(*store_->options_.clock)) return std::optional<std::string>();
  return value;
}

Result<int64_t> DB::Del(std::string_view key) {
  const std::string k(key);
  return Del(std::span<const std::string>(&k, 1));
}

// Deletes the keys in one batch while holding all their stripes. A key named twice counts once,
// and a failed read returns before anything is deleted.
Result<int64_t> DB::Del(std::span<const std::string> keys) {
  if (auto st = CheckKeys(keys); !st) return Fail(st.error());
  ZL_LEASE(lease);
  const auto distinct = Distinct(keys);
  auto locks = store_->LockStripes(index_, kKV, distinct);
  const int64_t now = UnixSeconds(*store_->options_.clock);
  leveldb::WriteBatch b;
  int64_t n = 0;
  for (auto k : distinct) {
    auto value = lease.Get(MetaKey(index_, kKV, k));
    if (!value) return Fail(value.error());
    auto ttl = lease.Get(MetaKey(index_, kKVExpiry, k));
    if (!ttl) return Fail(ttl.error());
    if (*ttl) {
      b.Delete(MetaKey(index_, kKVExpiry, k));
      b.Delete(ExpiryIndexKey(index_, GetI64(**ttl), k));
    }
    if (*value) {
      b.Delete(MetaKey(index_, kKV, k));
      // An expired key that was not yet swept is deleted but not counted, since Get already treats
      // it as absent.
      if (!*ttl || GetI64(**ttl) > now) ++n;
    }
  }
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return n;
}

// Returns 1 when the lifetime was set and 0 for a missing or expired key. Zero or negative seconds
// are accepted and make the key count as expired at once.
Result<int64_t> DB::Expire(std::string_view key, int64_t seconds) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  const int64_t now = UnixSeconds(*store_->options_.clock);
  {
    // The stripe is released at the end of this block, because the sweep below locks stripes
    // itself and may need this very one.
    std::lock_guard stripe(store_->StripeFor(index_, kKV, key));
    auto value = lease.Get(MetaKey(index_, kKV, key));
    if (!value) return Fail(value.error());
    const std::string ttl_key = MetaKey(index_, kKVExpiry, key);
    auto ttl = lease.Get(ttl_key);
    if (!ttl) return Fail(ttl.error());
    // Without the second test, a new lifetime would bring an expired value back.
    if (!*value || (*ttl && GetI64(**ttl) <= now)) return 0;
    leveldb::WriteBatch b;
    // When the new time equals the old one, this names the same index entry as the Put below. A
    // batch applies its steps in order, so the delete has to come first.
    if (*ttl) b.Delete(ExpiryIndexKey(index_, GetI64(**ttl), key));
    // A lifetime past the end of time is kept as the end of time.
    int64_t at = 0;
    if (__builtin_add_overflow(now, seconds, &at)) at = seconds > 0 ? INT64_MAX : INT64_MIN;
    b.Put(ttl_key, I64(at));
    b.Put(ExpiryIndexKey(index_, at, key), leveldb::Slice());
    if (auto st = lease.Write(b); !st) return Fail(st.error());
  }
  // Keys nobody reads again are removed as time passes.
  if (auto swept = store_->PurgeExpiredLocked(lease, index_, now, kSweepPerExpire); !swept) {
    return Fail(swept.error());
  }
  return 1;
}

// Seconds left, -1 for a key without expiry, -2 for a missing or expired one. With expiry 150, the
// result is 50 at second 100 and -2 at second 150.
Result<int64_t> DB::TTL(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  auto value = lease.Get(MetaKey(index_, kKV, key));
  if (!value) return Fail(value.error());
  auto ttl = lease.Get(MetaKey(index_, kKVExpiry, key));
  if (!ttl) return Fail(ttl.error());
  if (!*value) return -2;
  if (!*ttl) return -1;
  const int64_t left = GetI64(**ttl) - UnixSeconds(*store_->options_.clock);
  return left > 0 ? left : -2;
}

// ---- DB: hashes and sets share one shape: members with a size key ----

namespace {

// Tells the member helpers below where a structure keeps its size and where its members, so that
// the same code serves several kinds.
struct Kinds {
  char size;
  char member;
};
constexpr Kinds kHash{kHashSize, kHashField};

}  // namespace

Result<int64_t> DB::HSet(std::string_view key, std::string_view field, std::string_view value) {
  const FieldView p{field, value};
  return SetFields(key, std::span<const FieldView>(&p, 1));
}

Result<std::optional<std::string>> DB::HGet(std::string_view key, std::string_view field) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  return lease.Get(SubKey(index_, kHashField, key, field));
}

// Fields come in ascending byte order; a missing key gives an empty list.
Result<std::vector<FVPair>> DB::HGetAll(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  const std::string prefix = SubPrefix(index_, kHashField, key);
  std::vector<FVPair> out;
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view v) {
    out.push_back({std::string(k.substr(prefix.size())), std::string(v)});
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

// Writes the fields and returns how many were new. For a:1, b:2, a:3 on an empty hash, last holds
// a:3 and b:2, so added is 2 and the size goes from 0 to 2.
Result<int64_t> DB::SetFields(std::string_view key, std::span<const FieldView> pairs) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kHashField, key));
  std::map<std::string_view, std::string_view> last;  // a repeated field: the last value wins
  if (pairs.size() > 1) {
    for (const auto& [field, value] : pairs) last.insert_or_assign(field, value);
    // Emptied so that the first loop below does nothing and the fields come from last alone. A
    // single pair skips the map and stays in pairs.
    pairs = {};
  }
  leveldb::WriteBatch b;
  uint64_t added = 0;
  const auto one = [&](std::string_view field, std::string_view value) -> Status {
    const std::string fk = SubKey(index_, kHashField, key, field);
    auto old = lease.Get(fk);
    if (!old) return Fail(old.error());
    if (!*old) ++added;
    b.Put(fk, ToSlice(value));
    return {};
  };
  for (const auto& [field, value] : pairs) {
    if (auto st = one(field, value); !st) return Fail(st.error());
  }
  for (const auto& [field, value] : last) {
    if (auto st = one(field, value); !st) return Fail(st.error());
  }
  if (auto st = lease.GrowCount(b, MetaKey(index_, kHashSize, key), added); !st) return Fail(st.error());
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return static_cast<int64_t>(added);
}

Status DB::HMset(std::string_view key, std::span<const FVPair> pairs) {
  std::vector<FieldView> views;
  views.reserve(pairs.size());
  for (const auto& p : pairs) views.emplace_back(p.Field, p.Value);
  if (auto n = SetFields(key, views); !n) return Fail(n.error());
  return {};
}

namespace {

// Removes the listed members of one structure in batch b; how many existed.
Result<uint64_t> RemoveMembers(auto& lease, leveldb::WriteBatch& b, int db, Kinds kinds, std::string_view key,
                               std::span<const std::string> members) {
  uint64_t removed = 0;
  for (auto m : Distinct(members)) {
    const std::string mk = SubKey(db, kinds.member, key, m);
    auto old = lease.Get(mk);
    if (!old) return Fail(old.error());
    if (!*old) continue;
    b.Delete(mk);
    ++removed;
  }
  if (removed != 0) {
    const std::string sk = MetaKey(db, kinds.size, key);
    auto n = lease.Count(sk);
    if (!n) return Fail(n.error());
    // Held at 0, since an unsigned result below that would wrap round to a huge size.
    lease.PutCount(b, sk, *n > removed ? *n - removed : 0);
  }
  return removed;
}

// Deletes every member and the size key in batch b; how many members.
Result<uint64_t> ClearMembers(auto& lease, leveldb::WriteBatch& b, int db, Kinds kinds, std::string_view key) {
  // The number returned comes from the scan and not from the size key. The deletes wait in b, so
  // they do not disturb the walk.
  const std::string prefix = SubPrefix(db, kinds.member, key);
  uint64_t n = 0;
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
    b.Delete(ToSlice(k));
    ++n;
    return true;
  });
  if (!st) return Fail(st.error());
  b.Delete(MetaKey(db, kinds.size, key));
  return n;
}

}  // namespace

// Reads the size key alone, so the cost does not grow with the number of members.
Result<int64_t> DB::MemberCount(char size_kind, std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  auto n = lease.Count(MetaKey(index_, size_kind, key));
  if (!n) return Fail(n.error());
  return static_cast<int64_t>(*n);
}

// Serves hashes and sets, whose members have one entry each. Sorted sets keep a second entry per
// member and go through RemoveScored instead.
Result<int64_t> DB::RemoveMembersOf(char size_kind, char member_kind, std::string_view key,
                                    std::span<const std::string> members) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, member_kind, key));
  leveldb::WriteBatch b;
  auto n = RemoveMembers(lease, b, index_, Kinds{size_kind, member_kind}, key, members);
  if (!n) return Fail(n.error());
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return static_cast<int64_t>(*n);
}

Result<int64_t> DB::ClearMembersOf(char size_kind, char member_kind, std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, member_kind, key));
  leveldb::WriteBatch b;
  auto n = ClearMembers(lease, b, index_, Kinds{size_kind, member_kind}, key);
  if (!n) return Fail(n.error());
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return static_cast<int64_t>(*n);
}

Result<int64_t> DB::HDel(std::string_view key, std::span<const std::string> fields) {
  return RemoveMembersOf(kHashSize, kHashField, key, fields);
}

Result<int64_t> DB::HLen(std::string_view key) { return MemberCount(kHashSize, key); }

Result<int64_t> DB::HClear(std::string_view key) { return ClearMembersOf(kHashSize, kHashField, key); }

Result<int64_t> DB::HMclear(std::span<const std::string> keys) {
  if (auto st = CheckKeys(keys); !st) return Fail(st.error());
  ZL_LEASE(lease);
  const auto distinct = Distinct(keys);
  // All stripes stay locked until the single batch is written, so no field can slip into one key
  // while another is being cleared.
  auto locks = store_->LockStripes(index_, kHashField, distinct);
  leveldb::WriteBatch b;
  int64_t cleared = 0;
  for (auto k : distinct) {
    auto n = ClearMembers(lease, b, index_, kHash, k);
    if (!n) return Fail(n.error());
    // Counts the keys that had fields, not the fields.
    if (*n != 0) ++cleared;
  }
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return cleared;
}

Result<int64_t> DB::SAdd(std::string_view key, std::span<const std::string> members) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kSetMember, key));
  leveldb::WriteBatch b;
  uint64_t added = 0;
  for (auto m : Distinct(members)) {
    const std::string mk = SubKey(index_, kSetMember, key, m);
    auto old = lease.Get(mk);
    if (!old) return Fail(old.error());
    if (*old) continue;
    // The key alone records the membership; its value stays empty.
    b.Put(mk, leveldb::Slice());
    ++added;
  }
  if (added == 0) return 0;
  if (auto st = lease.GrowCount(b, MetaKey(index_, kSetSize, key), added); !st) return Fail(st.error());
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return static_cast<int64_t>(added);
}

Result<int64_t> DB::SRem(std::string_view key, std::span<const std::string> members) {
  return RemoveMembersOf(kSetSize, kSetMember, key, members);
}

Result<std::vector<std::string>> DB::SMembers(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  const std::string prefix = SubPrefix(index_, kSetMember, key);
  std::vector<std::string> out;
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
    out.emplace_back(k.substr(prefix.size()));
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<int64_t> DB::SIsMember(std::string_view key, std::string_view member) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  auto v = lease.Get(SubKey(index_, kSetMember, key, member));
  if (!v) return Fail(v.error());
  return *v ? 1 : 0;
}

Result<int64_t> DB::SCard(std::string_view key) { return MemberCount(kSetSize, key); }

Result<int64_t> DB::SClear(std::string_view key) { return ClearMembersOf(kSetSize, kSetMember, key); }

// ---- DB: sorted sets ----

Result<int64_t> DB::ZAdd(std::string_view key, std::span<const ScorePair> pairs) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kZSetMember, key));
  std::map<std::string_view, int64_t> last;  // a repeated member: the last score wins
  for (const auto& p : pairs) last.insert_or_assign(p.Member, p.Score);
  leveldb::WriteBatch b;
  uint64_t added = 0;
  for (const auto& [member, score] : last) {
    // Each member has two entries, one by member and one by score, which must change together.
    // Moving x from 5 to 9 deletes the score entry (5, x), stores 9 under x and adds (9, x); added
    // stays 0. A leftover (5, x) would make range reads return x twice.
    const std::string mk = SubKey(index_, kZSetMember, key, member);
    auto old = lease.Get(mk);
    if (!old) return Fail(old.error());
    if (*old) {
      const int64_t was = GetI64(**old);
      if (was == score) continue;
      b.Delete(ScoreKey(index_, key, was, member));
    } else {
      ++added;
    }
    b.Put(mk, I64(score));
    b.Put(ScoreKey(index_, key, score, member), leveldb::Slice());
  }
  if (auto st = lease.GrowCount(b, MetaKey(index_, kZSetSize, key), added); !st) return Fail(st.error());
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return static_cast<int64_t>(added);
}

Result<std::optional<int64_t>> DB::ZScore(std::string_view key, std::string_view member) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  auto v = lease.Get(SubKey(index_, kZSetMember, key, member));
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<int64_t>();
  return std::optional<int64_t>(GetI64(**v));
}

namespace {

// Removes the score and member entries of each pair and lowers the size, in
// one batch; how many were removed.
Result<int64_t> RemoveScored(auto& lease, int db, std::string_view key, const std::vector<ScorePair>& gone) {
  // Each pair must be stored with exactly this score and appear once, since the size is lowered by
  // gone.size(). The caller holds the stripe.
  if (gone.empty()) return 0;
  leveldb::WriteBatch b;
  for (const auto& p : gone) {
    b.Delete(ScoreKey(db, key, p.Score, p.Member));
    b.Delete(SubKey(db, kZSetMember, key, p.Member));
  }
  const std::string sk = MetaKey(db, kZSetSize, key);
  auto n = lease.Count(sk);
  if (!n) return Fail(n.error());
  lease.PutCount(b, sk, *n > gone.size() ? *n - gone.size() : 0);
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return static_cast<int64_t>(gone.size());
}

ScorePair ParseScoreKey(std::string_view k, std::size_t prefix_size) {
  // Eight score bytes follow the prefix and the rest is the member. For key z the prefix has 3 + 2
  // + 1 = 6 bytes, so the score fills bytes 6 to 13 and the member starts at 14.
  return {GetI64(k.substr(prefix_size, 8)), std::string(k.substr(prefix_size + 8))};
}

}  // namespace

Result<int64_t> DB::ZRem(std::string_view key, std::span<const std::string> members) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kZSetMember, key));
  std::vector<ScorePair> gone;
  for (auto m : Distinct(members)) {
    auto old = lease.Get(SubKey(index_, kZSetMember, key, m));
    if (!old) return Fail(old.error());
    // The stored score is needed to rebuild the key of the score entry. Members that do not exist
    // are left out.
    if (*old) gone.push_back({GetI64(**old), std::string(m)});
  }
  return RemoveScored(lease, index_, key, gone);
}

Result<int64_t> DB::ZCard(std::string_view key) { return MemberCount(kZSetSize, key); }

Result<int64_t> DB::ZClear(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kZSetMember, key));
  leveldb::WriteBatch b;
  // The score entries go into the batch here; ClearMembers then adds the member entries and the
  // size key to it.
  const std::string prefix = SubPrefix(index_, kZSetScore, key);
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
    b.Delete(ToSlice(k));
    return true;
  });
  if (!st) return Fail(st.error());
  auto n = ClearMembers(lease, b, index_, Kinds{kZSetSize, kZSetMember}, key);
  if (!n) return Fail(n.error());
  if (auto w = lease.Write(b); !w) return Fail(w.error());
  return static_cast<int64_t>(*n);
}

Result<std::vector<ScorePair>> DB::RangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                int count, bool reverse) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::vector<ScorePair> out;
  // A count of 0 gives nothing, while a negative count means no limit.
  if (offset < 0 || count == 0 || min > max) return out;
  const std::string prefix = SubPrefix(index_, kZSetScore, key);
  const std::string from = prefix + I64(min);
  // Every member at max lies below the end of the prefix ending in max.
  const std::string end = LeveldbPrefixEnd(prefix + I64(max));
  std::unique_ptr<leveldb::Iterator> it(lease.db->NewIterator(leveldb::ReadOptions()));
  if (reverse) {
    // Seek finds the first key at or after end, so one step back gives the last key in range. With
    // scores 1, 2, 3 and max 2 it lands on 3 and steps back to 2. When no key follows, the walk
    // starts at the last key of the database.
    it->Seek(ToSlice(end));
    if (it->Valid()) {
      it->Prev();
    } else {
      it->SeekToLast();
    }
  } else {
    it->Seek(ToSlice(from));
  }
  int skip = offset;
  for (; it->Valid(); reverse ? it->Prev() : it->Next()) {
    // Both ends are tested, because the start may land on a key outside the scores asked for or on
    // one of another structure.
    if (it->key().compare(ToSlice(from)) < 0 || it->key().compare(ToSlice(end)) >= 0) break;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(ParseScoreKey(ToView(it->key()), prefix.size()));
    if (count >= 0 && static_cast<int>(out.size()) >= count) break;
  }
  if (auto s = it->status(); !s.ok()) return Fail(FromStatus(s));
  return out;
}

Result<std::vector<ScorePair>> DB::ZRangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                 int count) {
  return RangeByScore(key, min, max, offset, count, false);
}

Result<std::vector<ScorePair>> DB::ZRevRangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                    int count) {
  return RangeByScore(key, min, max, offset, count, true);
}

Result<int64_t> DB::ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  if (min > max) return 0;
  std::lock_guard stripe(store_->StripeFor(index_, kZSetMember, key));
  const std::string prefix = SubPrefix(index_, kZSetScore, key);
  std::vector<ScorePair> gone;
  // The scan starts at the first member with score min and, through its second argument, ends
  // after the last one with score max.
  auto st = lease.Scan(prefix + I64(min), prefix + I64(max), [&](std::string_view k, std::string_view) {
    gone.push_back(ParseScoreKey(k, prefix.size()));
    return true;
  });
  if (!st) return Fail(st.error());
  return RemoveScored(lease, index_, key, gone);
}

Result<int64_t> DB::ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kZSetMember, key));
  const std::string sk = MetaKey(index_, kZSetSize, key);
  auto card_r = lease.Count(sk);
  if (!card_r) return Fail(card_r.error());
  const int64_t card = static_cast<int64_t>(*card_r);
  // Negative ranks count from the end, so the size is added before clamping. With 5 members, -2
  // and -1 become 3 and 4; a start still below 0 becomes 0.
  if (start < 0) start += card;
  if (stop < 0) stop += card;
  if (start < 0) start = 0;
  if (stop >= card) stop = card - 1;
  if (card == 0 || start > stop || start >= card) return 0;
  const std::string prefix = SubPrefix(index_, kZSetScore, key);
  std::vector<ScorePair> gone;
  int64_t rank = 0;
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
    if (rank >= start) gone.push_back(ParseScoreKey(k, prefix.size()));
    // With stop 4, the entry at rank 4 is taken, rank becomes 5 and the scan ends.
    return ++rank <= stop;
  });
  if (!st) return Fail(st.error());
  return RemoveScored(lease, index_, key, gone);
}

// ---- DB: lists ----

namespace {

// Elements hold consecutive indexes from head to head + len - 1. head may be negative, as pushes
// at the front count down.
struct ListMeta {
  int64_t head = 0;  // index of the first element
  int64_t len = 0;
};

Result<ListMeta> ReadListMeta(auto& lease, const std::string& meta_key) {
  auto v = lease.Get(meta_key);
  if (!v) return Fail(v.error());
  // A missing or too short record is read as an empty list.
  if (!*v || (*v)->size() < 16) return ListMeta{};
  return ListMeta{GetI64((*v)->substr(0, 8)), static_cast<int64_t>(GetU64((*v)->substr(8, 8)))};
}

void PutListMeta(leveldb::WriteBatch& b, const std::string& meta_key, ListMeta m) {
  if (m.len == 0) {
    b.Delete(meta_key);
    return;
  }
  std::string v = I64(m.head);
  PutU64(v, static_cast<uint64_t>(m.len));
  b.Put(meta_key, v);
}

}  // namespace

// Pushes the values one after the other and returns the new length. Pushing a and b at the head of
// an empty list puts a at -1 and b at -2, so reads give b, a; a later push of c at the tail gets
// index -2 + 2 = 0.
Result<int64_t> DB::Push(std::string_view key, std::span<const std::string> values, bool at_head) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kListElement, key));
  const std::string mk = MetaKey(index_, kListMeta, key);
  auto meta = ReadListMeta(lease, mk);
  if (!meta) return Fail(meta.error());
  leveldb::WriteBatch b;
  for (const auto& v : values) {
    const int64_t at = at_head ? --meta->head : meta->head + meta->len;
    ++meta->len;
    b.Put(SubKey(index_, kListElement, key, I64(at)), v);
  }
  PutListMeta(b, mk, *meta);
  if (auto st = lease.Write(b); !st) return Fail(st.error());
  return meta->len;
}

Result<int64_t> DB::LPush(std::string_view key, std::span<const std::string> values) {
  return Push(key, values, true);
}

Result<int64_t> DB::RPush(std::string_view key, std::span<const std::string> values) {
  return Push(key, values, false);
}

// Positions start at 0, negative ones count from the end, and both ends are included. With head -2
// and len 3, the range 0 to -1 becomes 0 to 2; the scan starts at index -2 and stops after 3
// elements.
Result<std::vector<std::string>> DB::LRange(std::string_view key, int64_t start, int64_t stop) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  auto meta = ReadListMeta(lease, MetaKey(index_, kListMeta, key));
  if (!meta) return Fail(meta.error());
  std::vector<std::string> out;
  const int64_t len = meta->len;
  if (start < 0) start += len;
  if (stop < 0) stop += len;
  if (start < 0) start = 0;
  if (stop >= len) stop = len - 1;
  if (len == 0 || start > stop) return out;
  const std::string prefix = SubPrefix(index_, kListElement, key);
  auto st = lease.Scan(prefix + I64(meta->head + start), prefix, [&](std::string_view, std::string_view v) {
    out.emplace_back(v);
    return static_cast<int64_t>(out.size()) < stop - start + 1;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<int64_t> DB::LLen(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  auto meta = ReadListMeta(lease, MetaKey(index_, kListMeta, key));
  if (!meta) return Fail(meta.error());
  return meta->len;
}

// Returns the length recorded before the elements were deleted.
Result<int64_t> DB::LClear(std::string_view key) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  ZL_LEASE(lease);
  std::lock_guard stripe(store_->StripeFor(index_, kListElement, key));
  const std::string mk = MetaKey(index_, kListMeta, key);
  auto meta = ReadListMeta(lease, mk);
  if (!meta) return Fail(meta.error());
  leveldb::WriteBatch b;
  const std::string prefix = SubPrefix(index_, kListElement, key);
  auto st = lease.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
    b.Delete(ToSlice(k));
    return true;
  });
  if (!st) return Fail(st.error());
  b.Delete(mk);
  if (auto w = lease.Write(b); !w) return Fail(w.error());
  return meta->len;
}

#undef ZL_LEASE

// ---- LedisDB ----

LedisDB::LedisDB(std::string path, StoreOptions options) : path_(std::move(path)), options_(options) {}

// Opens the store once, even when several threads call; the others wait. The outcome stays in
// status_, so a failed open is not tried again and later calls return the same error.
Status LedisDB::InitDB() {
  std::call_once(once_, [this] {
    StoreOptions o = options_;
    // Replaces the caller's setting, so the store has all kDatabases databases.
    o.databases = kDatabases;
    auto s = Store::Open(path_, o);
    if (!s) {
      status_ = Fail(s.error());
      return;
    }
    auto db = (*s)->Select(0);
    if (!db) {
      status_ = Fail(db.error());
      return;
    }
    store_ = std::move(*s);
    // db_ points to an object owned by store_. Moving the unique_ptr does not move the Store, so
    // the pointer taken above stays valid.
    db_ = *db;
  });
  return status_;
}

Result<std::unique_ptr<LedisDB>> CreateLedisDB(std::string path, StoreOptions options) {
  auto db = std::make_unique<LedisDB>(std::move(path), options);
  if (auto st = db->InitDB(); !st) return Fail(st.error());
  return db;
}

}  // namespace utils::ledis
