#include "zelbim/filestore/avl/seqset.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zelbim::filestore::avl {
namespace {

std::vector<std::uint64_t> Members(const SequenceSet& ss) {
  std::vector<std::uint64_t> out;
  ss.Range([&](std::uint64_t v) {
    out.push_back(v);
    return true;
  });
  return out;
}

struct Shape {
  std::uint64_t base;
  std::int64_t h;
  bool operator==(const Shape&) const = default;
};

std::vector<Shape> PreOrder(const SequenceSet& ss) {
  std::vector<Shape> out;
  ss.NodeIter([&](const SequenceSet::Node& n) { out.push_back({n.base, n.h}); });
  return out;
}

// Checks the AVL and bitmap invariants; returns the height.
std::int64_t CheckNode(const SequenceSet::Node* n, std::int64_t& bits, std::int64_t& nodes) {
  if (!n) return 0;
  EXPECT_EQ(n->base % kNumEntries, 0u);
  bool any = false;
  for (auto w : n->bits) {
    any |= w != 0;
    bits += std::popcount(w);
  }
  EXPECT_TRUE(any);
  ++nodes;
  if (n->l) {
    EXPECT_LT(n->l->base, n->base);
  }
  if (n->r) {
    EXPECT_GE(n->r->base, n->base + kNumEntries);
  }
  const auto hl = CheckNode(n->l, bits, nodes);
  const auto hr = CheckNode(n->r, bits, nodes);
  EXPECT_LE(std::abs(hl - hr), 1);
  EXPECT_EQ(n->h, std::max(hl, hr) + 1);
  return n->h;
}

void CheckInvariants(const SequenceSet& ss) {
  std::int64_t bits = 0, nodes = 0;
  CheckNode(ss.Root(), bits, nodes);
  EXPECT_EQ(bits, ss.Size());
  EXPECT_EQ(nodes, ss.Nodes());
}

TEST(SequenceSet, EmptyEncodesToTenBytes) {
  SequenceSet ss;
  const std::string enc = ss.Encode();
  EXPECT_EQ(enc, std::string("\x16\x02\0\0\0\0\0\0\0\0", 10));
  auto d = SequenceSet::Decode(enc);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->consumed, 10u);
  EXPECT_EQ(d->set.Size(), 0);
  EXPECT_EQ(d->set.Root(), nullptr);
}

TEST(SequenceSet, NodesCoverAlignedRuns) {
  SequenceSet ss;
  for (std::uint64_t i = 0; i < 2048; ++i) ss.Insert(i);
  EXPECT_EQ(ss.Nodes(), 1);
  EXPECT_EQ(ss.Root()->base, 0u);
  ss.Insert(2048);
  EXPECT_EQ(ss.Nodes(), 2);
  EXPECT_EQ(ss.Size(), 2049);
  EXPECT_EQ(PreOrder(ss), (std::vector<Shape>{{0, 2}, {2048, 1}}));

  const std::string before = ss.Encode();
  ss.Insert(100);
  EXPECT_EQ(ss.Size(), 2049);
  EXPECT_EQ(ss.Encode(), before);
}

TEST(SequenceSet, DeleteCases) {
  SequenceSet ss;
  ss.Insert(10);
  ss.Insert(5000);
  EXPECT_FALSE(ss.Delete(11));  // inside node 0's range, not a member
  EXPECT_FALSE(ss.Delete(99999));
  EXPECT_EQ(ss.Size(), 2);
  EXPECT_TRUE(ss.Delete(10));
  EXPECT_EQ(ss.Nodes(), 1);
  EXPECT_FALSE(ss.Exists(10));
  EXPECT_TRUE(ss.Delete(5000));
  EXPECT_EQ(ss.Root(), nullptr);
  EXPECT_EQ(ss.Size(), 0);
  EXPECT_EQ(ss.Nodes(), 0);
  EXPECT_FALSE(ss.Delete(5000));
}

TEST(SequenceSet, DecodeErrors) {
  struct Case {
    std::string name;
    std::string buf;
    utils::Error want;
  };
  std::string v2short("\x16\x02\x01\0\0\0\x01\0\0\0", 10);
  v2short.append(265, '\0');
  // Version 1: one record whose bits hold two members while the header says 3.
  std::string v1bad("\x16\x01\x01\0\0\0\x03\0\0\0", 10);
  std::string rec(kNodeRecordLenV1, '\0');
  rec[8] = 0x03;
  v1bad += rec;
  const Case cases[] = {
      {"nine bytes", std::string("\x16\x02\0\0\0\0\0\0\0", 9), ErrBadEncoding},
      {"bad magic", std::string("\x15\x02\0\0\0\0\0\0\0\0", 10), ErrBadEncoding},
      {"bad version", std::string("\x16\x03\0\0\0\0\0\0\0\0", 10), ErrBadVersion},
      {"v2 short of records", v2short, ErrBadEncoding},
      {"v1 count disagrees", v1bad, ErrBadEncoding},
  };
  for (const auto& c : cases) {
    auto d = SequenceSet::Decode(c.buf);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), c.want) << c.name;
  }
}

TEST(SequenceSet, DecodeRefusesAChainDeeperThanABalancedTree) {
  // Ascending bases in pre-order make a right-leaning chain.
  for (std::uint32_t n : {96u, 98u}) {
    std::string buf("\x16\x02", 2);
    buf.append(reinterpret_cast<const char*>(&n), 4);
    buf.append(reinterpret_cast<const char*>(&n), 4);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string rec(kNodeRecordLen, '\0');
      const std::uint64_t base = i * kNumEntries;
      for (int b = 0; b < 8; ++b) rec[b] = static_cast<char>(base >> (8 * b));
      rec[8] = 1;
      buf += rec;
    }
    auto d = SequenceSet::Decode(buf);
    if (n <= 97) {
      ASSERT_TRUE(d.has_value()) << n;
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), ErrBadEncoding);
    }
  }
}

TEST(SequenceSet, DecodesVersionOne) {
  // One record with base 4096 and 64 words: word 0 bit 0 and word 40 bit 3,
  // i.e. 4096 and 4096 + 2560 + 3, which land in two 2,048-number nodes.
  std::string buf("\x16\x01\x01\0\0\0\x02\0\0\0", 10);
  std::string rec(kNodeRecordLenV1, '\0');
  rec[1] = 0x10;  // base 4096 little-endian
  rec[8] = 0x01;
  rec[8 + 8 * 40] = 0x08;
  buf += rec;
  buf += "tail";
  auto d = SequenceSet::Decode(buf);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->consumed, 10 + kNodeRecordLenV1);
  EXPECT_EQ(Members(d->set), (std::vector<std::uint64_t>{4096, 4096 + 2563}));
  EXPECT_EQ(d->set.Nodes(), 2);
}

TEST(SequenceSet, RoundTripKeepsShapeAndIgnoresTail) {
  std::mt19937_64 rng(7);
  SequenceSet ss;
  std::set<std::uint64_t> model;
  for (int i = 0; i < 5000; ++i) {
    const auto v = rng() % 200000;
    ss.Insert(v);
    model.insert(v);
  }
  for (int i = 0; i < 3000; ++i) {
    const auto v = rng() % 200000;
    EXPECT_EQ(ss.Delete(v), model.erase(v) == 1);
  }
  CheckInvariants(ss);
  EXPECT_EQ(Members(ss), std::vector<std::uint64_t>(model.begin(), model.end()));

  std::string enc = ss.Encode();
  EXPECT_EQ(static_cast<std::int64_t>(enc.size()), ss.EncodeLen());
  EXPECT_EQ(enc.size(), 10 + 266 * static_cast<std::size_t>(ss.Nodes()));
  enc += "more fields";
  auto d = SequenceSet::Decode(enc);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->consumed, enc.size() - 11);
  EXPECT_EQ(PreOrder(d->set), PreOrder(ss));
  EXPECT_EQ(d->set.Size(), ss.Size());
  EXPECT_EQ(d->set.Nodes(), ss.Nodes());
  EXPECT_EQ(Members(d->set), Members(ss));

  // A decoded set keeps working: delete everything through the shared block.
  for (auto v : model) EXPECT_TRUE(d->set.Delete(v));
  EXPECT_EQ(d->set.Size(), 0);
  EXPECT_EQ(d->set.Root(), nullptr);
}

TEST(SequenceSet, EncodeReusesLargeEnoughBuffer) {
  SequenceSet ss;
  ss.Insert(1);
  std::string buf;
  buf.reserve(1000);
  const char* data = buf.data();
  auto out = ss.Encode(buf);
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.size(), 276u);
}

TEST(SequenceSet, RangeStopsAndOrdersUnsigned) {
  SequenceSet ss;
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
  ss.Insert(big);
  ss.Insert(3);
  ss.Insert(1);
  int calls = 0;
  ss.Range([&](std::uint64_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Members(ss), (std::vector<std::uint64_t>{1, 3, big}));
  EXPECT_TRUE(ss.Exists(big));
  EXPECT_FALSE(ss.Exists(big - 1));
}

TEST(SequenceSet, CopyIsDeep) {
  SequenceSet a;
  for (std::uint64_t v = 0; v < 10000; v += 7) a.Insert(v);
  SequenceSet b = a;
  b.Delete(7);
  EXPECT_TRUE(a.Exists(7));
  EXPECT_FALSE(b.Exists(7));
  CheckInvariants(a);
  CheckInvariants(b);
}

}  // namespace
}  // namespace zelbim::filestore::avl
