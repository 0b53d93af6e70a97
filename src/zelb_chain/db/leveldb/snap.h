// The pending-write overlay of one store: stored key -> pending value (which
// may be none) and a set of keys pending removal. Reads of the wrapper look
// here before the store; the write-outs of LevelDB move it to the store.
//
// Safe to share between threads: every operation takes `mu_`, writers
// exclusively, readers shared, each for the whole call including its store
// reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/string_hash.h"
#include "utils/thread_annotations.h"
#include "zelb_chain/db/leveldb/leveldb.h"

namespace zelb_chain::db::leveldb {

using StringHash = utils::StringHash;
using PendingMap = std::unordered_map<std::string, leveldb::Value, StringHash, std::equal_to<>>;
using RemovedSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// A write-out or a reset emptied the overlay while its writes were noted
// for undoing: what they changed has left it.
inline const Error& ErrUndoLost = ::utils::ErrorConstant("overlay emptied while its writes were noted");

class PendingUndo;

// The overlay's storage: one entry per key, a pending write (value or none)
// or a pending removal, so a key can never be both. Keys and values up to
// kOwnedValue bytes are copied into an arena of large blocks, found through
// one open-addressing index; a block write-out frees a few blocks instead of
// a node and two strings per key. Not thread-safe: LeveldbSnap locks it.
class PendingTable {
 public:
  enum class Kind : uint8_t { Erased, Write, Removal };
  struct Entry {
    // No member initializers: chunks of entries are allocated untouched.
    std::string_view key;
    char* data;  // the value's bytes (arena or owned_)
    std::size_t size;
    uint64_t hash;
    uint32_t owned;  // index in owned_ for large values, else kNoOwned
    Kind kind;
    bool has_value;  // a Write of a value; a Write without is "none"
    std::string_view value() const { return {data, size}; }
  };
  static constexpr uint32_t kNoOwned = UINT32_MAX;
  // Larger values keep their own string: taken over when moved in.
  static constexpr std::size_t kOwnedValue = 16 * 1024;
  // Arena block size; entries live in fixed chunks, so growing never moves
  // them.
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;

  PendingTable() = default;
  // Hands its arena blocks and entry chunks to a small process-wide spare
  // list, so the next write-outs' tables do not fault fresh pages in.
  ~PendingTable();
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;
  // Unchecked for the order: a table is swapped only under its owner's
  // exclusive lock, which keeps out every reader that could take order_mu_.
  void swap(PendingTable& o) noexcept NO_THREAD_SAFETY_ANALYSIS;

  const Entry* Find(std::string_view key) const;
  void Put(std::string_view key, const leveldb::Value& value);
  void Put(std::string_view key, leveldb::Value&& value);
  // The key joined from two parts, without a temporary string.
  void PutJoined(std::string_view head, std::string_view key, std::string_view value);
  void Remove(std::string_view key);
  // Drops the key's entry of the given kind, if any.
  void Erase(std::string_view key, Kind kind);
  // While set, every Put, PutJoined and Remove first notes the entry it
  // changes as it was (Erased for a key not pending).
  void SetUndo(PendingUndo* undo) { undo_ = undo; }
  // Puts every entry noted in undo back as it was, the latest change first.
  void Undo(const PendingUndo& undo);
  // Rebuilds the arena and index once most of them are dead. Moves every
  // key and value: callers hold no Entry or view across it.
  void Tidy() {
    if ((dead_ > kBlock && dead_ * 2 > used_) || (erased_ > 1024 && erased_ * 2 > count_)) Rebuild();
  }

  std::size_t writes() const { return writes_; }
  std::size_t removals() const { return removals_; }
  // The memory it holds: arena, entries, index and large values.
  std::size_t bytes() const;
  bool empty() const { return writes_ == 0 && removals_ == 0; }
  // Every entry, Erased ones included, in no particular order.
  class Entries {
   public:
    struct iterator {
      const PendingTable* t;
      std::size_t i;
      const Entry& operator*() const { return t->entry(i); }
      iterator& operator++() {
        ++i;
        return *this;
      }
      bool operator!=(const iterator& o) const { return i != o.i; }
    };
    explicit Entries(const PendingTable* t) : t_(t) {}
    iterator begin() const { return {t_, 0}; }
    iterator end() const { return {t_, t_->count_}; }

   private:
    const PendingTable* t_;
  };
  Entries entries() const { return Entries(this); }
  // Live entries of one kind in ascending key order.
  std::vector<const Entry*> Sorted(Kind kind) const;
  // Live entries of both kinds with keys in [start, stop], in no fixed
  // order. A key-ordered index of the entries made so far is extended once
  // enough new ones came, so a range read costs the range, not the table.
  // Callers may run it side by side (the owner's shared lock held).
  std::vector<const Entry*> InRange(std::string_view start, std::string_view stop) const;
  // New entries a range read walks one by one before it extends the index.
  static constexpr std::size_t kOrderTail = 512;
  // A longer tail is walked this many times before the index takes it in:
  // sorting a tail costs more than a few walks, and a table written out
  // after one range read (a counted block's) never needs its order.
  static constexpr std::size_t kTailWalks = 2;
  // From this many entries on, Sorted orders by byte passes.
  static constexpr std::size_t kRadixMin = 256;

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;  // kBlock, or more for one large key or value
  };
  void ExtendOrder() const REQUIRES(order_mu_);
  Entry& entry(std::size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  const Entry& entry(std::size_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }

  inline char* Alloc(std::size_t n);
  void Unalloc(std::size_t n) {  // the last Alloc only
    pos_ -= n;
    used_ -= n;
  }
  inline std::string_view CopyIn(std::string_view s);
  // The entry of key (inserting an Erased one, with the key in the arena,
  // when missing), key already written at the arena tail by the caller when
  // tail is true.
  Entry& Slot(std::string_view key, bool tail);
  void Assign(Entry& e, std::string_view v);
  uint32_t NewOwned(std::string&& v);
  inline void Release(Entry& e);  // forgets the value, counting its bytes dead
  inline void Count(const Entry& e, int d);
  void Grow();
  void Rebuild();
  void Unlink(std::size_t slot);
  static inline uint64_t KeyHash(std::string_view key);
  static constexpr uint64_t kTagMask = 0xffffffff00000000;
  static uint64_t Tag(uint64_t hash) { return hash & kTagMask; }
  // A key's first slot, from the hash's high half: the same for the hash
  // and for its slot value, so growing reads only the index.
  static std::size_t Home(uint64_t hash_or_slot, std::size_t mask) {
    return static_cast<std::size_t>(hash_or_slot >> 32) & mask;
  }
  static std::size_t At(uint64_t slot) { return static_cast<std::size_t>(slot & 0xffffffff) - 1; }

  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  std::size_t pos_ = 0, cap_ = 0;
  std::size_t used_ = 0, dead_ = 0;  // arena bytes handed out / no longer referenced
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::size_t count_ = 0;            // entries made; Erased ones are gaps until Tidy
  std::size_t erased_ = 0;
  // Per slot the hash's high half and the entry index + 1 (0: empty), so a
  // probe reads an entry only when the hashes agree.
  std::vector<uint64_t> index_;
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<uint32_t> free_owned_;
  std::size_t writes_ = 0, removals_ = 0;
  // Entries [0, ordered_) by key, Erased ones included until a rebuild.
  // Readers of one table share its owner's lock, and InRange extends the
  // order under this one.
  mutable utils::Mutex order_mu_;
  mutable std::vector<uint32_t> order_ GUARDED_BY(order_mu_);
  mutable std::size_t ordered_ GUARDED_BY(order_mu_) = 0;
  // Range reads that walked the unordered tail since the index last grew.
  mutable std::size_t tail_walks_ GUARDED_BY(order_mu_) = 0;
  PendingUndo* undo_ = nullptr;  // stays with its table: swap leaves it
};

// The states entries had before a run of changes, in the order of the
// changes: keys and values side by side in one buffer, so that noting costs
// a copy of the bytes and no allocation per key.
class PendingUndo {
 public:
  void Note(const PendingTable::Entry& e) {
    const bool value = e.kind == PendingTable::Kind::Write && e.has_value;
    recs_.push_back(Rec{.at = bytes_.size(), .key = e.key.size(), .value = value ? e.size : 0, .kind = e.kind,
                        .has_value = value});
    bytes_.append(e.key);
    if (value) bytes_.append(e.value());
  }
  bool empty() const { return recs_.empty(); }

 private:
  friend class PendingTable;
  struct Rec {
    std::size_t at, key, value;
    PendingTable::Kind kind;
    bool has_value;
  };
  std::string bytes_;
  std::vector<Rec> recs_;
};

// The positions of keys in ascending byte order, equal keys in their given
// order: byte passes over eight bytes after the head a group of keys
// shares, std::sort for small groups.
std::vector<uint32_t> KeyOrder(const std::vector<std::string_view>& keys);

class LeveldbSnap {
 public:
  explicit LeveldbSnap(::leveldb::DB* db) : db_(db) {}

  Status Put(std::string stored, leveldb::Value value);
  // Put of the stored key head + key, copying the value once.
  Status PutJoined(std::string_view head, std::string_view key, std::string_view value);
  // The same for each pair, the lock taken once.
  Status PutJoined(std::string_view head, std::span<const KVView> pairs);
  // Pending removal: no value; pending write: its value; else the store,
  // with ErrNotFound for a missing key.
  Result<leveldb::Value> Get(std::string_view stored);
  // Get of head ‖ key for each key, the shared lock taken once per run of
  // keys: a missing key reads as none. A failed store read fails the whole.
  Result<std::vector<leveldb::Value>> GetJoined(std::string_view head, std::span<const std::string_view> keys);
  // One store iterator for all keys; a key the store lacks reads as empty.
  Result<std::vector<leveldb::Value>> MGet(const std::vector<std::string>& stored);
  void Del(const std::vector<std::string>& stored);
  // Del of the stored keys head ‖ key.
  void DelJoined(std::string_view head, const std::vector<std::string_view>& keys);
  // Store keys in [start, stop) and pending keys in [start, stop] become
  // pending removals.
  void DelInRange(std::string_view start, std::string_view stop);
  // Store entries in [start, stop), then pending removals and writes in
  // [start, stop] applied. A store scan that fails is an error, never a
  // range with fewer records.
  Result<std::map<std::string, leveldb::Value>> GetInRange(std::string_view start, std::string_view stop);
  // The same records in ascending key order, each handed to fn as views
  // valid during the call (a pending write of none as empty), without
  // building a map: under the shared lock, one store scan merged with the
  // sorted pending entries of the range. A store scan that fails ends it
  // with the error (fn may have seen some records).
  Status ForEachInRange(std::string_view start, std::string_view stop,
                      const std::function<void(std::string_view key, std::string_view value)>& fn);
  static bool checkKeyInRange(std::string_view key, std::string_view start, std::string_view stop) {
    return start <= key && key <= stop;
  }
  // Pending removal: false; pending write: true; else whether the store has it.
  Result<bool> Has(std::string_view stored);
  // False only when no key beginning with the stored prefix is pending or
  // stored (a pending removal counts as one), so a caller may skip the
  // per-key reads of a family the stores hold nothing of.
  Result<bool> MayHoldUnder(std::string_view prefix);

  // Write-outs through b, each one atomic batch under mu_ and then b's lock
  // (never the reverse). On a failed write nothing of the overlay changes.
  //
  // Everything pending in key order, deletes before puts, then the extra
  // pairs in list order under head ‖ key (none written as empty); the
  // overlay is emptied and seq raised as `emptying` says.
  // A prepared `ahead` is committed as it is when it was made from this
  // overlay, with the same extra pairs and head, and the write count
  // (writes()) is unchanged since; otherwise the batch is encoded afresh. It
  // is used up either way.
  Status WriteAll(Batch& b, const std::vector<KVPair>& extra, std::string_view head, Emptying emptying,
                  PreparedWrite* ahead = nullptr);
  // Encodes WriteAll's batch into `ahead` under the shared lock: readers go
  // on meanwhile, and only the commit needs the exclusive one.
  void Prepare(PreparedWrite& ahead, const std::vector<KVPair>& extra, std::string_view head) const;
  // The pending removals, then writes, under any of the heads (a key under
  // two heads is written twice); those written leave the overlay, seq stays.
  // `locked`, when given, receives the time both locks were held.
  Status WriteHeads(Batch& b, const std::vector<std::string>& heads,
                    std::chrono::steady_clock::time_point* locked = nullptr);
  // Drops everything pending and raises seq.
  void Reset();

  // From now on the calling thread's writes to the overlay (and only its
  // own) note what they change, so that UndoWrites can put it back: the
  // undoing costs what those writes wrote, not what the overlay holds.
  // False when noting is open already.
  bool BeginUndo();
  // Puts back every entry the noted writes changed and ends the noting;
  // ErrUndoLost when a write-out or reset emptied the overlay meanwhile.
  Status UndoWrites();
  // Keeps the noted writes and ends the noting.
  void EndUndo();
  // The noting the calling thread opened, 0 when none: a helper thread
  // that the opener waits for joins it with JoinUndo, and its writes are
  // then noted too (until LeaveUndo).
  uint64_t UndoId() const;
  void JoinUndo(uint64_t id);
  void LeaveUndo(uint64_t id);

  // Copies, so a caller may read them while writers run.
  PendingMap GetKeys() const;
  RemovedSet GetRem() const;
  uint64_t seq() const;
  // Raised after every write to the overlay or, through the owner's
  // batches, to the store: values read while it stayed the same are still
  // the current ones.
  uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

  // A write-out's table is kept for point reads while it holds no more
  // than this.
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

 private:
  friend class LevelDB;
  void Wrote() { writes_.fetch_add(1, std::memory_order_acq_rel); }
  // The store's value of stored as the last write-outs left it (a write of
  // none as empty, a removal as missing), or null when they do not know
  // it; mu_ held.
  const PendingTable::Entry* Written(std::string_view stored) const REQUIRES_SHARED(mu_);
  // Forgets the kept write-outs into the given tables (freed by the caller
  // after the lock); mu_ held exclusively.
  void DropWritten(PendingTable& a, PendingTable& b) REQUIRES(mu_);
  // WriteAll's records in their order into out (a Batch or a PreparedWrite).
  template <class Out>
  void Encode(Out& out, const std::vector<KVPair>& extra, std::string_view head) const REQUIRES_SHARED(mu_);

  // The undo log for a change the calling thread makes now; mu_ held
  // exclusively.
  PendingUndo* NotingLog() REQUIRES(mu_);

  ::leveldb::DB* db_;
  mutable utils::SharedMutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;  // emptyings so far
  PendingTable table_ GUARDED_BY(mu_);
  std::atomic<uint64_t> writes_{0};
  // The entries of the last two write-outs, newest first, so that a value
  // written lately is read without a store read. They stand for the store
  // only while no other write reached it: every store write raises stores_
  // before and after it, and they count while stores_ is still keptAt_.
  PendingTable newest_ GUARDED_BY(mu_), older_ GUARDED_BY(mu_);
  uint64_t keptAt_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> stores_{0};
  struct Undo {
    std::thread::id owner;
    uint64_t id = 0;
    PendingUndo log;
    bool lost = false;
  };
  std::unique_ptr<Undo> undo_ GUARDED_BY(mu_);
};

}  // namespace zelb_chain::db::leveldb
