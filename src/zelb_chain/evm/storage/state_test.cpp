/*
 * Exercises the contract state store against real chain stores: a test seeds records directly or
 * through the db accessors, runs one or more `Storage` objects over them, then checks the cached
 * records and, after `Commit`, what the stores hold. The checks rely on `db::ProcessStores()` and
 * the fixture's stores reaching the same data. Records load on first touch, so seeds must be in
 * place before the first read of an address. Several tests open a second `Storage` to tell what
 * was persisted from what was only held in memory.
 */
#include "zelb_chain/evm/storage/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"

namespace zelb_chain::evm::storage {
namespace {

namespace cfg = zelb_chain::config;
using testing::Cat;
using testing::ChainStores;

// The decode result is dereferenced unchecked, so `hex` must be valid.
AddressCoin HexAddr(std::string_view hex) { return AddressCoin(*utils::HexDecode(hex)); }
std::string Hex(const AddressCoin& a) { return utils::HexEncode(a.Bytes()); }
// Nineteen zero bytes and then `last`: addresses made from different values differ in the final
// byte before conversion.
AddressCoin ChainAddr(uint8_t last) {
  return common::evmutils::AddressToAddressCoin(std::string(19, '\0') + static_cast<char>(last));
}

// From testdata/state_vectors.py.
constexpr std::string_view kCreator = "494d1111111111111111111111111111111111111111acecc65f02";

class HostStore : public ::testing::Test {
 protected:
  ChainStores stores_;
};

// An address never seen reads as empty, and merely reading it makes the
// next Commit write its record, balance and nonce.
TEST_F(HostStore, UnseenAddressIsWrittenByCommit) {
  const AddressCoin a = ChainAddr(0x21);
  // Seeded before GetCode loads the record, because the balance is read at that point and then
  // kept in memory.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), 500));
  Storage s(stores_.Stores());
  auto code = s.GetCode(a);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "");
  EXPECT_EQ(s.GetCodeHash(a)->IsZero(), true);
  EXPECT_EQ(s.GetCodeSize(a)->Uint64(), 0u);
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 500u);
  EXPECT_TRUE(s.Changed().contains(a.B58String()));
  ASSERT_NE(s.GetCacheObj(a), nullptr);
  EXPECT_EQ(s.GetCacheObj(ChainAddr(0x22)), nullptr);

  // Being marked as changed is only in memory; the state store has no record until Commit.
  EXPECT_FALSE(stores_.State(Cat(cfg::DBKEY_CONTRACT_OBJECT, a.Bytes())));
  s.Commit();
  EXPECT_TRUE(s.Changed().empty());
  auto rec = stores_.State(Cat(cfg::DBKEY_CONTRACT_OBJECT, a.Bytes()));
  ASSERT_TRUE(rec);
  StateObject o;
  ASSERT_TRUE(o.Unmarshal(*rec));
  EXPECT_EQ(o.GetAddress(), a.Bytes());
  EXPECT_EQ(o.Balance, 500u);
  EXPECT_TRUE(o.BalanceChange);
  EXPECT_TRUE(o.NonceChange);
  // Nonce 0 is stored as a present but empty value, which is not the same as a missing key. The
  // balance uses the Uint64ToBytes form instead.
  EXPECT_EQ(stores_.State(Cat(cfg::DBKEY_addr_nonce, a.Bytes())), std::string());
  EXPECT_EQ(stores_.State(Cat(cfg::DBKEY_addr_value, a.Bytes())), utils::Uint64ToBytes(500));

  // A second store loads the written record and changes nothing by reading.
  Storage again(stores_.Stores());
  EXPECT_EQ(again.GetBalance(a)->Uint64(), 500u);
  // Unlike the first store, this one found a record, so loading it marks nothing as changed.
  EXPECT_TRUE(again.Changed().empty());
}

TEST_F(HostStore, SlotsCodeAndBalances) {
  const AddressCoin a = ChainAddr(0x31);
  Storage s(stores_.Stores());
  EXPECT_TRUE(s.Load(a, "")->IsZero());
  s.Store(a, "", Int());
  // Storing 0 keeps the slot with empty bytes rather than erasing it, though Load gives zero
  // either way.
  ASSERT_EQ(s.GetCacheObj(a)->CacheStorage.count(""), 1u);
  EXPECT_EQ(s.GetCacheObj(a)->CacheStorage.at(""), "");
  EXPECT_TRUE(s.Load(a, "")->IsZero());
  s.Store(a, "01", Int::FromUint64(256));
  // 256 is 0x0100, so the minimal big-endian form is two bytes. The explicit length keeps the
  // trailing zero byte in the expected string.
  EXPECT_EQ(s.GetCacheObj(a)->CacheStorage.at("01"), std::string("\x01\x00", 2));
  EXPECT_EQ(s.Load(a, "01")->Uint64(), 256u);

  // The length is given because the code contains a zero byte, at which a plain literal would end.
  const std::string code("\x60\x00", 2);
  s.SetCode(a, code);
  EXPECT_EQ(utils::HexEncode(s.GetCacheObj(a)->GetCodeHash()), utils::HexEncode(common::evmutils::Keccak256(code)));
  EXPECT_EQ(s.GetCodeSize(a)->Uint64(), 2u);

  s.AddBalance(a, Int::FromUint64(70));
  // The whole balance may be moved: with 70 held, 70 passes and 71 does not.
  EXPECT_TRUE(s.CanTransfer(a, ChainAddr(0x32), Int::FromUint64(70)));
  EXPECT_FALSE(s.CanTransfer(a, ChainAddr(0x32), Int::FromUint64(71)));
  // Amounts of 2^63 and more are unsigned, so never "less than" a balance.
  Int huge = Int::FromUint64(uint64_t{1} << 63);
  EXPECT_FALSE(s.CanTransfer(a, ChainAddr(0x32), huge));
  s.SubBalance(a, Int::FromUint64(30));
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 40u);
  // A debit past the balance empties it instead of wrapping.
  s.SubBalance(a, Int::FromUint64(41));
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 0u);
  s.Refund(a, 9);
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 9u);

  // The address is held with 9, so this gives 10. The next address was never loaded, so its update
  // is dropped and creates no record.
  s.UpdateCacheObjBalance(a, Int::FromUint64(1));
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 10u);
  s.UpdateCacheObjBalance(ChainAddr(0x33), Int::FromUint64(1));
  EXPECT_EQ(s.GetCacheObj(ChainAddr(0x33)), nullptr);
}

// Vectors from testdata/state_vectors.py.
TEST_F(HostStore, NewContractAddresses) {
  const AddressCoin creator = HexAddr(kCreator);
  vm::environment::Transaction tx;
  tx.TxHash = std::string(4, '\xab');
  Storage s(stores_.Stores());
  EXPECT_EQ(Hex(s.CreateAddressV1(ChainAddr(1), creator, tx, 0)), "494df49eb5fd2454f68f26eb5a21cc9b5f27c0bfae9d11c7c50802");
  // Same arguments as the call before, but a different address: each call advances the creator's
  // nonce, which enters the derivation.
  EXPECT_EQ(Hex(s.CreateAddressV1(ChainAddr(1), creator, tx, 0)), "494d58bc211a99a5e888b877de5470ee9f584089b874e58e534502");
  EXPECT_EQ(s.GetCacheObj(creator)->Nonce, 2u);
  EXPECT_TRUE(s.GetCacheObj(creator)->NonceChange);

  const std::string emptyHash = common::evmutils::Keccak256("");
  EXPECT_EQ(Hex(s.CreateFixedAddressV1(ChainAddr(1), creator, Int(), tx, 0, emptyHash)),
            "494d5f520a136c50a45cf8d341415dfb0b8f3a27dcebc89f97e802");
  // 258 is 0x0102, a salt of more than one byte.
  EXPECT_EQ(Hex(s.CreateFixedAddressV1(ChainAddr(1), creator, Int::FromUint64(258), tx, 0, emptyHash)),
            "494ddfdd22227f29342ee86bebb9e6f087637b352a7f68cba99302");
  // A three-byte address is accepted as the creating address too.
  EXPECT_EQ(Hex(s.CreateFixedAddressV1(ChainAddr(1), AddressCoin("IM\x01"), Int(), tx, 0, emptyHash)),
            "494d89d941a05e4eebca2ef3521c80600014012977e46dc3176302");
  EXPECT_EQ(Hex(s.CreateAddress(creator, tx, 0)), "494d135cdae086e6b3b503d9d1273f5156c119ea01867519b4dc02");
  EXPECT_EQ(Hex(s.CreateFixedAddress(creator, Int::FromUint64(5), tx, 0)),
            "494dc91cac469846f8d6a468b5ac478ac2c46aa2bc56b1dbbe4802");
  // Still 2 from the two CreateAddressV1 calls: neither CreateAddress nor the fixed-address calls
  // advance the nonce.
  EXPECT_EQ(s.GetCacheObj(creator)->Nonce, 2u);

  s.Commit();
  // The nonce is written in minimal big-endian form, so 2 takes one byte.
  EXPECT_EQ(stores_.State(Cat(cfg::DBKEY_addr_nonce, creator.Bytes())), std::string("\x02", 1));
}

// A stored record that does not decode is used as far as it decoded; the
// balance and nonce always come from their own records.
TEST_F(HostStore, PartlyDecodedRecord) {
  const AddressCoin a = ChainAddr(0x41);
  // code = "ab", then an address field cut short.
  ASSERT_TRUE(stores_.state().Set(Cat(cfg::DBKEY_CONTRACT_OBJECT, a.Bytes()), std::string("\x1a\x02" "ab" "\x0a\x05x", 7)));
  ASSERT_TRUE(stores_.state().Set(Cat(cfg::DBKEY_addr_nonce, a.Bytes()), std::string("\x01\x00", 2)));
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), 77));
  Storage s(stores_.Stores());
  // The code field was complete before the cut, so it is kept.
  EXPECT_EQ(*s.GetCode(a), "ab");
  // The bytes 01 00 of the nonce record, read big-endian, are 256.
  EXPECT_EQ(s.GetCacheObj(a)->Nonce, 256u);
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 77u);
  // A damaged record still counts as found, so it is not marked for writing as an unseen address
  // would be.
  EXPECT_TRUE(s.Changed().empty());
}

TEST_F(HostStore, CommitWritesOnlyWhatChangedSinceTheLastOne) {
  ASSERT_TRUE(db::SetContractCount(db::ProcessStores(), 5));
  const AddressCoin a = ChainAddr(0x51), b = ChainAddr(0x52), c = ChainAddr(0x53);
  Storage s(stores_.Stores());
  s.SetCode(a, "\x00");
  s.SetCode(b, "\x00");
  (void)s.GetCode(c);
  s.Commit();
  // Three records were written but none destroyed, so the count stays at 5.
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 5);

  // Atomic because the hook runs on the writers' own tasks, possibly at the same time.
  std::atomic<int> writers{0};
  s.writerStartedForTest = [&] { writers.fetch_add(1); };
  s.Commit();
  EXPECT_EQ(writers.load(), 0);
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 5);

  s.Suicide(a);
  s.Suicide(b);
  s.Commit();
  // The hook runs once per record, so this counts the two records destroyed; `c` was not touched
  // again and is not rewritten.
  EXPECT_EQ(writers.load(), 2);
  // 5 less the two destroyed.
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 3);
  // Destroying a contract does not delete its record: it stays in the store with the Suicide flag,
  // and reading its code gives the fixed error.
  for (const auto& x : {a, b}) {
    StateObject o;
    ASSERT_TRUE(o.Unmarshal(*stores_.State(Cat(cfg::DBKEY_CONTRACT_OBJECT, x.Bytes()))));
    EXPECT_TRUE(o.Suicide);
    auto code = s.GetCode(x);
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error() == ErrContractSuicided);
    EXPECT_EQ(code.error().message(), "contract  suicided");
  }

  // A destroyed record written again, or destroyed again, is not counted
  // twice; nor is one destroyed in an earlier run.
  s.AddBalance(a, Int::FromUint64(1));
  s.Suicide(b);
  s.Commit();
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 3);
  // This store loads `a` with the Suicide flag already set by the earlier Commit, so the count is
  // not lowered again.
  Storage later(stores_.Stores());
  later.Suicide(a);
  later.Commit();
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 3);
}

TEST_F(HostStore, BlockHashByHeight) {
  Storage s(stores_.Stores());
  // A height with no entry is a zero hash, not an error.
  auto none = s.GetBlockHash(Int::FromUint64(7));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsZero());
  // The key ends in the decimal height and the value is read big-endian, so 00 01 02 gives 0x0102.
  ASSERT_TRUE(stores_.main().Set(Cat(cfg::BlockHeight, "7"), std::string("\x00\x01\x02", 3)));
  EXPECT_EQ(s.GetBlockHash(Int::FromUint64(7))->Uint64(), 0x0102u);
  // The height is read as a signed 64-bit number.
  ASSERT_TRUE(stores_.main().Set(Cat(cfg::BlockHeight, "-1"), std::string("\x09", 1)));
  // The low 64 bits of the maximum word are all ones, which is -1 when signed, so the key ends in
  // "-1".
  EXPECT_EQ(s.GetBlockHash(Int::Max())->Uint64(), 9u);
  ASSERT_TRUE(stores_.main().Set(Cat(cfg::BlockHeight, "8"), ""));
  EXPECT_TRUE(s.GetBlockHash(Int::FromUint64(8))->IsZero());
}

// Preloading reads the stores every time: a record changed by one store and
// not committed is not seen by the next.
TEST_F(HostStore, PreloadedStoresShareNoRecords) {
  const AddressCoin a = ChainAddr(0x61), b = ChainAddr(0x62);
  auto first = Storage::NewStorageWithCache(stores_.Stores(), {a, b});
  ASSERT_NE(first->GetCacheObj(a), nullptr);
  ASSERT_NE(first->GetCacheObj(b), nullptr);
  first->AddBalance(a, Int::FromUint64(9));
  auto second = Storage::NewStorageWithCache(stores_.Stores(), {a});
  // The 9 added above lives only in the first store's record, which was never committed.
  EXPECT_EQ(second->GetBalance(a)->Uint64(), 0u);
  EXPECT_EQ(second->GetCacheObj(b), nullptr);
}

TEST_F(HostStore, AtMostTenWritersAtOnce) {
  Storage s(stores_.Stores());
  s.SetRecordsPerWriter(1);  // as many writers as records, up to the bound
  // Forty different addresses with balances 1 to 40, so a lost or swapped write shows in the final
  // loop.
  for (int i = 0; i < 40; ++i) s.AddBalance(ChainAddr(static_cast<uint8_t>(0x80 + i)), Int::FromUint64(i + 1));
  std::mutex mu;
  int running = 0, most = 0, total = 0;
  s.writerStartedForTest = [&] {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
      ++total;
    }
    // Slept without the lock so that writers overlap; holding it would let one hook run at a time
    // and `most` would stay at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    std::lock_guard lock(mu);
    --running;
  };
  s.Commit();
  EXPECT_EQ(total, 40);
  EXPECT_LE(most, kCommitWriters);
  EXPECT_GT(most, 1);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), ChainAddr(static_cast<uint8_t>(0x80 + i)).Bytes()).second, uint64_t(i + 1));
  }
}

// Store failures are logged with their texts; nothing reaches the caller.
TEST_F(HostStore, WriteFailuresAreLogged) {
  rive2duraz::engine::testing::LogCapture logs;
  const AddressCoin big(std::string(1100, 'x'));  // keys past 1024 bytes
  Storage s(stores_.Stores());
  s.AddBalance(big, Int::FromUint64(1));
  // The oversized key only matters to the store; the balance in memory still works.
  EXPECT_EQ(s.GetBalance(big)->Uint64(), 1u);
  s.Commit();
  // The log text is the failure label followed directly by the store's own error.
  EXPECT_EQ(logs.Count("保存账户对象失败invalid key size"), 1);

  // Takes the main store away while the state store stays open, so the record can be written but
  // the contract count cannot.
  db::LevelDB = nullptr;
  Storage noMain({nullptr, &stores_.state()});
  noMain.AddBalance(ChainAddr(0x71), Int::FromUint64(1));
  noMain.Commit();
  // No contract was destroyed, yet Commit still updates the count, so the failure is logged once.
  EXPECT_EQ(logs.Count("更新合约数量失败chain store not open"), 1);
}

// Everything committed survives a reopen of the stores.
TEST_F(HostStore, CommittedStateSurvivesReopen) {
  const AddressCoin a = ChainAddr(0x91);
  {
    // Scoped so that this store, which holds raw pointers to the databases, is gone before they
    // are reopened.
    Storage s(stores_.Stores());
    s.SetCode(a, "\x60\x01");
    s.Store(a, "05", Int::FromUint64(7));
    s.AddBalance(a, Int::FromUint64(12));
    s.Commit();
  }
  stores_.Reopen();
  Storage s(stores_.Stores());
  EXPECT_EQ(*s.GetCode(a), "\x60\x01");
  EXPECT_EQ(s.Load(a, "05")->Uint64(), 7u);
  EXPECT_EQ(s.GetBalance(a)->Uint64(), 12u);
}

}  // namespace
}  // namespace zelb_chain::evm::storage
