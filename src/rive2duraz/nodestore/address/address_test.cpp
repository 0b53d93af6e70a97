#include "rive2duraz/nodestore/address/address.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/nodestore/address/number.h"
#include "rive2duraz/nodestore/address/text_cache.h"
#include "utils/hex.h"

namespace rive2duraz::nodestore::address {
namespace {

using namespace std::string_literals;

std::string Hex(std::string_view h) { return utils::HexDecode(h).value(); }

// Texts from identity_vectors.py (hashlib, PyNaCl) beside the node store.
TEST(Address, B58StringTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string(32, '\0'), std::string(32, '1')},
      {std::string(1, '\0') + Hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "1thX6LZfHDZZKUs92febYZhYRcXddmzfzF2NvTkPNE"},
      {std::string(32, '\xff'), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
      {Hex("5ad45f4ae94bd324de5af1e38127137e3ff26244b15cf452cb77380838e42a85"),
       "77ZWvRe7NMBvMW9rbwsEVeK5KQey24keY8bMW4zipRnk"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(B58String(c.bytes), c.text);
    EXPECT_EQ(B58String(c.bytes), c.text) << "second call, from the cache";
    EXPECT_EQ(AddressFromB58String(c.text), c.bytes) << c.text;
  }
}

TEST(Address, FromB58StringEdges) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"1", std::string(1, '\0')},  // no length check
      {"11", std::string(2, '\0')},
      {"0", ""},
      {"O", ""},
      {"I", ""},
      {"l", ""},
      {"77ZWvRe7NMBvMW9rbwsEVeK5KQey24keY8bMW4zipRn0", ""},  // one bad character spoils all
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressFromB58String(c.text), c.want) << c.text;
}

TEST(Address, SortOrders) {
  std::vector<AddressNet> a = {"\x01\x02", "\x01\x03", std::string("\x01"), "\x80"};
  SortAddressBytes(a);
  EXPECT_EQ(a, (std::vector<AddressNet>{"\x80", "\x01\x03", "\x01\x02", "\x01"}));

  std::vector<Number> ids = {ToNumber("\x03"), ToNumber("\x09"), ToNumber("\x05")};
  SortIdDESC(ids);
  EXPECT_EQ(ids, (std::vector<Number>{"\x09", "\x05", "\x03"}));
}

TEST(TextCache, EntriesLiveFromStoreNotFromRead) {
  engine::testing::FakeClock clock;
  TextCache cache(10, kTextCacheLifetime, &clock);
  cache.Add("k", "text");
  clock.Advance(std::chrono::seconds(1799));
  EXPECT_EQ(cache.Get("k"), "text");  // the read must not extend the lifetime
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.Get("k"), std::nullopt);
  cache.Add("k", "text");  // recomputed and stored afresh
  EXPECT_EQ(cache.Get("k"), "text");
}

TEST(TextCache, EvictsLeastRecentlyUsed) {
  TextCache cache(2, kTextCacheLifetime);
  cache.Add("a", "A");
  cache.Add("b", "B");
  EXPECT_EQ(cache.Get("a"), "A");  // b is now the least recently used
  cache.Add("c", "C");
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Get("a"), "A");
  EXPECT_EQ(cache.Get("c"), "C");
}

TEST(TextCache, ConcurrentMissesAgree) {
  const std::string addr(32, '\x42');
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  for (size_t i = 0; i < texts.size(); ++i) threads.emplace_back([&, i] { texts[i] = B58String(addr); });
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, texts[0]);
  EXPECT_EQ(AddressFromB58String(texts[0]), addr);
}

TEST(Number, Arithmetic) {
  // Widths other than 32 bytes must combine without reading past an end.
  EXPECT_EQ(Compare(std::string("\0\0\x05", 3), "\x05"), 0);
  EXPECT_LT(Compare("\x05", "\x01\x00"s), 0);
  EXPECT_GT(Compare(std::string(33, '\x01'), std::string(32, '\xff')), 0);
  EXPECT_EQ(Xor("\x0f", "\x01\xf0"), "\x01\xff");
  EXPECT_EQ(Xor("\x05", "\x05"), "");
  EXPECT_EQ(AbsDiff("\x0a", "\x0e"), "\x04");
  EXPECT_EQ(AbsDiff("\x01\x00"s, "\x01"), "\xff");
  EXPECT_EQ(FlipBit("", 0), "\x01");
  EXPECT_EQ(FlipBit("", 9), "\x02\x00"s);
  EXPECT_EQ(ToAddress(""), std::string(32, '\0'));
  EXPECT_EQ(ToAddress(std::string(33, '\x01')), std::string(33, '\x01'));
}

TEST(Number, BuildArithmeticSequence) {
  EXPECT_TRUE(BuildArithmeticSequence(1).empty());
  EXPECT_TRUE(BuildArithmeticSequence(0).empty());
  EXPECT_TRUE(BuildArithmeticSequence(-3).empty());
  // floor((2^256 - 1) / 4) = 0x3fff...ff; its multiples follow.
  const auto q = BuildArithmeticSequence(4);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], "\x3f" + std::string(31, '\xff'));
  EXPECT_EQ(q[1], "\x7f" + std::string(30, '\xff') + "\xfe");
  EXPECT_EQ(q[2], "\xbf" + std::string(30, '\xff') + "\xfd");
  // n = 16: s = 0x0fff...ff, 15 boundaries, the last 15*s.
  const auto h = BuildArithmeticSequence(16);
  ASSERT_EQ(h.size(), 15u);
  EXPECT_EQ(h[0], "\x0f" + std::string(31, '\xff'));
  EXPECT_EQ(BuildArithmeticSequence(6).size(), 5u);
  EXPECT_EQ(Number_interval(), h);
  EXPECT_EQ(Number_quarter(), q);
  // floor((2^256 - 1) / 6) = 0x2aaa...aa.
  ASSERT_EQ(Number_interval06().size(), 5u);
  EXPECT_EQ(Number_interval06()[0], "\x2a" + std::string(31, '\xaa'));
}

}  // namespace
}  // namespace rive2duraz::nodestore::address
