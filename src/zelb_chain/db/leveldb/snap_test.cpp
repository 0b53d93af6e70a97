#include "zelb_chain/db/leveldb/snap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace zelb_chain::db::leveldb {
namespace {

using Kind = PendingTable::Kind;

struct Want {
  Kind kind;
  Value value;
};

// Every key of the model found with its kind and value, no other key found,
// the counts right and the sorted walks in byte order.
void Check(const PendingTable& t, const std::map<std::string, Want>& model, int keys, int step) {
  std::size_t writes = 0, removals = 0;
  for (int k = 0; k < keys; ++k) {
    const std::string key = "k" + std::to_string(k);
    const auto* e = t.Find(key);
    auto m = model.find(key);
    ASSERT_EQ(e != nullptr, m != model.end()) << key << " step " << step;
    if (!e) continue;
    ASSERT_EQ(e->kind, m->second.kind) << key << " step " << step;
    (e->kind == Kind::Write ? writes : removals)++;
    if (e->kind != Kind::Write) continue;
    ASSERT_EQ(e->has_value, m->second.value.has_value()) << key << " step " << step;
    if (e->has_value) ASSERT_EQ(e->value(), *m->second.value) << key << " step " << step;
  }
  ASSERT_EQ(t.writes(), writes) << "step " << step;
  ASSERT_EQ(t.removals(), removals) << "step " << step;
  for (Kind kind : {Kind::Write, Kind::Removal}) {
    std::vector<std::string> want, got;
    for (const auto& [k, w] : model) {
      if (w.kind == kind) want.push_back(k);
    }
    for (const auto* e : t.Sorted(kind)) got.emplace_back(e->key);
    ASSERT_EQ(got, want) << "step " << step;
  }
}

// The entries a range read finds are the model's keys in [start, stop],
// each with its kind.
void CheckRange(const PendingTable& t, const std::map<std::string, Want>& model, const std::string& start,
                const std::string& stop, int step) {
  std::vector<std::pair<std::string, Kind>> want, got;
  for (auto it = model.lower_bound(start); it != model.end() && it->first <= stop; ++it) {
    want.emplace_back(it->first, it->second.kind);
  }
  for (const auto* e : t.InRange(start, stop)) got.emplace_back(std::string(e->key), e->kind);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got, want) << "[" << start << ", " << stop << "] step " << step;
}

// Random puts (arena, in-place, owned and taken-over values, none), joined
// puts, removals, erasures and rebuilds against a plain map: the probing,
// the slot moves of an erasure and the rebuild keep every key findable.
TEST(PendingTable, MatchesAMap) {
  std::mt19937 rng(69);
  PendingTable t;
  std::map<std::string, Want> model;
  constexpr int kKeys = 3000;
  const std::size_t sizes[] = {0, 1, 7, 100, PendingTable::kOwnedValue, PendingTable::kOwnedValue + 1, 40'000};
  for (int step = 0; step < 60'000; ++step) {
    const std::string key = "k" + std::to_string(rng() % kKeys);
    const std::string value(sizes[rng() % std::size(sizes)], static_cast<char>('a' + step % 26));
    switch (rng() % 8) {
      case 0:
        t.Put(key, Value(value));  // taken over when large
        model[key] = {Kind::Write, value};
        break;
      case 1: {
        const Value v = value;
        t.Put(key, v);
        model[key] = {Kind::Write, value};
        break;
      }
      case 2:
        t.Put(key, Value());
        model[key] = {Kind::Write, std::nullopt};
        break;
      case 3:
        t.PutJoined("k", key.substr(1), value);
        model[key] = {Kind::Write, value};
        break;
      case 4:
        t.Remove(key);
        model[key] = {Kind::Removal, std::nullopt};
        break;
      default: {
        // Erasures of the wrong kind leave the entry.
        const Kind kind = rng() % 2 ? Kind::Write : Kind::Removal;
        t.Erase(key, kind);
        if (auto m = model.find(key); m != model.end() && m->second.kind == kind) model.erase(m);
        break;
      }
    }
    t.Tidy();
    if (step % 5000 == 4999) Check(t, model, kKeys, step);
    // Range reads between the changes: the index extended at times, new
    // entries after it, erasures and rebuilds under it.
    if (step % 97 == 0) {
      const std::string a = "k" + std::to_string(rng() % kKeys);
      const std::string b = rng() % 4 == 0 ? a : a + std::string(rng() % 3, '9');
      CheckRange(t, model, a, b, step);
      CheckRange(t, model, "k", "k~", step);
    }
  }
  Check(t, model, kKeys, -1);
  CheckRange(t, model, "k10", "k2", -1);
  CheckRange(t, model, "k2", "k10", -1);  // an empty range
  PendingTable moved;
  moved.swap(t);
  EXPECT_TRUE(t.empty());
  Check(moved, model, kKeys, -2);
  CheckRange(moved, model, "k", "k~", -2);
  CheckRange(t, {}, "k", "k~", -2);
}

// A tail longer than a walk's is walked a few times before the index takes
// it in: each read finds the same, before and after, and with erasures and
// removals among the entries walked and the entries ordered.
TEST(PendingTable, RangeReadsOfALongTail) {
  PendingTable t;
  std::map<std::string, Want> model;
  auto put = [&](int from, int to) {
    for (int k = from; k < to; ++k) {
      const std::string key = "k" + std::to_string(k);
      if (k % 7 == 0) {
        t.Remove(key);
        model[key] = {Kind::Removal, std::nullopt};
      } else {
        t.Put(key, Value("v"));
        model[key] = {Kind::Write, Value("v")};
      }
    }
  };
  const int tail = static_cast<int>(4 * PendingTable::kOrderTail);
  put(0, tail);
  for (std::size_t i = 0; i < PendingTable::kTailWalks + 2; ++i) {
    CheckRange(t, model, "k1", "k3", static_cast<int>(i));
    CheckRange(t, model, "k", "k~", static_cast<int>(i));
  }
  put(tail, 3 * tail);
  for (int k = 0; k < 3 * tail; k += 11) {
    const std::string key = "k" + std::to_string(k);
    t.Erase(key, model[key].kind);
    model.erase(key);
  }
  for (std::size_t i = 0; i < PendingTable::kTailWalks + 2; ++i) {
    CheckRange(t, model, "k2", "k5", 10 + static_cast<int>(i));
    CheckRange(t, model, "k", "k~", 10 + static_cast<int>(i));
  }
  Check(t, model, 3 * tail, -1);
}

// Keys sharing a head longer than the sort's integer, and keys that are
// prefixes of others or differ only by a trailing zero byte.
TEST(PendingTable, SortsBytewise) {
  PendingTable t;
  const std::string head(40, 'h');
  std::vector<std::string> keys = {head + std::string("\x00", 1), head, head + "\xff", head + "abcdefgh",
                                   head + "abcdefgh" + std::string("\x00", 1), head + "abcdefgg\xff",
                                   head + "abcdefghi", "\x01", std::string("\x00\x01", 2)};
  for (const auto& k : keys) t.Put(k, Value("v"));
  std::vector<std::string> got;
  for (const auto* e : t.Sorted(Kind::Write)) got.emplace_back(e->key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(got, keys);
}

// Enough keys for the byte passes: random bytes after shared heads of
// several lengths, keys shorter than the integer, keys equal in its eight
// bytes and differing later, and removals mixed in; both kinds against
// std::sort.
TEST(PendingTable, SortsManyKeysBytewise) {
  std::mt19937 rng(89);
  for (const std::string head : {std::string(), std::string("\x00\x01" "account-", 10), std::string(300, '\xff')}) {
    PendingTable t;
    std::vector<std::string> writes, removals;
    const std::size_t n = 4 * PendingTable::kRadixMin + 7;
    std::set<std::string> seen;
    while (seen.size() < n) {
      std::string k = head;
      const std::size_t len = rng() % 4 == 0 ? rng() % 6 : 8 + rng() % 12;
      for (std::size_t i = 0; i < len; ++i) k.push_back(static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256));
      if (rng() % 3 == 0) k = head + "sameeigh" + k.substr(head.size());
      if (!seen.insert(k).second) continue;
      if (rng() % 5 == 0) {
        t.Remove(k);
        removals.push_back(k);
      } else {
        t.Put(k, Value("v"));
        writes.push_back(k);
      }
    }
    for (auto [kind, want] : {std::pair{Kind::Write, &writes}, std::pair{Kind::Removal, &removals}}) {
      std::vector<std::string> got;
      for (const auto* e : t.Sorted(kind)) got.emplace_back(e->key);
      std::sort(want->begin(), want->end());
      EXPECT_EQ(got, *want) << head.size();
    }
  }
}

// Key positions in byte order with equal keys in their given order, for a
// few keys and for enough for the byte passes: shared heads, keys equal in
// eight bytes after them, prefixes of others and repeated keys.
TEST(KeyOrder, SortsStablyBytewise) {
  std::mt19937 rng(97);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, 4 * PendingTable::kRadixMin + 3}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
      std::string k(rng() % 2 == 0 ? "\x00\x01" "blocktx-" : "\x00\x01" "notimport-");
      if (rng() % 3 == 0) k += "sameeigh";
      const std::size_t len = rng() % 4 == 0 ? rng() % 6 : 8 + rng() % 20;
      for (std::size_t j = 0; j < len; ++j) k.push_back(static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256));
      keys.push_back(rng() % 5 == 0 && !keys.empty() ? keys[rng() % keys.size()] : k);
    }
    std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<uint32_t> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<uint32_t>(i);
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(KeyOrder(views), want) << n;
  }
}

// Changes made while an undo log is set (puts of every kind over pending
// writes, removals and keys not pending, rebuilds among them) are put back
// by Undo: the table is the one before them, entry by entry.
TEST(PendingTable, UndoPutsBackWhatTheNotedChangesChanged) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PendingTable t;
    std::map<std::string, Want> model;
    constexpr int kKeys = 400;
    const std::size_t sizes[] = {0, 3, 100, PendingTable::kOwnedValue + 1};
    auto change = [&](std::map<std::string, Want>* m, int step) {
      const std::string key = "k" + std::to_string(rng() % kKeys);
      const std::string value(sizes[rng() % std::size(sizes)], static_cast<char>('a' + step % 26));
      switch (rng() % 5) {
        case 0:
          t.Put(key, Value(value));
          if (m) (*m)[key] = {Kind::Write, value};
          break;
        case 1:
          t.Put(key, Value());
          if (m) (*m)[key] = {Kind::Write, std::nullopt};
          break;
        case 2:
          t.PutJoined("k", key.substr(1), value);
          if (m) (*m)[key] = {Kind::Write, value};
          break;
        default:
          t.Remove(key);
          if (m) (*m)[key] = {Kind::Removal, std::nullopt};
          break;
      }
      t.Tidy();
    };
    for (int step = 0; step < 600; ++step) change(&model, step);
    PendingUndo undo;
    t.SetUndo(&undo);
    for (int step = 0; step < 3000; ++step) change(nullptr, step);
    t.SetUndo(nullptr);
    t.Undo(undo);
    Check(t, model, kKeys, -1);
    CheckRange(t, model, "k", "k~", -1);
  }
}

// Only the writes of the thread that opened the undoing (and of helpers
// that joined it) are undone; a reset meanwhile loses them, and a kept
// undoing leaves the writes.
TEST(LeveldbSnap, UndoesTheOpeningThreadsWritesOnly) {
  LeveldbSnap snap(nullptr);
  ASSERT_TRUE(snap.Put("before", Value("1")));
  ASSERT_TRUE(snap.BeginUndo());
  EXPECT_FALSE(snap.BeginUndo());
  ASSERT_TRUE(snap.Put("before", Value("2")));
  ASSERT_TRUE(snap.PutJoined("j", "oined", "3"));
  snap.Del({"gone"});
  std::thread other([&] { ASSERT_TRUE(snap.Put("other", Value("4"))); });
  other.join();
  ASSERT_TRUE(snap.UndoWrites());
  EXPECT_EQ(snap.GetKeys(), (PendingMap{{"before", Value("1")}, {"other", Value("4")}}));
  EXPECT_TRUE(snap.GetRem().empty());
  // Nothing open: a second undoing does nothing.
  ASSERT_TRUE(snap.UndoWrites());

  // A helper that joined the undoing has its writes undone too, until it
  // leaves; one that joined an earlier undoing, or none, does not.
  ASSERT_EQ(snap.UndoId(), 0u);
  ASSERT_TRUE(snap.BeginUndo());
  const uint64_t id = snap.UndoId();
  ASSERT_NE(id, 0u);
  std::thread helper([&] {
    EXPECT_EQ(snap.UndoId(), 0u);  // not the opener
    snap.JoinUndo(id);
    ASSERT_TRUE(snap.Put("helper", Value("7")));
    snap.LeaveUndo(id);
    ASSERT_TRUE(snap.Put("after leaving", Value("8")));
    snap.JoinUndo(id - 1);
    ASSERT_TRUE(snap.Put("stale join", Value("9")));
    snap.LeaveUndo(id - 1);
  });
  helper.join();
  ASSERT_TRUE(snap.UndoWrites());
  EXPECT_FALSE(snap.GetKeys().contains("helper"));
  EXPECT_TRUE(snap.GetKeys().contains("after leaving"));
  EXPECT_TRUE(snap.GetKeys().contains("stale join"));

  ASSERT_TRUE(snap.BeginUndo());
  ASSERT_TRUE(snap.Put("kept", Value("5")));
  snap.EndUndo();
  EXPECT_TRUE(snap.GetKeys().contains("kept"));

  ASSERT_TRUE(snap.BeginUndo());
  ASSERT_TRUE(snap.Put("lost", Value("6")));
  snap.Reset();
  auto st = snap.UndoWrites();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrUndoLost);
}

}  // namespace
}  // namespace zelb_chain::db::leveldb
