/*
 * Tests a frame's storage and the merging of results, mostly against an in-memory store. The
 * checks look at both sides of an operation: the frame's result, looked up by Base58 text, and the
 * store's maps and counters, looked up by raw address bytes. The counters show whether a read was
 * answered from a cache. Where a test uses a store, it is declared before the Storage that points
 * at it and so outlives it.
 */
#include "zelb_l2/l2_chain/evm/vm/storage/storage.h"

#include <gtest/gtest.h>

#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace zelb_l2::l2_chain::evm::vm::storage {
namespace {

using testing::MemoryStore;
namespace eu = common::evmutils;
Int W(uint64_t v) { return Int::FromUint64(v); }

// Builds a 20-byte core of 0x11, zeros and the tag, so two addresses differ only in the last byte.
// The non-zero first byte makes a core cut short at the front show up in the Destruct check.
AddressCoin Addr(uint8_t tag) {
  std::string h(20, '\0');
  h[0] = '\x11';
  h[19] = static_cast<char>(tag);
  return eu::AddressToAddressCoin(h);
}

TEST(L2FrameStorageTest, SlotKeys) {
  struct Row {
    Int slot;
    const char* key;
  };
  // Whole bytes are written: 256 is 0x100, three digits, and becomes "0100". Zero has no bytes and
  // gives the empty key.
  const std::vector<Row> rows = {{W(0), ""}, {W(1), "01"}, {W(256), "0100"}, {W(0xabcdef), "abcdef"}};
  for (const auto& r : rows) {
    MemoryStore ext;
    Storage s(&ext);
    s.SStore(Addr(1), r.slot, W(9));
    // The name the store receives and the key in the cache must be the same text, so both are
    // checked.
    ASSERT_EQ(ext.stored, (std::vector<std::string>{r.key}));
    EXPECT_EQ(s.Result().CachedData.Get(Addr(1).B58String(), r.key)->Uint64(), 9u);
  }
}

TEST(L2FrameStorageTest, SLoadCachesUnlessVersion220) {
  // The neighbours 219 and 221 show that one version is exempt from caching, not a range.
  for (uint32_t version : {0u, 219u, 220u, 221u, 2211u}) {
    MemoryStore ext;
    ext.version = version;
    ext.slots[Addr(1).Bytes()]["05"] = W(42);
    Storage s(&ext);
    EXPECT_EQ(s.SLoad(Addr(1), W(5))->Uint64(), 42u);
    EXPECT_EQ(s.SLoad(Addr(1), W(5))->Uint64(), 42u);
    EXPECT_EQ(s.SLoad(Addr(1), W(6))->Uint64(), 0u);  // never written
    // With caching, slots 5 and 6 are loaded once each, which makes 2. At version 220 the second
    // read of slot 5 loads again, which makes 3.
    EXPECT_EQ(ext.loads, version == 220 ? 3 : 2) << version;
    EXPECT_EQ(s.Result().CachedData.Get(Addr(1).B58String(), "05").has_value(), version != 220) << version;
  }
  // A written slot is read from the cache.
  MemoryStore ext;
  Storage s(&ext);
  s.SStore(Addr(1), W(0), W(3));
  EXPECT_EQ(s.SLoad(Addr(1), W(0))->Uint64(), 3u);
  EXPECT_EQ(ext.loads, 0);
}

TEST(L2FrameStorageTest, SLoadErrors) {
  Storage none(nullptr);
  EXPECT_EQ(none.SLoad(Addr(1), W(1)).error(), ErrStorageNotInitialized);
  MemoryStore ext;
  ext.loadError = utils::Error("disk gone");
  Storage s(&ext);
  auto r = s.SLoad(Addr(1), W(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such data in the storage: disk gone");
  // A failed load must not leave even an empty slot map for the address, since a merge that
  // replaces whole maps would then wipe the caller's.
  EXPECT_TRUE(s.Result().CachedData.raw().empty());
}

TEST(L2FrameStorageTest, Balances) {
  MemoryStore ext;
  Storage s(&ext);
  // A net change, signed and unreduced.
  s.BalanceModify(Addr(1), W(5), true);
  const auto& rec = s.Result().Balance.at(Addr(1).B58String());
  EXPECT_TRUE(rec.Negative());
  EXPECT_EQ(rec.Text(), "-5");
  EXPECT_EQ(rec.Address, Addr(1));
  s.BalanceModify(Addr(1), W(7), false);
  EXPECT_EQ(s.Result().Balance.at(Addr(1).B58String()).Text(), "2");
  EXPECT_EQ(ext.Balance(Addr(1)).Uint64(), 2u);  // written through
  // (2^256 - 1) + 2 passes 2^256 once, so the record holds wraps = 1 and low = 1.
  s.BalanceModify(Addr(2), Int::Max(), false);
  s.BalanceModify(Addr(2), W(2), false);
  EXPECT_EQ(s.Result().Balance.at(Addr(2).B58String()).Text(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639937");  // 2^256 + 1

  // Transfer does not test the balance: 3 - 5 wraps.
  ext.balances[Addr(3).Bytes()] = W(3);
  s.Transfer(Addr(3), Addr(4), W(5));
  // 3 - 5 = -2, which is Max - 1 modulo 2^256.
  Int want = Int::Max();
  want.Sub(W(1));
  EXPECT_EQ(s.Result().Balance.at(Addr(3).B58String()).Reduced(), want);
  // SubBalance stores the reduced balance with wraps = 0, so the record is not negative, unlike
  // the one BalanceModify left at -5.
  EXPECT_FALSE(s.Result().Balance.at(Addr(3).B58String()).Negative());
  EXPECT_EQ(ext.Balance(Addr(3)), want);
  EXPECT_EQ(s.Result().Balance.at(Addr(4).B58String()).Text(), "5");
  // An amount equal to the balance may be sent; one more may not.
  EXPECT_TRUE(s.CanTransfer(Addr(4), Addr(3), W(5)));
  EXPECT_FALSE(s.CanTransfer(Addr(4), Addr(3), W(6)));
}

TEST(L2FrameStorageTest, Merges) {
  const std::string a = Addr(0xA).B58String();
  // Builds a fresh caller's result for each merge, since a merge changes its target.
  auto parent = [&] {
    ResultCache to;
    to.CachedData.Set(a, "01", W(1));
    to.CachedData.Set(a, "02", W(2));
    return to;
  };
  ResultCache child;
  child.CachedData.Set(a, "01", W(7));
  {
    ResultCache to = parent();
    MergeResultCache(child, to);
    // The child never touched slot 02, yet it goes, because the child's map takes the place of the
    // whole map.
    ASSERT_EQ(to.CachedData.raw().at(a).size(), 1u);
    EXPECT_EQ(to.CachedData.Get(a, "01")->Uint64(), 7u);
  }
  {
    ResultCache to = parent();
    MergeResultCache2211(child, to);
    // Slot by slot, 02 survives and only 01 takes the child's value.
    ASSERT_EQ(to.CachedData.raw().at(a).size(), 2u);
    EXPECT_EQ(to.CachedData.Get(a, "01")->Uint64(), 7u);
    EXPECT_EQ(to.CachedData.Get(a, "02")->Uint64(), 2u);
  }
  // Balances add; logs follow the parent's; destructions are set.
  for (auto merge : {&MergeResultCache, &MergeResultCache2211}) {
    ResultCache to, src;
    to.Balance[a].Assign(W(10));
    src.Balance[a].Assign(W(5));
    const std::string b = Addr(0xB).B58String();
    // 0 - 3 leaves wraps = -1, and copying the whole record keeps the sign. Adding it to an
    // existing record would have lost it.
    src.Balance[b].Sub(W(3));  // a new record is taken as it is
    to.Logs[a].push_back(Log{{}, "p1", {}});
    src.Logs[a].push_back(Log{{}, "c1", {}});
    src.Logs[a].push_back(Log{{}, "c2", {}});
    src.Destructs[b] = W(0xB);
    merge(src, to);
    EXPECT_EQ(to.Balance.at(a).Text(), "15");
    EXPECT_EQ(to.Balance.at(b).Text(), "-3");
    ASSERT_EQ(to.Logs.at(a).size(), 3u);
    EXPECT_EQ(to.Logs.at(a)[0].Data, "p1");
    EXPECT_EQ(to.Logs.at(a)[1].Data, "c1");
    EXPECT_EQ(to.Logs.at(a)[2].Data, "c2");
    EXPECT_EQ(to.Destructs.at(b).Uint64(), 0xBu);
  }
  // A merged sum is reduced modulo 2^256.
  ResultCache to, src;
  // The record is -1, held as wraps = -1 and low = 2^256 - 1. Adding 3 to low gives 2, and the
  // merge clears wraps.
  to.Balance[a].Sub(W(1));
  src.Balance[a].Assign(W(3));
  MergeResultCache(src, to);
  EXPECT_EQ(to.Balance.at(a).Text(), "2");
}

TEST(L2FrameStorageTest, ReadCachesAndDestruct) {
  MemoryStore ext;
  // The length is given because the code holds a zero byte, at which a plain literal would end.
  ext.code[Addr(1).Bytes()] = std::string("\x60\x00", 2);
  Storage s(&ext);
  EXPECT_EQ(*s.GetCode(Addr(1)), std::string("\x60\x00", 2));
  EXPECT_EQ(*s.GetCode(Addr(1)), std::string("\x60\x00", 2));
  EXPECT_EQ(ext.codeReads, 1);
  // An error is passed unchanged and not cached.
  ext.codeError = utils::Error("contract suicided");
  auto e = s.GetCode(Addr(2));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), *ext.codeError);
  ext.codeError.reset();
  EXPECT_EQ(*s.GetCode(Addr(2)), "");
  // One read for the first address, then the failed read and its retry for the second, make 3.
  EXPECT_EQ(ext.codeReads, 3);
  // SetCode caches and writes through.
  s.SetCode(Addr(3), std::string(1, '\0'));
  EXPECT_EQ(ext.code.at(Addr(3).Bytes()), std::string(1, '\0'));
  EXPECT_EQ(*s.GetCode(Addr(3)), std::string(1, '\0'));
  // Still 3: the code just set is answered from the cache, even though it is a single zero byte.
  EXPECT_EQ(ext.codeReads, 3);
  // Size and hash caches only.
  s.SetCodeHash(Addr(4), W(77));
  s.SetCodeSize(Addr(4), W(5));
  EXPECT_EQ(s.GetCodeHash(Addr(4))->Uint64(), 77u);
  EXPECT_EQ(s.GetCodeSize(Addr(4))->Uint64(), 5u);
  // Both values came from the frame's caches; the store has no code for this address and would
  // have given 0 for each.
  EXPECT_EQ(ext.codeHashReads, 0);
  EXPECT_EQ(s.GetCodeHash(Addr(1))->String(), Int::FromBytes(eu::Keccak256(std::string("\x60\x00", 2))).String());
  EXPECT_TRUE(s.GetCodeHash(Addr(1)));
  // The line above asked a second time and was answered from the cache.
  EXPECT_EQ(ext.codeHashReads, 1);
  // Block hashes by number, cached on success only.
  ext.blockHashes["300"] = W(5);
  EXPECT_EQ(s.GetBlockHash(W(300))->Uint64(), 5u);
  EXPECT_EQ(s.GetBlockHash(W(300))->Uint64(), 5u);
  EXPECT_EQ(ext.blockHashReads, 1);
  ext.blockHashError = utils::Error("read failed");
  EXPECT_FALSE(s.GetBlockHash(W(301)));
  ext.blockHashError.reset();
  EXPECT_EQ(s.GetBlockHash(W(301))->Uint64(), 0u);
  // Block 300 was read once, and 301 twice because its error was not kept.
  EXPECT_EQ(ext.blockHashReads, 3);
  // Destruct keeps the 20-byte core; a short address gives 0.
  s.Destruct(Addr(0x42));
  EXPECT_EQ(s.Result().Destructs.at(Addr(0x42).B58String()),
            Int::FromString("0x1100000000000000000000000000000000000042"));
  EXPECT_EQ(ext.suicided.count(Addr(0x42).Bytes()), 1u);
  // Four bytes cannot hold a prefix and a 20-byte core, so the core is 0, but the destruction is
  // still recorded under the address's text.
  s.Destruct(AddressCoin(std::string("XDD\x01", 4)));
  EXPECT_TRUE(s.Result().Destructs.at(AddressCoin(std::string("XDD\x01", 4)).B58String()).IsZero());
  // Logs per emitting address, in order.
  s.Log(Addr(1), {std::string(32, 'a')}, "d1", environment::Context{});
  // A log without topics is kept like any other and follows the first one under the same address.
  s.Log(Addr(1), {}, "d2", environment::Context{});
  ASSERT_EQ(s.Result().Logs.at(Addr(1).B58String()).size(), 2u);
  EXPECT_EQ(s.Result().Logs.at(Addr(1).B58String())[1].Data, "d2");
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::vm::storage
