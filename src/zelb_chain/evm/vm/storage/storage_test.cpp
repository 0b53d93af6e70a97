/*
 * Checks the frame-level storage wrapper and its result record against an in-memory host whose
 * maps and counters the tests read directly. Most steps act through a Storage and then compare
 * what reached the host with what the wrapper recorded for a later merge. The host's maps are
 * keyed by an address's raw bytes and the record by its text form, so one address appears as
 * Bytes() on one side and B58String() on the other.
 */
#include "zelb_chain/evm/vm/storage/storage.h"

#include <gtest/gtest.h>

#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/storage/memory_store_testing.h"

namespace zelb_chain::evm::vm::storage {
namespace {

namespace eu = common::evmutils;
using testing::MemoryStore;

// The tag is the last of 20 bytes, so Addr(7) read as a number is 7, which the destruct test
// relies on.
AddressCoin Addr(uint8_t tag) {
  std::string h(20, '\0');
  h[19] = static_cast<char>(tag);
  return eu::AddressToAddressCoin(h);
}
Int W(std::string_view s) { return Int::FromString(s); }

TEST(ResultCacheTest, SlotTexts) {
  EXPECT_EQ(SlotKey(W("0")), "");
  EXPECT_EQ(SlotKey(W("1")), "01");
  EXPECT_EQ(SlotKey(W("256")), "0100");
  EXPECT_EQ(SlotKey(W("0xABCDEF")), "abcdef");
  MemoryStore host;
  Storage s(&host);
  // Slots 256 and 0 go in as numbers and must appear under the keys "0100" and "" in the host; the
  // record is checked for the first.
  s.SStore(Addr(1), W("256"), W("5"));
  s.SStore(Addr(1), W("0"), W("6"));
  EXPECT_EQ(host.slots[Addr(1).Bytes()]["0100"].String(), "5");
  EXPECT_EQ(host.slots[Addr(1).Bytes()][""].String(), "6");
  EXPECT_EQ(s.Result().CachedData.Get(Addr(1).B58String(), "0100")->String(), "5");
  EXPECT_FALSE(s.Result().CachedData.Get(Addr(2).B58String(), "0100"));
}

TEST(ResultCacheTest, CachedReads) {
  MemoryStore host;
  host.slots[Addr(1).Bytes()]["01"] = W("9");
  Storage s(&host);
  EXPECT_EQ(s.SLoad(Addr(1), W("1"))->String(), "9");
  EXPECT_EQ(s.SLoad(Addr(1), W("1"))->String(), "9");
  EXPECT_EQ(host.loads, 1) << "a second read stays in the frame";
  // Version 220 caches nothing.
  MemoryStore v220;
  v220.version = 220;
  Storage t(&v220);
  EXPECT_TRUE(t.SLoad(Addr(1), W("1")));
  EXPECT_TRUE(t.SLoad(Addr(1), W("1")));
  EXPECT_EQ(v220.loads, 2);
  // Host errors are wrapped for slots and passed on for code.
  MemoryStore bad;
  bad.loadError = utils::Error("disk");
  bad.codeError = utils::Error("code gone");
  Storage b(&bad);
  EXPECT_EQ(b.SLoad(Addr(1), W("1")).error().message(), "no such data in the storage: disk");
  // A failed load must leave no entry, or a merge would hand the caller a slot value that was
  // never read.
  EXPECT_TRUE(b.Result().CachedData.raw().empty());
  EXPECT_EQ(b.GetCode(Addr(1)).error().message(), "code gone");
  bad.codeError.reset();
  EXPECT_EQ(*b.GetCode(Addr(1)), "") << "an error cached nothing";
  Storage none(nullptr);
  EXPECT_TRUE(none.SLoad(Addr(1), W("1")).error() == ErrStorageNotInitialized);
  // Code, size, hash and block hash reads are cached and never invalidated.
  MemoryStore h;
  h.code[Addr(3).Bytes()] = "abc";
  Storage c(&h);
  EXPECT_EQ(*c.GetCode(Addr(3)), "abc");
  // Changing the host behind the wrapper shows which copy answers: the frame keeps "abc".
  h.code[Addr(3).Bytes()] = "changed";
  EXPECT_EQ(*c.GetCode(Addr(3)), "abc");
  EXPECT_EQ(h.codeReads, 1);
  // 77 matches neither the host's "x" nor the later "yy", so reading it twice proves that the size
  // comes from the cache and that SetCode leaves it alone.
  c.SetCodeSize(Addr(4), W("77"));
  h.code[Addr(4).Bytes()] = "x";
  EXPECT_EQ(c.GetCodeSize(Addr(4))->String(), "77");
  c.SetCode(Addr(4), "yy");
  EXPECT_EQ(*c.GetCode(Addr(4)), "yy");
  EXPECT_EQ(h.code[Addr(4).Bytes()], "yy");
  EXPECT_EQ(c.GetCodeSize(Addr(4))->String(), "77");
  EXPECT_TRUE(c.GetBlockHash(W("5")));
  EXPECT_TRUE(c.GetBlockHash(W("5")));
  EXPECT_EQ(h.blockHashReads, 1);
}

TEST(ResultCacheTest, Balances) {
  MemoryStore host;
  host.balances[Addr(1).Bytes()] = W("10");
  Storage s(&host);
  s.Transfer(Addr(1), Addr(2), W("4"));
  // A transfer records the resulting balances: 10 - 4 = 6 for the payer and 0 + 4 = 4 for the
  // payee.
  EXPECT_EQ(s.Result().Balance[Addr(1).B58String()].Balance.String(), "6");
  EXPECT_EQ(s.Result().Balance[Addr(2).B58String()].Balance.String(), "4");
  EXPECT_EQ(host.Balance(Addr(1)).String(), "6");
  // BalanceModify records the change, not the balance.
  Storage m(&host);
  // The new wrapper starts with an empty record, so it ends at 3 - 1 = 2, while the host's balance
  // goes from 4 to 6.
  m.BalanceModify(Addr(2), W("3"), false);
  m.BalanceModify(Addr(2), W("1"), true);
  EXPECT_EQ(m.Result().Balance[Addr(2).B58String()].Balance.String(), "2");
  EXPECT_EQ(host.Balance(Addr(2)).String(), "6");
}

TEST(ResultCacheTest, Merges) {
  ResultCache caller, child;
  const std::string a = Addr(1).B58String();
  caller.CachedData.Set(a, "02", W("5"));
  child.CachedData.Set(a, "01", W("7"));
  caller.Balance[a] = {Addr(1), W("3")};
  child.Balance[a] = {Addr(1), W("4")};
  child.Balance["other"] = {Addr(2), W("1")};
  caller.Logs[a].push_back({{}, "first", {}});
  child.Logs[a].push_back({{}, "second", {}});
  child.Destructs[a] = W("8");
  caller.InternalTxs[a].push_back({"", a, a, a, W("1")});
  child.InternalTxs[a].push_back({"", a, a, a, W("2")});
  // Copied before the first merge, which changes the caller, so both merges start from the same
  // state.
  ResultCache slotLevel = caller;
  MergeResultCache(child, caller);
  // The child's map took the place of the caller's, so slot "02" is gone; the slot-level merge
  // below keeps both.
  EXPECT_EQ(caller.CachedData.raw()[a].size(), 1u);
  EXPECT_TRUE(caller.CachedData.Get(a, "01"));
  // Balances are added, 3 + 4 = 7, and an address new to the caller is taken over as it is.
  EXPECT_EQ(caller.Balance[a].Balance.String(), "7");
  EXPECT_EQ(caller.Balance["other"].Balance.String(), "1");
  ASSERT_EQ(caller.Logs[a].size(), 2u);
  EXPECT_EQ(caller.Logs[a][0].Data, "first");
  EXPECT_EQ(caller.Logs[a][1].Data, "second");
  EXPECT_EQ(caller.Destructs[a].String(), "8");
  ASSERT_EQ(caller.InternalTxs[a].size(), 2u);
  EXPECT_EQ(caller.InternalTxs[a][1].Value->String(), "2");
  MergeResultCache2211(child, slotLevel);
  EXPECT_EQ(slotLevel.CachedData.raw()[a].size(), 2u);
}

TEST(ResultCacheTest, InternalTxAndDestruct) {
  MemoryStore host;
  Storage s(&host);
  s.InternalTx(Addr(1), "\xAB\x01", Addr(1), Addr(2), std::nullopt);
  const auto& tx = s.Result().InternalTxs[Addr(1).B58String()].at(0);
  EXPECT_EQ(tx.ToJson(), "{\"txHash\":\"ab01\",\"contract\":\"" + Addr(1).B58String() + "\",\"from\":\"" +
                             Addr(1).B58String() + "\",\"to\":\"" + Addr(2).B58String() + "\",\"value\":\"\\u003cnil\\u003e\"}");
  // Markup characters inside a field are escaped too, not just those of the "<nil>" text.
  InternalTx odd{"", "<a&b>", "", "", W("12")};
  EXPECT_EQ(odd.ToJson(),
            "{\"txHash\":\"\",\"contract\":\"\\u003ca\\u0026b\\u003e\",\"from\":\"\",\"to\":\"\",\"value\":\"12\"}");
  s.Destruct(Addr(7));
  EXPECT_EQ(s.Result().Destructs[Addr(7).B58String()].String(), "7");
  EXPECT_TRUE(host.suicided.count(Addr(7).Bytes()));
  // An address too short to give a number is still recorded, with 0.
  s.Destruct(AddressCoin(std::string("IM") + "short"));
  EXPECT_EQ(s.Result().Destructs[AddressCoin(std::string("IMshort")).B58String()].String(), "0");
}

}  // namespace
}  // namespace zelb_chain::evm::vm::storage
