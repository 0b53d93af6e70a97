/*
 * Keeps writes in memory in front of a LevelDB store and hands them to it in batches. PendingTable
 * is the overlay: an open-addressed index of 64-bit words leads to entries held in chunks, whose
 * keys and small values lie in arena blocks and whose large values are strings of their own.
 * LeveldbSnap guards that table with mu_; point reads ask it first, then the store, and Get and
 * GetJoined try the last kept write-outs in between. Its changing methods take the writer lock,
 * apply the change, let Tidy compact the table, then call Wrote. An undo log can note the
 * overwritten state so that UndoWrites puts it back, until WriteAll or Reset empties the table.
 */
#include "zelb_chain/db/leveldb/snap.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "utils/codec.h"
#include "utils/leveldb_key.h"

namespace zelb_chain::db::leveldb {

// PendingTable.

namespace {

// Goes through memcpy because p need not be aligned to eight bytes.
uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t Mix(uint64_t a, uint64_t b) {
  // The full 128-bit product is folded, high half into low half, so the high bits of both inputs
  // also reach the low bits of the result.
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Bytes two keys share from the start, at most n.
static_assert(std::endian::native == std::endian::little, "the first differing byte is the lowest");
std::size_t Common(const char* a, const char* b, std::size_t n) {
  std::size_t m = 0;
  while (m + 8 <= n) {
    // XOR leaves zero bits where the keys agree. If they first differ in byte 3 of the word, the
    // lowest set bit is one of 24 to 31, and dividing by 8 gives 3.
    if (const uint64_t d = Load8(a + m) ^ Load8(b + m); d != 0) return m + std::countr_zero(d) / 8;
    m += 8;
  }
  while (m < n && a[m] == b[m]) ++m;
  return m;
}

}  // namespace

// A multiply-mix hash, inlined: the library's string hash is a call and a
// loop per key.
[[gnu::always_inline]] inline uint64_t PendingTable::KeyHash(std::string_view key) {
  // The length is mixed into the start value, because the reads below overlap for short keys and
  // would not show the length by themselves.
  constexpr uint64_t k0 = 0x9e3779b97f4a7c15, k1 = 0xbf58476d1ce4e5b9, k2 = 0x94d049bb133111eb;
  const char* p = key.data();
  std::size_t n = key.size();
  uint64_t h = k0 ^ n;
  // Stops at 16 bytes or fewer, not at zero, so a key that is not empty always leaves 1 to 16
  // bytes for the tail step.
  while (n > 16) {
    h = Mix(Load8(p) ^ k1, Load8(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    // The two loads may overlap: a 12-byte tail is read as bytes 0-7 and 4-11. This covers 8 to 16
    // bytes without a loop and without reading past the key.
    a = Load8(p);
    b = Load8(p + n - 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    // One to three bytes: first, middle and last. With n = 1 all three are the same byte, with n =
    // 2 the second byte is read twice.
    a = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16 |
        static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 | static_cast<uint8_t>(p[n - 1]);
  }
  return Mix(a ^ k1, b ^ h ^ k2) ^ h;
}

namespace {

// Freed blocks of one size kept for reuse, up to kMax of them. Never
// destroyed: tables may be freed during exit.
template <class T, std::size_t N, std::size_t kMax>
class Spares {
 public:
  // Returns a block with undefined contents, either reused or freshly allocated. The lock is let
  // go before allocating, so a slow allocation does not hold up other threads.
  static std::unique_ptr<T[]> Take() {
    {
      auto& s = state();
      utils::MutexLock lock(s.mu);
      if (!s.free.empty()) {
        auto p = std::move(s.free.back());
        s.free.pop_back();
        return p;
      }
    }
    return std::make_unique_for_overwrite<T[]>(N);
  }
  static void Give(std::unique_ptr<T[]> p) {
    auto& s = state();
    utils::MutexLock lock(s.mu);
    // Beyond kMax the block is not kept, and its unique_ptr frees it. This bounds the memory the
    // pool holds after a large table has gone.
    if (s.free.size() < kMax) s.free.push_back(std::move(p));
  }

 private:
  struct State {
    utils::Mutex mu;
    std::vector<std::unique_ptr<T[]>> free GUARDED_BY(mu);
  };
  static State& state() {
    static State* s = new State;
    return *s;
  }
};

}  // namespace

using SpareBlocks = Spares<char, PendingTable::kBlock, 24>;
using SpareChunks = Spares<PendingTable::Entry, PendingTable::kChunk, 32>;

PendingTable::~PendingTable() {
  for (auto& b : blocks_) {
    // Blocks of another size were made for a single oversized request and do not fit the pool, so
    // the vector frees them.
    if (b.size == kBlock) SpareBlocks::Give(std::move(b.bytes));
  }
  for (auto& c : chunks_) SpareChunks::Give(std::move(c));
}

// Exchanges contents without moving any entry or arena byte, so pointers to entries stay valid and
// now belong to the other table. The undo pointer is not exchanged: it stays with the object, so a
// rebuild in the middle of a noted write does not stop the noting.
void PendingTable::swap(PendingTable& o) noexcept {
  using std::swap;
  swap(blocks_, o.blocks_);
  swap(cur_, o.cur_);
  swap(pos_, o.pos_);
  swap(cap_, o.cap_);
  swap(used_, o.used_);
  swap(dead_, o.dead_);
  swap(chunks_, o.chunks_);
  swap(count_, o.count_);
  swap(erased_, o.erased_);
  swap(index_, o.index_);
  swap(owned_, o.owned_);
  swap(free_owned_, o.free_owned_);
  swap(writes_, o.writes_);
  swap(removals_, o.removals_);
  swap(order_, o.order_);
  swap(ordered_, o.ordered_);
  swap(tail_walks_, o.tail_walks_);
}

[[gnu::always_inline]] inline char* PendingTable::Alloc(std::size_t n) {
  // An empty request yields null and opens no block; callers must skip memcpy for it, as CopyIn
  // does.
  if (n == 0) return nullptr;
  if (cap_ - pos_ < n) {
    // A request above kBlock gets a block of exactly its size, which it fills, so the next
    // allocation opens another one. What was left of the previous block is not used again.
    std::size_t size = std::max(kBlock, n);
    blocks_.push_back({size == kBlock ? SpareBlocks::Take() : std::make_unique_for_overwrite<char[]>(size), size});
    cur_ = blocks_.back().bytes.get();
    pos_ = 0;
    cap_ = size;
  }
  char* p = cur_ + pos_;
  pos_ += n;
  used_ += n;
  return p;
}

[[gnu::always_inline]] inline std::string_view PendingTable::CopyIn(std::string_view s) {
  char* p = Alloc(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// Makes the index larger and places the slot words again. The size stays a power of two, which the
// masks rely on, and at least a quarter of the slots stays empty, so probing loops meet a zero and
// end.
void PendingTable::Grow() {
  std::size_t n = index_.empty() ? 64 : index_.size() * 2;
  while (n * 3 < (count_ + 1) * 4) n *= 2;
  // The slots carry what placing them needs: no entry is read.
  std::vector<uint64_t> old(n, 0);
  old.swap(index_);
  const std::size_t mask = n - 1;
  for (uint64_t v : old) {
    if (v == 0) continue;
    // Home has to give the same slot for a stored word as for the full hash it came from,
    // otherwise Find would start probing at the wrong place.
    std::size_t i = Home(v, mask);
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = v;
  }
}

// Returns null when the key has no live entry. A removal is an entry too, so callers have to look
// at the kind before taking the key as present.
const PendingTable::Entry* PendingTable::Find(std::string_view key) const {
  if (index_.empty()) return nullptr;
  const uint64_t h = KeyHash(key);
  const uint64_t tag = Tag(h);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = Home(h, mask); index_[i] != 0; i = (i + 1) & mask) {
    // Comparing tags first skips most foreign slots without touching their entries, which would
    // likely be cache misses. Equal tags prove nothing yet: the full hash and the key decide.
    if ((index_[i] & kTagMask) != tag) continue;
    const Entry& e = entry(At(index_[i]));
    if (e.hash == h && e.key == key) return &e;
  }
  return nullptr;
}

// Counts memory held, not memory in use: whole chunks and blocks, including erased entries and
// dead bytes. WriteAll compares this with kKeptBytes.
std::size_t PendingTable::bytes() const {
  std::size_t n = chunks_.size() * kChunk * sizeof(Entry) + index_.size() * sizeof(uint64_t);
  for (const auto& b : blocks_) n += b.size;
  for (const auto& o : owned_) n += o ? o->size() : 0;
  return n;
}

// Finds the entry of a key or appends a new one. A new entry starts as Erased, so Count(e, -1)
// leaves the counters alone and an undo note records that the key was absent; the caller must then
// set the real kind. With tail set, key must be the latest allocation in this table's arena.
PendingTable::Entry& PendingTable::Slot(std::string_view key, bool tail) {
  // Grows at three quarters full: 64 slots take 48 entries, and the 49th gives 196 > 192. count_
  // also includes erased entries, so the index is never fuller than this. It happens before
  // probing because growing moves the slots.
  if ((count_ + 1) * 4 > index_.size() * 3) Grow();
  const uint64_t h = KeyHash(key);
  const uint64_t tag = Tag(h);
  const std::size_t mask = index_.size() - 1;
  std::size_t i = Home(h, mask);
  for (; index_[i] != 0; i = (i + 1) & mask) {
    if ((index_[i] & kTagMask) != tag) continue;
    Entry& e = entry(At(index_[i]));
    if (e.hash == h && e.key == key) {
      // The joined key was written to the arena just to look it up. The entry has its own copy, so
      // those last bytes are given back.
      if (tail) Unalloc(key.size());
      return e;
    }
  }
  // Entries live in chunks of fixed size that are never reallocated, so references and pointers to
  // them survive later insertions.
  if ((count_ & (kChunk - 1)) == 0 && (count_ >> kChunkBits) == chunks_.size()) {
    chunks_.push_back(SpareChunks::Take());
  }
  const std::string_view stored = tail ? key : CopyIn(key);
  Entry& e = entry(count_++);
  e = Entry{.key = stored,
            .data = nullptr,
            .size = 0,
            .hash = h,
            .owned = kNoOwned,
            .kind = Kind::Erased,
            .has_value = false};
  // count_ was already raised, so the stored position is one-based and a used slot is never 0, the
  // mark of an empty one.
  index_[i] = tag | count_;
  return e;
}

// Linear probing without tombstones: the entries after the freed slot that
// could have sat in it move back.
void PendingTable::Unlink(std::size_t slot) {
  // Takes the index word out, while the entry itself stays in its chunk. Example with mask 7 and
  // slot 2 freed: an entry in slot 3 with home 3 stays, one in slot 4 with home 2 moves to slot 2,
  // and slot 4 becomes the hole to fill.
  const std::size_t mask = index_.size() - 1;
  std::size_t i = slot;
  for (std::size_t j = (i + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = Home(index_[j], mask);
    // Stays when its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = 0;
}

[[gnu::always_inline]] inline void PendingTable::Count(const Entry& e, int d) {
  // Erased entries count in neither total. Changes of kind are bracketed by Count(e, -1) before
  // and Count(e, 1) after, which keeps both totals exact.
  if (e.kind == Kind::Write) writes_ += d;
  if (e.kind == Kind::Removal) removals_ += d;
}

[[gnu::always_inline]] inline void PendingTable::Release(Entry& e) {
  // Drops the value but neither the key nor the kind. An owned string is freed at once and its
  // place reused; arena bytes cannot be freed singly, so they are added to dead_.
  if (e.owned != kNoOwned) {
    owned_[e.owned].reset();
    free_owned_.push_back(e.owned);
    e.owned = kNoOwned;
  } else {
    dead_ += e.size;
  }
  e.data = nullptr;
  e.size = 0;
  e.has_value = false;
}

uint32_t PendingTable::NewOwned(std::string&& v) {
  uint32_t k;
  if (free_owned_.empty()) {
    k = static_cast<uint32_t>(owned_.size());
    owned_.push_back(nullptr);
  } else {
    k = free_owned_.back();
    free_owned_.pop_back();
  }
  // The string sits behind a unique_ptr so that its address, and with it the data pointer kept in
  // the entry, does not change when owned_ grows.
  owned_[k] = std::make_unique<std::string>(std::move(v));
  return k;
}

// Sets the value bytes only; kind, has_value and the counters are left to the caller.
void PendingTable::Assign(Entry& e, std::string_view v) {
  if (e.owned == kNoOwned && e.data != nullptr && v.size() <= e.size && v.size() <= kOwnedValue) {
    // Rewritten in place: a counter updated many times between write-outs
    // does not grow the arena.
    std::memmove(e.data, v.data(), v.size());
    // A 20-byte value replaced by one of 8 bytes leaves 12 dead bytes. The entry forgets the
    // larger room, so a later 20-byte value is given new space.
    dead_ += e.size - v.size();
    e.size = v.size();
    return;
  }
  Release(e);
  if (v.size() > kOwnedValue) {
    e.owned = NewOwned(std::string(v));
    e.data = owned_[e.owned]->data();
  } else {
    e.data = const_cast<char*>(CopyIn(v).data());
  }
  e.size = v.size();
}

// The order matters: the undo note must see the old value before Assign or Release destroys it,
// and the old kind must be counted out before it changes.
void PendingTable::Put(std::string_view key, const leveldb::Value& value) {
  Entry& e = Slot(key, false);
  if (undo_) undo_->Note(e);
  Count(e, -1);
  if (value) {
    Assign(e, *value);
  } else {
    Release(e);
  }
  e.kind = Kind::Write;
  e.has_value = value.has_value();
  Count(e, 1);
}

void PendingTable::Put(std::string_view key, leveldb::Value&& value) {
  // Short or absent values take the copying path into the arena; a large one is moved in, which
  // saves copying its bytes.
  if (!value || value->size() <= kOwnedValue) return Put(key, static_cast<const leveldb::Value&>(value));
  Entry& e = Slot(key, false);
  if (undo_) undo_->Note(e);
  Count(e, -1);
  Release(e);
  e.owned = NewOwned(std::move(*value));
  e.data = owned_[e.owned]->data();
  e.size = owned_[e.owned]->size();
  e.kind = Kind::Write;
  e.has_value = true;
  Count(e, 1);
}

// Builds head plus key directly in the arena, so a new key needs no temporary string and no second
// copy.
void PendingTable::PutJoined(std::string_view head, std::string_view key, std::string_view value) {
  const std::size_t n = head.size() + key.size();
  char* p = Alloc(n);
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!key.empty()) std::memcpy(p + head.size(), key.data(), key.size());
  Entry& e = Slot({p, n}, true);
  if (undo_) undo_->Note(e);
  Count(e, -1);
  Assign(e, value);
  e.kind = Kind::Write;
  e.has_value = true;
  Count(e, 1);
}

// Creates an entry even when the table does not hold the key: the overlay cannot know whether the
// store does, and the removal has to hide a stored value and reach the store later.
void PendingTable::Remove(std::string_view key) {
  Entry& e = Slot(key, false);
  if (undo_) undo_->Note(e);
  Count(e, -1);
  Release(e);
  e.kind = Kind::Removal;
  Count(e, 1);
}

// Forgets a key altogether, so reads fall through to the store again. It acts only if the entry
// still has the given kind. The key bytes stay readable, though they now count as dead.
void PendingTable::Erase(std::string_view key, Kind kind) {
  if (index_.empty()) return;
  const uint64_t h = KeyHash(key);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = Home(h, mask); index_[i] != 0; i = (i + 1) & mask) {
    Entry& e = entry(At(index_[i]));
    if (e.hash != h || e.key != key) continue;
    if (e.kind != kind) return;
    Count(e, -1);
    Release(e);
    dead_ += e.key.size();
    e.kind = Kind::Erased;
    ++erased_;
    Unlink(i);
    return;
  }
}

void PendingTable::Undo(const PendingUndo& undo) {
  // Goes backwards so that the oldest note of a key has the last word. A key that was new, then
  // rewritten, has the notes "Erased" and "Write v1": v1 is put back first, then the key is
  // erased.
  for (auto r = undo.recs_.rbegin(); r != undo.recs_.rend(); ++r) {
    const std::string_view key(undo.bytes_.data() + r->at, r->key);
    switch (r->kind) {
      case Kind::Erased:
        // Erase wants the kind the entry has now, not the noted one, so it is looked up.
        if (const Entry* e = Find(key)) Erase(key, e->kind);
        break;
      case Kind::Write:
        if (r->has_value) {
          Put(key, leveldb::Value(std::string(undo.bytes_.data() + r->at + r->key, r->value)));
        } else {
          Put(key, leveldb::Value());
        }
        break;
      case Kind::Removal:
        Remove(key);
        break;
    }
  }
}

// Copies the live entries to a new table in their insertion order, leaving erased ones and dead
// bytes behind. Entry pointers and key views taken earlier must not be used afterwards. The sorted
// order starts out empty again.
void PendingTable::Rebuild() {
  PendingTable n;
  for (std::size_t k = 0; k < count_; ++k) {
    Entry& e = entry(k);
    if (e.kind == Kind::Erased) continue;
    Entry& ne = n.Slot(e.key, false);
    ne.kind = e.kind;
    ne.has_value = e.has_value;
    if (e.owned != kNoOwned) {
      // Large values are moved, not copied, and the data pointer is taken afresh from the string's
      // new home.
      ne.owned = n.NewOwned(std::move(*owned_[e.owned]));
      ne.data = n.owned_[ne.owned]->data();
    } else if (e.size > 0) {
      ne.data = const_cast<char*>(n.CopyIn(e.value()).data());
    }
    ne.size = e.size;
    n.Count(ne, 1);
  }
  swap(n);
}

namespace {

struct OrderItem {
  uint64_t head;
  uint32_t at;
};

// Orders items[0, n), which are in ascending `at` order, by key and then
// `at`; spare is scratch of n items.
void OrderRange(const std::vector<std::string_view>& keys, OrderItem* items, OrderItem* spare, std::size_t n) {
  // Keys of one family share a long head ("00 01 account-..."): compare
  // eight bytes after the head this range shares as one integer, the rest
  // only on a tie.
  const std::string_view first = keys[items[0].at];
  // Shrinks to what all keys of the range share and may reach 0. It is never longer than the
  // shortest key, so the substr calls below stay within bounds.
  std::size_t lcp = first.size();
  for (std::size_t i = 1; i < n && lcp > 0; ++i) {
    const std::string_view k = keys[items[i].at];
    lcp = Common(first.data(), k.data(), std::min(lcp, k.size()));
  }
  auto tail_less = [&keys, lcp](const OrderItem& a, const OrderItem& b) {
    const std::string_view ka = keys[a.at].substr(lcp), kb = keys[b.at].substr(lcp);
    if (const int c = ka.compare(kb); c != 0) return c < 0;
    return a.at < b.at;
  };
  if (n < PendingTable::kRadixMin) {
    std::sort(items, items + n, tail_less);
    return;
  }
  // Stable byte passes over the heads, low byte first, skipping the bytes
  // all heads share: a few linear passes instead of n log n comparisons
  // through scattered keys.
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  std::array<std::array<uint32_t, 256>, 8> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    // Heads are big-endian so that comparing them as integers gives the order of the bytes. The
    // histograms for all eight passes are taken at once, since moving items does not change them.
    const uint64_t h = items[i].head = utils::BigEndianHeadAt(keys[items[i].at], lcp);
    all_or |= h;
    all_and &= h;
    for (std::size_t b = 0; b < 8; ++b) ++counts[b][(h >> (8 * b)) & 0xff];
  }
  // A bit is set where at least two heads differ: for 0x12 and 0x13, OR is 0x13, AND is 0x12 and
  // the result is 0x01. A byte without such bits needs no pass.
  const uint64_t varying = all_or ^ all_and;
  OrderItem* from = items;
  OrderItem* to = spare;
  for (std::size_t b = 0; b < 8; ++b) {
    if (((varying >> (8 * b)) & 0xff) == 0) continue;
    uint32_t at = 0;
    // Turns the counts into start positions: {2, 0, 3} becomes {0, 2, 2}. Each position then
    // advances as its items are placed, and filling from the front keeps the pass stable.
    for (auto& c : counts[b]) at += std::exchange(c, at);
    for (std::size_t i = 0; i < n; ++i) to[counts[b][(from[i].head >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  // After an odd number of passes the result lies in spare and has to come back.
  if (from != items) std::memcpy(items, from, n * sizeof(OrderItem));
  // Equal heads: the bytes after them decide, by the same passes while the
  // group is large and every key goes on.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    bool longer = keys[items[i].at].size() > lcp + 8;
    for (; j < n && items[j].head == items[i].head; ++j) longer = longer && keys[items[j].at].size() > lcp + 8;
    if (j - i > 1) {
      if (longer) {
        // The recursion ends because the group shares the eight head bytes as well, so its common
        // prefix is at least eight longer. Identical keys do not loop: their prefix is the whole
        // key, so longer turns false.
        OrderRange(keys, items + i, spare + i, j - i);
      } else {
        std::sort(items + i, items + j, tail_less);
      }
    }
    i = j;
  }
}

}  // namespace

// Returns the positions of the keys in ascending key order, equal keys in their original order:
// {"b", "a", "b"} gives {1, 0, 2}. Positions are 32-bit, which limits the number of keys.
std::vector<uint32_t> KeyOrder(const std::vector<std::string_view>& keys) {
  std::vector<uint32_t> out(keys.size());
  if (keys.empty()) return out;
  std::vector<OrderItem> items(keys.size()), spare(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) items[i] = {0, static_cast<uint32_t>(i)};
  OrderRange(keys, items.data(), spare.data(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = items[i].at;
  return out;
}

std::vector<const PendingTable::Entry*> PendingTable::Sorted(Kind kind) const {
  std::vector<const Entry*> found;
  found.reserve(kind == Kind::Write ? writes_ : removals_);
  for (const auto& e : entries()) {
    if (e.kind == kind) found.push_back(&e);
  }
  if (found.size() < 2) return found;
  std::vector<std::string_view> keys;
  keys.reserve(found.size());
  for (const auto* e : found) keys.push_back(e->key);
  std::vector<const Entry*> out;
  out.reserve(found.size());
  for (uint32_t i : KeyOrder(keys)) out.push_back(found[i]);
  return out;
}

// Brings the entries from ordered_ on into the sorted index: the new part is sorted alone, then
// merged, which is cheaper than sorting everything. A key erased and put again can appear twice,
// with the old entry marked Erased. Runs under order_mu_.
void PendingTable::ExtendOrder() const {
  const std::size_t from = order_.size();
  for (std::size_t i = ordered_; i < count_; ++i) {
    if (entry(i).kind != Kind::Erased) order_.push_back(static_cast<uint32_t>(i));
  }
  auto less = [this](uint32_t a, uint32_t b) { return entry(a).key < entry(b).key; };
  std::sort(order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end(), less);
  std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end(), less);
  ordered_ = count_;
  tail_walks_ = 0;
}

// Returns the live entries from start to stop, both ends included. The indexed ones come first in
// key order, the newer ones after them in insertion order, so a caller that needs order must sort.
std::vector<const PendingTable::Entry*> PendingTable::InRange(std::string_view start, std::string_view stop) const {
  std::vector<const Entry*> out;
  // Callers may hold mu_ just for reading, and this const method can still change the order, so a
  // lock of its own keeps concurrent readers apart.
  utils::MutexLock lock(order_mu_);
  // The tail is merged once it is long and has been walked more than kTailWalks times, so a single
  // range read after many writes does not pay for a sort. The counter rises only while the tail is
  // too long, because && stops before it.
  if (count_ - ordered_ > std::max(kOrderTail, ordered_ / 16) && ++tail_walks_ > kTailWalks) ExtendOrder();
  // An erased entry keeps its key bytes until the rebuild that drops the
  // index, so it still orders.
  auto it = std::lower_bound(order_.begin(), order_.end(), start,
                             [this](uint32_t i, std::string_view k) { return entry(i).key < k; });
  for (; it != order_.end(); ++it) {
    const Entry& e = entry(*it);
    if (e.key > stop) break;
    if (e.kind != Kind::Erased) out.push_back(&e);
  }
  for (std::size_t i = ordered_; i < count_; ++i) {
    const Entry& e = entry(i);
    if (e.kind != Kind::Erased && start <= e.key && e.key <= stop) out.push_back(&e);
  }
  return out;
}

// LeveldbSnap.

namespace {

leveldb::Value ValueOf(const PendingTable::Entry& e) {
  // Nullopt means a write without a value, which is different from an empty string.
  if (!e.has_value) return std::nullopt;
  return std::string(e.value());
}

// Notes the changes of one write into the overlay's undo log, if the
// writing thread keeps one.
class NoteScope {
 public:
  // A null log means nothing is noted. The destructor resets the pointer, so it cannot outlive
  // this write and point to a freed log.
  NoteScope(PendingTable& t, PendingUndo* undo) : t_(t) { t_.SetUndo(undo); }
  ~NoteScope() { t_.SetUndo(nullptr); }
  NoteScope(const NoteScope&) = delete;
  NoteScope& operator=(const NoteScope&) = delete;

 private:
  PendingTable& t_;
};

}  // namespace

namespace {

// The notings this thread has joined, by overlay.
thread_local std::vector<std::pair<const LeveldbSnap*, uint64_t>> joinedUndos;
// Ids are unique in the process, so a joining left over from an earlier undo, even at the same
// address, does not match a new one.
std::atomic<uint64_t> lastUndoId{0};

bool Joined(const LeveldbSnap* snap, uint64_t id) {
  return std::find(joinedUndos.begin(), joinedUndos.end(), std::pair{snap, id}) != joinedUndos.end();
}

}  // namespace

// Returns the log if the calling thread began the undo or joined it, otherwise null: writes of
// other threads are not noted and so not undone. Reads undo_, so mu_ must be held.
PendingUndo* LeveldbSnap::NotingLog() {
  if (!undo_ || undo_->lost) return nullptr;
  if (undo_->owner != std::this_thread::get_id() && !Joined(this, undo_->id)) return nullptr;
  return &undo_->log;
}

// One undo at a time per overlay; false means one is already running and the caller did not start
// its own.
bool LeveldbSnap::BeginUndo() {
  utils::WriterLock lock(mu_);
  if (undo_) return false;
  undo_ = std::make_unique<Undo>();
  undo_->owner = std::this_thread::get_id();
  // Adding 1 keeps 0 free, which UndoId returns for "none" and JoinUndo ignores.
  undo_->id = lastUndoId.fetch_add(1, std::memory_order_relaxed) + 1;
  return true;
}

uint64_t LeveldbSnap::UndoId() const {
  utils::ReaderLock lock(mu_);
  return undo_ && undo_->owner == std::this_thread::get_id() ? undo_->id : 0;
}

// Must be called on the thread that is to be noted, since the list is per thread. The id comes
// from UndoId on the owning thread.
void LeveldbSnap::JoinUndo(uint64_t id) {
  if (id != 0) joinedUndos.emplace_back(this, id);
}

void LeveldbSnap::LeaveUndo(uint64_t id) {
  auto it = std::find(joinedUndos.begin(), joinedUndos.end(), std::pair<const LeveldbSnap*, uint64_t>{this, id});
  // Removes one joining, so a thread that joined twice must leave twice.
  if (it != joinedUndos.end()) joinedUndos.erase(it);
}

Status LeveldbSnap::UndoWrites() {
  // Declared before the lock, so the log is freed after the lock is released. Taking it out of
  // undo_ ends the undo whatever the outcome.
  std::unique_ptr<Undo> undo;
  utils::WriterLock lock(mu_);
  undo.swap(undo_);
  if (!undo) return {};
  // Once the table was emptied the notes no longer fit its contents, so nothing is restored and
  // the caller is told.
  if (undo->lost) return utils::Fail(ErrUndoLost);
  if (undo->log.empty()) return {};
  table_.Undo(undo->log);
  table_.Tidy();
  Wrote();
  return {};
}

// Ends the undo and keeps the writes made since.
void LeveldbSnap::EndUndo() {
  std::unique_ptr<Undo> undo;
  utils::WriterLock lock(mu_);
  undo.swap(undo_);
}

// The new value stays in the overlay; nothing reaches the store until a batch is written.
Status LeveldbSnap::Put(std::string stored, leveldb::Value value) {
  utils::WriterLock lock(mu_);
  NoteScope noting(table_, NotingLog());
  table_.Put(stored, std::move(value));
  table_.Tidy();
  Wrote();
  return {};
}

Status LeveldbSnap::PutJoined(std::string_view head, std::string_view key, std::string_view value) {
  const KVView one{key, value};
  return PutJoined(head, std::span(&one, 1));
}

Status LeveldbSnap::PutJoined(std::string_view head, std::span<const KVView> pairs) {
  // Lists' keys and values mostly lie apart in memory: each pair's bytes
  // are asked for a few pairs ahead, so their fetch overlaps the puts.
  constexpr std::size_t kAhead = 8;
  utils::WriterLock lock(mu_);
  NoteScope noting(table_, NotingLog());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + kAhead < pairs.size()) {
      __builtin_prefetch(pairs[i + kAhead].Key.data());
      __builtin_prefetch(pairs[i + kAhead].Value.data());
    }
    table_.PutJoined(head, pairs[i].Key, pairs[i].Value);
  }
  // Tidy runs once after the whole list, and the single lock makes the pairs visible to readers
  // together.
  table_.Tidy();
  Wrote();
  return {};
}

// Answers for the store from the last write-outs, without a disk read. They hold only while
// stores_ still has the value noted in keptAt_; any other write to the store makes them stale. The
// newer table is asked first. The caller holds mu_.
const PendingTable::Entry* LeveldbSnap::Written(std::string_view stored) const {
  if (stores_.load(std::memory_order_acquire) != keptAt_) return nullptr;
  if (const auto* e = newest_.Find(stored)) return e;
  return older_.Find(stored);
}

// Hands the kept tables to the caller, who passes empty ones declared before its lock, so the
// memory is freed outside it.
void LeveldbSnap::DropWritten(PendingTable& a, PendingTable& b) {
  a.swap(newest_);
  b.swap(older_);
}

Result<leveldb::Value> LeveldbSnap::Get(std::string_view stored) {
  utils::ReaderLock lock(mu_);
  if (const auto* e = table_.Find(stored)) {
    if (e->kind == PendingTable::Kind::Removal) return std::nullopt;
    return ValueOf(*e);
  }
  if (const auto* e = Written(stored)) {
    // The two removals answer differently: a pending one gives nullopt, while a written one stands
    // for the store and fails with ErrNotFound. For the same reason a write without a value reads
    // as an empty string here, since that is what Encode stored.
    if (e->kind == PendingTable::Kind::Removal) return utils::Fail(ErrNotFound);
    return std::string(e->value());
  }
  std::string value;
  auto s = db_->Get(::leveldb::ReadOptions(), ::leveldb::Slice(stored.data(), stored.size()), &value);
  if (!s.ok()) return utils::Fail(FromStatus(s));
  return value;
}

Result<std::vector<leveldb::Value>> LeveldbSnap::GetJoined(std::string_view head,
                                                           std::span<const std::string_view> keys) {
  // Writers wait for one run of reads at most, not for the whole list.
  constexpr std::size_t kRun = 256;
  constexpr std::size_t kAhead = 8;
  std::vector<leveldb::Value> out;
  out.reserve(keys.size());
  std::string stored(head);
  std::string value;
  const ::leveldb::ReadOptions options;
  // 600 keys are read in runs of 256, 256 and 88. The lock is let go in between, so keys of
  // different runs may show states before and after a write.
  for (std::size_t from = 0; from < keys.size(); from += kRun) {
    utils::ReaderLock lock(mu_);
    const std::size_t to = std::min(from + kRun, keys.size());
    for (std::size_t i = from; i < to; ++i) {
      // As in PutJoined: the bytes of a key a few ahead are fetched meanwhile.
      if (i + kAhead < keys.size()) __builtin_prefetch(keys[i + kAhead].data());
      const std::string_view k = keys[i];
      // Cutting back to the head and appending reuses the buffer, so most keys need no allocation.
      stored.resize(head.size());
      stored.append(k);
      if (const auto* e = table_.Find(stored)) {
        out.push_back(e->kind == PendingTable::Kind::Removal ? std::nullopt : ValueOf(*e));
        continue;
      }
      if (const auto* e = Written(stored)) {
        if (e->kind == PendingTable::Kind::Removal) {
          out.emplace_back();
        } else {
          out.emplace_back(std::string(e->value()));
        }
        continue;
      }
      auto s = db_->Get(options, ::leveldb::Slice(stored.data(), stored.size()), &value);
      if (s.ok()) {
        out.emplace_back(std::move(value));
        value = std::string();
      } else if (s.IsNotFound()) {
        // A key the store lacks is nullopt here, while any other error ends the whole call and
        // drops the values already read.
        out.emplace_back();
      } else {
        return utils::Fail(FromStatus(s));
      }
    }
  }
  return out;
}
Result<std::vector<leveldb::Value>> LeveldbSnap::MGet(const std::vector<std::string>& stored) {
  utils::ReaderLock lock(mu_);
  std::vector<leveldb::Value> out;
  out.reserve(stored.size());
  std::optional<Iterator> it;
  for (const auto& k : stored) {
    if (const auto* e = table_.Find(k)) {
      out.push_back(e->kind == PendingTable::Kind::Removal ? std::nullopt : ValueOf(*e));
    } else {
      // The iterator is made at the first key the overlay lacks, so a list found wholly in memory
      // never touches the store. Being one iterator, it shows a single state of the store to all
      // keys.
      if (!it) it.emplace(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())));
      auto v = it->Find(k);
      // A key missing in the store comes back as an empty string; nullopt stands for a pending
      // removal or a write without a value.
      out.push_back(v ? std::move(v) : std::string());
    }
  }
  return out;
}

void LeveldbSnap::Del(const std::vector<std::string>& stored) {
  utils::WriterLock lock(mu_);
  NoteScope noting(table_, NotingLog());
  for (const auto& k : stored) table_.Remove(k);
  table_.Tidy();
  Wrote();
}

void LeveldbSnap::DelJoined(std::string_view head, const std::vector<std::string_view>& keys) {
  // The joined key is a scratch buffer; Remove copies it into the arena if the key is new to the
  // table.
  std::string k(head);
  utils::WriterLock lock(mu_);
  NoteScope noting(table_, NotingLog());
  for (std::string_view key : keys) {
    k.resize(head.size());
    k.append(key);
    table_.Remove(k);
  }
  table_.Tidy();
  Wrote();
}

void LeveldbSnap::DelInRange(std::string_view start, std::string_view stop) {
  utils::WriterLock lock(mu_);
  NoteScope noting(table_, NotingLog());
  // Stored keys are gathered before any change, and each needs a removal in the overlay to hide
  // it. Pending writes are turned into removals as well, as the store may not know them.
  std::vector<std::string> found;
  {
    Iterator it(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())),
                std::string(start), std::string(stop));
    for (bool ok = it.First(); ok; ok = it.Next()) found.emplace_back(it.Key());
  }
  // Views into the table stay valid: Remove of a present key copies nothing.
  std::vector<std::string_view> pending;
  for (const auto* e : table_.InRange(start, stop)) {
    // Pending removals are left out, since they already do what is wanted.
    if (e->kind == PendingTable::Kind::Write) pending.push_back(e->key);
  }
  for (auto k : pending) table_.Remove(k);
  for (const auto& k : found) table_.Remove(k);
  table_.Tidy();
  Wrote();
}

// Loads the stored range first and lays the pending entries over it, so the overlay wins. A write
// without a value appears as nullopt.
Result<std::map<std::string, leveldb::Value>> LeveldbSnap::GetInRange(std::string_view start,
                                                                     std::string_view stop) {
  utils::ReaderLock lock(mu_);
  std::map<std::string, leveldb::Value> out;
  {
    Iterator it(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())),
                std::string(start), std::string(stop));
    for (bool ok = it.First(); ok; ok = it.Next()) out.emplace(std::string(it.Key()), std::string(it.Value()));
    if (auto st = it.Error(); !st) return utils::Fail(st.error());
  }
  // One entry per key: a removal hides the stored value, a write replaces it.
  for (const auto* e : table_.InRange(start, stop)) {
    if (e->kind == PendingTable::Kind::Removal) {
      out.erase(std::string(e->key));
    } else {
      out.insert_or_assign(std::string(e->key), ValueOf(*e));
    }
  }
  return out;
}

// A cheap check that may say true too often: a pending removal under the prefix counts, and so
// does a stored key that a removal hides.
Result<bool> LeveldbSnap::MayHoldUnder(std::string_view prefix) {
  // None when the prefix is empty or all 0xff, and then any entry counts.
  const std::string above = utils::LeveldbPrefixEnd(prefix);
  utils::ReaderLock lock(mu_);
  if (above.empty()) {
    if (!table_.empty()) return true;
  } else {
    for (const auto* e : table_.InRange(prefix, above)) {
      // InRange includes its upper end, so a key equal to above can turn up and has to be sorted
      // out here.
      if (e->key.starts_with(prefix)) return true;
    }
  }
  std::unique_ptr<::leveldb::Iterator> it(db_->NewIterator(::leveldb::ReadOptions()));
  // Seek stops at the first key not below the prefix. If any stored key has the prefix, that first
  // one has it too, so one look is enough.
  it->Seek(::leveldb::Slice(prefix.data(), prefix.size()));
  if (it->Valid()) return std::string_view(it->key().data(), it->key().size()).starts_with(prefix);
  if (auto s = it->status(); !s.ok()) return utils::Fail(FromStatus(s));
  return false;
}
Result<bool> LeveldbSnap::Has(std::string_view stored) {
  utils::ReaderLock lock(mu_);
  // A pending write counts as present even when it carries no value.
  if (const auto* e = table_.Find(stored)) return e->kind != PendingTable::Kind::Removal;
  std::string value;
  auto s = db_->Get(::leveldb::ReadOptions(), ::leveldb::Slice(stored.data(), stored.size()), &value);
  if (s.ok()) return true;
  if (s.IsNotFound()) return false;
  return utils::Fail(FromStatus(s));
}

template <class Out>
void LeveldbSnap::Encode(Out& out, const std::vector<KVPair>& extra, std::string_view head) const {
  using Kind = PendingTable::Kind;
  // WriteAll, the one caller with a Batch, holds it (BatchHold); the
  // analysis does not follow the lock into this template.
  if constexpr (std::is_same_v<Out, Batch>) out.Mu().AssertHeld();
  // In key order: the store's memory table takes sorted inserts several
  // times faster than the hash order of the overlay.
  for (const auto* e : table_.Sorted(Kind::Removal)) out.Delete(e->key);
  for (const auto* e : table_.Sorted(Kind::Write)) out.Put(e->key, e->value());
  std::string key;
  // The extra pairs go last so that they win over a pending entry with the same key. An absent
  // value is written as an empty one.
  for (const auto& p : extra) {
    key.assign(head);
    key.append(p.Key);
    out.Put(key, p.Value ? std::string_view(*p.Value) : std::string_view());
  }
}

// Encodes the batch in advance under the reader lock, so that WriteAll can skip this work while it
// holds the writer lock. The result notes the overlay's state but not the extra pairs: WriteAll
// must be given the same extra and head.
void LeveldbSnap::Prepare(PreparedWrite& ahead, const std::vector<KVPair>& extra, std::string_view head) const {
  // Cleared first and set last, so a preparation broken off halfway is never taken for a finished
  // one.
  ahead.snap_ = nullptr;
  ahead.batch_.Clear();
  utils::ReaderLock lock(mu_);
  Encode(ahead, extra, head);
  ahead.writes_ = writes();
  ahead.snap_ = this;
}

Status LeveldbSnap::WriteAll(Batch& b, const std::vector<KVPair>& extra, std::string_view head, Emptying emptying,
                             PreparedWrite* ahead) {
  // Declared before the lock: the tables let go are freed after it is
  // released, so readers do not wait for that.
  PendingTable old, dropped, dropped2;
  utils::WriterLock lock(mu_);
  BatchHold hold(b);
  // The kept write-outs still stand for the store when no other write
  // reached it since; then only this batch's two raises may come between.
  const uint64_t before = stores_.load(std::memory_order_acquire);
  const bool kept = before == keptAt_;
  Status st;
  // The prepared records count only if they came from this overlay and writes() has not moved
  // since. Otherwise the batch is encoded anew from the current table.
  if (ahead && ahead->snap_ == this && ahead->writes_ == writes()) {
    st = b.CommitRecords(ahead->batch_);
  } else {
    Encode(b, extra, head);
    st = b.Commit();
  }
  // A prepared write serves once, whether it was used, outdated or failed.
  if (ahead) ahead->snap_ = nullptr;
  // With stores_ at 10 before the commit, 12 after it means nobody else wrote, and 13 means
  // another write came between, so the batch alone no longer tells what the store holds.
  const bool alone = stores_.load(std::memory_order_acquire) == before + 2;
  // Emptied inside the same hold of the lock: a write made after the batch
  // cannot be dropped unwritten.
  const bool emptied = (st && emptying == Emptying::AfterSuccess) || emptying == Emptying::Always;
  if (emptied && st && alone && table_.bytes() <= kKeptBytes) {
    // What this batch wrote becomes the newest kept write-out: its pending
    // entries as they are, then the extra pairs, which the batch wrote last.
    if (kept) {
      // The older write-out leaves and the newest becomes the older one, which leaves newest_
      // empty to take over the table. At most two write-outs are kept.
      dropped.swap(older_);
      older_.swap(newest_);
    } else {
      DropWritten(dropped, dropped2);
    }
    // newest_ is empty on both paths, so this also leaves table_ empty for new writes.
    newest_.swap(table_);
    std::string key;
    for (const auto& p : extra) {
      key.assign(head);
      key.append(p.Key);
      newest_.Put(key, p.Value ? *p.Value : std::string());
    }
  } else {
    // Failed, or written past the others, or left pending: what the store
    // holds now is known only by reading it.
    DropWritten(dropped, dropped2);
    if (emptied) old.swap(table_);
  }
  // Set on all paths. Where the kept tables were dropped they are empty, so Written finds nothing
  // and reads go to the store.
  keptAt_ = stores_.load(std::memory_order_acquire);
  // seq_ counts how often the overlay was emptied, here and in Reset.
  if (emptied) ++seq_;
  if (emptied && undo_) undo_->lost = true;
  Wrote();
  return st;
}

// Writes out just the entries whose keys begin with one of the heads and leaves the others
// pending. If the commit fails, nothing is taken from the overlay, so the entries can be written
// again.
Status LeveldbSnap::WriteHeads(Batch& b, const std::vector<std::string>& heads,
                               std::chrono::steady_clock::time_point* locked) {
  using Kind = PendingTable::Kind;
  utils::WriterLock lock(mu_);
  BatchHold hold(b);
  // Taken after both locks are held, so a caller can tell waiting time from writing time.
  if (locked) *locked = std::chrono::steady_clock::now();
  // Views into the table: Erase moves no bytes, only Tidy does.
  std::vector<std::pair<std::string_view, Kind>> done;
  for (Kind kind : {Kind::Removal, Kind::Write}) {
    for (const auto& e : table_.entries()) {
      if (e.kind != kind) continue;
      for (const auto& h : heads) {
        if (!e.key.starts_with(h)) continue;
        if (kind == Kind::Removal) {
          b.Delete(e.key);
        } else {
          b.Put(e.key, e.value());
        }
        done.emplace_back(e.key, kind);
      }
    }
  }
  const Status st = b.Commit();
  Wrote();
  if (!st) return st;
  // Passing the kind makes Erase act on exactly what was written. It must come before Tidy, which
  // may move the key bytes the views point to.
  for (const auto& [k, kind] : done) table_.Erase(k, kind);
  table_.Tidy();
  return {};
}

// Throws the pending changes away unwritten; reads then show the store's own state. The old table
// is freed after the lock is released.
void LeveldbSnap::Reset() {
  PendingTable old;
  utils::WriterLock lock(mu_);
  old.swap(table_);
  ++seq_;
  if (undo_) undo_->lost = true;
  Wrote();
}

// Calls fn in key order over the merged view of store and overlay. With a, c and d stored, b
// written and c removed, fn sees a, b and d. It runs under the reader lock, so fn must not write
// to this object.
Status LeveldbSnap::ForEachInRange(std::string_view start, std::string_view stop,
                                   const std::function<void(std::string_view, std::string_view)>& fn) {
  utils::ReaderLock lock(mu_);
  std::vector<const PendingTable::Entry*> pending = table_.InRange(start, stop);
  std::sort(pending.begin(), pending.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  auto emit = [&](const PendingTable::Entry& e) {
    // Removals produce no call, and a write without a value is passed on as an empty view.
    if (e.kind == PendingTable::Kind::Write) fn(e.key, e.has_value ? e.value() : std::string_view());
  };
  std::unique_ptr<::leveldb::Iterator> it(db_->NewIterator(::leveldb::ReadOptions()));
  std::size_t p = 0;
  for (it->Seek(::leveldb::Slice(start.data(), start.size())); it->Valid(); it->Next()) {
    std::string_view k(it->key().data(), it->key().size());
    // The iterator has no upper bound of its own, so the end is checked here.
    if (k >= stop) break;
    while (p < pending.size() && pending[p]->key < k) emit(*pending[p++]);
    if (p < pending.size() && pending[p]->key == k) {
      emit(*pending[p++]);  // the pending entry hides the stored one
      continue;
    }
    fn(k, std::string_view(it->value().data(), it->value().size()));
  }
  // An iterator that stops on a read error is not at the end of the range.
  if (auto s = it->status(); !s.ok()) return utils::Fail(FromStatus(s));
  while (p < pending.size()) emit(*pending[p++]);
  return {};
}

// Returns copies, so the result stays usable after the lock is gone and the table changes.
PendingMap LeveldbSnap::GetKeys() const {
  utils::ReaderLock lock(mu_);
  PendingMap out;
  out.reserve(table_.writes());
  for (const auto& e : table_.entries()) {
    if (e.kind == PendingTable::Kind::Write) out.emplace(std::string(e.key), ValueOf(e));
  }
  return out;
}

RemovedSet LeveldbSnap::GetRem() const {
  utils::ReaderLock lock(mu_);
  RemovedSet out;
  out.reserve(table_.removals());
  for (const auto& e : table_.entries()) {
    // Removals only; writes without a value belong to GetKeys.
    if (e.kind == PendingTable::Kind::Removal) out.emplace(e.key);
  }
  return out;
}

uint64_t LeveldbSnap::seq() const {
  utils::ReaderLock lock(mu_);
  return seq_;
}

}  // namespace zelb_chain::db::leveldb
