/*
 * Checks the chain store accessors from outside: what they answer, which bytes they store, and how
 * they treat absent, oversized or undecodable records. The fixture tests run on two real LevelDB
 * stores in a temporary directory, opened anew for each test, while a separate test passes null
 * handles. Accessor writes usually wait in a store's overlay, so reads through the store see them
 * at once, but the database itself holds them only after StoreSnap or a call that writes through.
 * Several tests depend on that difference, and the last one flushes and closes both stores so that
 * another process can list the raw keys.
 */
#include "zelb_chain/db/db.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/leveldb/snap.h"

namespace zelb_chain::db {
namespace {

namespace cfg = zelb_chain::config;
using utils::testutil::TempDir;

// Reads the database underneath the store, past the overlay, so a pending write shows as
// "<absent>". The argument must be the full stored key, as EncodeKVKey or EncodeHashKey builds it.
// Any failed read gives "<absent>" too, not only a missing key.
std::string Raw(leveldb::LevelDB* db, const std::string& stored) {
  std::string v;
  if (!db->GetDB()->Get(::leveldb::ReadOptions(), stored, &v).ok()) return "<absent>";
  return v;
}

// Member order matters: members are destroyed in reverse, so the stores close before dir_ goes.
// The Stores value only borrows the two pointers, and a test that resets main_ or state_ must not
// use the old handles afterwards.
class ChainDb : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    main_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("temp")));
    s = {main_.get(), state_.get()};
  }
  TempDir dir_{"chain_db"};
  std::unique_ptr<leveldb::LevelDB> main_, state_;
  Stores s;
};

// A host that calls the accessors before it opened the stores: writes and
// the reads that report errors refuse, the reads with an empty fallback
// answer it and log once.
TEST(ChainDbNoStore, AccessorsRefuseOrAnswerEmpty) {
  // Both handles default to null, so nothing here may reach a store; each accessor has to notice
  // that before it dereferences one.
  const Stores s;
  ASSERT_EQ(s.main, nullptr);
  ASSERT_EQ(s.state, nullptr);
  struct Refusing {
    const char* name;
    std::function<std::optional<Error>()> call;  // the error returned, if any
  };
  // Brings Status and every Result type to one shape, the error or nothing. A call that wrongly
  // succeeds gives nothing and fails the has_value check in the loop below.
  auto err = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
  const Refusing refusing[] = {
      {"SaveAddressBind", [&] { return err(SaveAddressBind(s, "a", "b")); }},
      {"RemAddressBind", [&] { return err(RemAddressBind(s, "a", "b")); }},
      {"SetNotSpendBalance", [&] { return err(SetNotSpendBalance(s, "a", 1)); }},
      {"SetNotSpendBalances", [&] { return err(SetNotSpendBalances(s, {{"a", 1}})); }},
      {"SetNotSpendBalanceList",
       [&] {
         const std::pair<std::string_view, uint64_t> one[] = {{"a", 1}};
         return err(SetNotSpendBalanceList(s, one));
       }},
      {"SaveHighstBlock", [&] { return err(SaveHighstBlock(s, 1)); }},
      {"GetTxToBlockHash", [&] { return err(GetTxToBlockHash(s, "id")); }},
      {"IncContractCount", [&] { return err(IncContractCount(s, 1)); }},
      {"DecContractCount", [&] { return err(DecContractCount(s, 1)); }},
      {"SaveErc20Info", [&] { return err(SaveErc20Info(s, {.Address = "c"})); }},
      {"SaveErc721Info", [&] { return err(SaveErc721Info(s, {.Address = "c"})); }},
      {"SaveSwapTxProm", [&] { return err(SaveSwapTxProm(s, {})); }},
      {"LoadBlockHeadByHash", [&] { return err(LoadBlockHeadByHash(s, "h")); }},
      {"SetDepositWitnessAddr", [&] { return err(SetDepositWitnessAddr(s, "a", 1)); }},
      {"RemoveDepositLightAddr", [&] { return err(RemoveDepositLightAddr(s, "a")); }},
      {"SetDepositLightVoteValue", [&] { return err(SetDepositLightVoteValue(s, "l", "c", 1)); }},
      {"GetAddrNonce", [&] { return err(GetAddrNonce(s, "a")); }},
      {"SetAddrNonce", [&] { return err(SetAddrNonce(s, "a", 1)); }},
      {"SetAddrNonces",
       [&]() -> std::optional<Error> {
         const BigInt n = 1;
         const std::pair<std::string_view, const BigInt*> two[] = {{"a", &n}, {"b", &n}};
         auto failed = SetAddrNonces(s, two);
         // SetAddrNonces returns a list, one error for each pair not set. With no store both pairs
         // must fail alike; any other outcome is turned into "no error", which the loop reports as
         // a failure.
         if (failed.size() != 2 || failed[0] != failed[1]) return std::nullopt;
         return failed[0];
       }},
      {"updateTokenNotSpendBalance", [&] { return err(updateTokenNotSpendBalance(s, "k", 1)); }},
      {"AddAddrNFT", [&] { return err(AddAddrNFT(s, "o", "n")); }},
      {"FindNFTOwner", [&] { return err(FindNFTOwner(s, "n")); }},
      {"SetSpecialContract", [&] { return err(SetSpecialContract(s, "a", "c", 1)); }},
      {"SetContractBin", [&] { return err(SetContractBin(s, "b", "c")); }},
      {"SaveBlockHeadBloom", [&] { return err(SaveBlockHeadBloom(s, 1, "b")); }},
      {"GetFrozenHeightForAddrValue", [&] { return err(GetFrozenHeightForAddrValue(s, 1)); }},
      {"RemoveFrozenHeightForAddrValue", [&] { return err(RemoveFrozenHeightForAddrValue(s, 1, 0)); }},
  };
  for (const auto& r : refusing) {
    auto e = r.call();
    ASSERT_TRUE(e.has_value()) << r.name;
    EXPECT_EQ(*e, kErrStoreNotOpen) << r.name;
  }

  struct Empty {
    const char* name;
    std::function<bool()> emptyAnswer;
  };
  const Empty empty[] = {
      {"GetErc20Info", [&] { return GetErc20Info(s, "c").Address.empty(); }},
      {"CheckAddressBind", [&] { return !CheckAddressBind(s, "a", "b"); }},
      {"GetNotSpendBalance", [&] { return GetNotSpendBalance(s, "a") == std::pair<std::optional<TxItem>, uint64_t>{}; }},
      {"LoadSwapTxPromPool", [&] { return LoadSwapTxPromPool(s).empty(); }},
      {"GetHighstBlock", [&] { return GetHighstBlock(s) == 0; }},
      {"GetContractCount", [&] { return GetContractCount(s) == 0; }},
      {"GetVoteAddr", [&] { return !GetVoteAddr(s, "a"); }},
      {"ExistCommunityAddr", [&] { return !ExistCommunityAddr(s, "a"); }},
      {"GetDepositCommunityAddr", [&] { return GetDepositCommunityAddr(s, "a") == 0; }},
      {"getTokenNotSpendBalance", [&] { return getTokenNotSpendBalance(s, "t", "a") == 0; }},
      {"GetContractTxGasUsed", [&] { return GetContractTxGasUsed(s, "h") == 0; }},
      {"GetFreeGasAddr", [&] { return GetFreeGasAddr(s).empty(); }},
      {"GetAddrValueBig", [&] { return GetAddrValueBig(s, "a"); }},  // no balance is trusted
  };
  for (const auto& e : empty) {
    // A fresh capture for each accessor, so the count of 1 covers that call alone: a silent
    // fallback and a doubled log line both fail.
    rive2duraz::engine::testing::LogCapture logs;
    EXPECT_TRUE(e.emptyAnswer()) << e.name;
    EXPECT_EQ(logs.Count("chain store read failed: chain store not open"), 1) << e.name;
  }
  // The writes that report nothing do nothing.
  SetCommunityAddr(s, "a");
  // These return void, so there is no result to compare; the check is that they come back without
  // touching the null handles.
  RemoveCommunityAddr(s, "a");
  SetCommunityVoteRewardFrozen(s, "a", 1);
}

// The stored form of amounts: big-endian magnitude, no leading zero byte,
// zero empty, sign dropped; words and wider values alike.
TEST(ChainDbBig, BytesOfAmounts) {
  // The first value that no longer fits in 64 bits. The cases sit on both sides of that border:
  // UINT64_MAX takes 8 bytes, 2^64 takes 9 (01 and eight zero bytes), and 2^128 + 7 takes 17.
  const BigInt two64 = BigInt(1) << 64;
  const struct {
    BigInt v;
    std::string hex;
  } cases[] = {
      {BigInt(0), ""},
      {BigInt(1), "01"},
      {BigInt(0xff), "ff"},
      {BigInt(0x100), "0100"},
      {BigInt(0x1234567), "01234567"},
      {BigInt(uint64_t{1} << 56), "0100000000000000"},
      {BigInt(UINT64_MAX), "ffffffffffffffff"},
      {BigInt(-5), "05"},
      {-BigInt(UINT64_MAX), "ffffffffffffffff"},
      {two64, "010000000000000000"},
      {two64 + 0x2a, "01000000000000002a"},
      {-(two64 * two64 + 7), "0100000000000000000000000000000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = BigToBytes(c.v);
    EXPECT_EQ(utils::HexEncode(bytes), c.hex);
    // Compared with the magnitude because the sign is not stored: -5 is written as 05 and reads
    // back as 5. Only amounts of zero or more survive the round trip.
    EXPECT_EQ(BytesToBig(bytes), boost::multiprecision::abs(c.v));
  }
}

// The ceiling itself is a valid balance; one unit more is refused. The refused call still returns
// success, so a caller learns of it only from the unchanged balance and the marker that
// GetAddrValueBig reads.
TEST_F(ChainDb, BalanceCeiling) {
  ASSERT_TRUE(SetNotSpendBalance(s, "A", 7));
  ASSERT_TRUE(SetNotSpendBalance(s, "A", cfg::Mining_coin_total));
  EXPECT_EQ(GetNotSpendBalance(s, "A").second, cfg::Mining_coin_total);
  EXPECT_FALSE(GetAddrValueBig(s, "A"));
  ASSERT_TRUE(SetNotSpendBalance(s, "A", cfg::Mining_coin_total + 1));
  EXPECT_EQ(GetNotSpendBalance(s, "A").second, cfg::Mining_coin_total);
  // The marker has no value: it counts once written out.
  EXPECT_FALSE(GetAddrValueBig(s, "A"));
  ASSERT_TRUE(s.state->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  EXPECT_TRUE(GetAddrValueBig(s, "A"));
  // With an open store an absent address still yields an item, with Value 0. The empty optional is
  // the answer seen above for a store that is not open.
  auto never = GetNotSpendBalance(s, "never");
  ASSERT_TRUE(never.first);
  EXPECT_EQ(never.first->Value, 0u);
  ASSERT_TRUE(SetNotSpendBalances(s, {{"B", 5}, {"C", cfg::Mining_coin_total + 1}}));
  // C was over the ceiling and never had a balance, so it comes back as an item with its address
  // and 0 rather than being left out.
  EXPECT_EQ(GetNotSpendBalances(s, {"B", "C"}), (std::vector<TxItem>{{.Addr = "B", .Value = 5}, {.Addr = "C"}}));
  ASSERT_TRUE(s.state->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  EXPECT_TRUE(GetAddrValueBig(s, "C"));
  // A block's list: the same records; an address no key can hold is not
  // set, the others are.
  const std::string tooLong(leveldb::MaxKeySize, 'x');
  // One entry of each kind: stored, refused as a key, over the ceiling, and zero. The long address
  // sits second, so the entries after it show that the list is carried on past an error. It
  // already has MaxKeySize bytes before the record prefix is put in front.
  const std::pair<std::string_view, uint64_t> list[] = {
      {"D", 9}, {tooLong, 1}, {"E", cfg::Mining_coin_total + 1}, {"F", 0}};
  auto st = SetNotSpendBalanceList(s, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), leveldb::errKeySize);
  EXPECT_EQ(GetNotSpendBalances(s, {"D", "F"}), (std::vector<TxItem>{{.Addr = "D", .Value = 9}, {.Addr = "F"}}));
  // Reading the balance could not tell a stored zero from an absent record, as both give 0. The
  // raw value shows that F got a real 8-byte record.
  EXPECT_EQ(**s.state->Get(std::string(cfg::DBKEY_addr_value) + "F"), utils::Uint64ToBytes(0));
  ASSERT_TRUE(s.state->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  EXPECT_TRUE(GetAddrValueBig(s, "E"));
  EXPECT_FALSE(GetAddrValueBig(s, "D"));
}

// 2 - 5 is stored as 0, not -3, and the caller's five stays 5. Adding 300 then gives 300, stored
// as 0x012c in two big-endian bytes, and taking 44 away leaves 256. Had the count gone below zero,
// the later sums would be off.
TEST_F(ChainDb, ContractCountNeverNegative) {
  EXPECT_EQ(GetContractCount(s), 0);
  ASSERT_TRUE(SetContractCount(s, 2));
  BigInt five = 5;
  ASSERT_TRUE(DecContractCount(s, five));
  EXPECT_EQ(five, 5);
  EXPECT_EQ(GetContractCount(s), 0);
  ASSERT_TRUE(IncContractCount(s, 300));
  EXPECT_EQ(**s.main->Get(cfg::EFFECTIVE_contract_count), std::string("\x01\x2c", 2));
  ASSERT_TRUE(DecContractCount(s, 44));
  EXPECT_EQ(GetContractCount(s), 256);
}

TEST_F(ChainDb, Erc20Supply) {
  ASSERT_TRUE(SaveErc20Info(s, {.From = "f", .Address = "0xabc", .Name = "N", .Symbol = "S", .Decimals = 18}));
  auto raw = **s.main->HGet(cfg::DBKEY_ERC20_CONTRACT, "0xabc");
  // A supply that was not given is stored as the text "<nil>" and reads back as 0, so the round
  // trip turns "none" into zero. Only a contract with no record at all comes back without a
  // TotalSupply.
  EXPECT_NE(raw.find("<nil>"), std::string::npos);
  auto got = GetErc20Info(s, "0xabc");
  EXPECT_EQ(got.Name, "N");
  EXPECT_EQ(got.Decimals, 18);
  EXPECT_EQ(got.TotalSupply, BigInt(0));
  ASSERT_TRUE(SaveErc20Info(s, {.Address = "0xdef", .TotalSupply = BigInt("123456789012345678901234567890")}));
  EXPECT_EQ(GetErc20Info(s, "0xdef").TotalSupply, BigInt("123456789012345678901234567890"));
  auto none = GetErc20Info(s, "never");
  EXPECT_TRUE(none.Address.empty());
  EXPECT_FALSE(none.TotalSupply);
}

TEST_F(ChainDb, SwapPromoterPool) {
  // Left pending in the same overlay on purpose. SaveSwapTxProm must write out its own field
  // alone, so after the call h2 is in the database and this key is not.
  ASSERT_TRUE(s.state->Set("other", "pending"));
  go_protos::TxSwap a, b;
  go_protos::TxBase base;
  base.Hash = "h2";
  a.TxBase = base;
  base.Hash = "h1";
  b.TxBase = base;
  ASSERT_TRUE(SaveSwapTxProm(s, a));
  EXPECT_NE(Raw(s.state, leveldb::EncodeHashKey(swapPoolKey, "h2")), "<absent>");
  EXPECT_EQ(Raw(s.state, leveldb::EncodeKVKey("other")), "<absent>");
  ASSERT_TRUE(SaveSwapTxProm(s, b));
  // Not a valid protobuf message: both bytes have the continuation bit set, so the first tag never
  // ends. As h0 sorts before h1 and h2, the loader meets it first and has to go on past it.
  ASSERT_TRUE(s.state->HSet(swapPoolKey, "h0", std::string("\xff\xff", 2)));
  auto pool = LoadSwapTxPromPool(s);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0].GetTxBase().GetHash(), "h1");
  EXPECT_EQ(pool[1].GetTxBase().GetHash(), "h2");
}

TEST_F(ChainDb, TokenBalanceUpdate) {
  const std::string key = std::string(cfg::DBKEY_token_addr_value) + "tok" + "addr";
  ASSERT_TRUE(SetTokenNotSpendBalance(s, "tok", "addr", 100));
  ASSERT_TRUE(updateTokenNotSpendBalance(s, key, -30));
  EXPECT_EQ(getTokenNotSpendBalance(s, "tok", "addr"), 70);
  // Token and address are joined without a separator, so "t2a" is the record of token "t2" and
  // address "a". It did not exist before, and an absent balance counts as 0: 0 + 25 = 25.
  ASSERT_TRUE(updateTokenNotSpendBalance(s, std::string(cfg::DBKEY_token_addr_value) + "t2a", 25));
  EXPECT_EQ(getTokenNotSpendBalance(s, "t2", "a"), 25);
  ASSERT_TRUE(SetAddrNonce(s, "n", 0));
  // Zero has no magnitude bytes, so the record exists with an empty value; GetAddrNonce must read
  // that as 0 and not as an error.
  EXPECT_EQ(**s.state->Get(std::string(cfg::DBKEY_addr_nonce) + "n"), "");
  EXPECT_EQ(*GetAddrNonce(s, "n"), 0);
  // A block's nonces: each address refused as a key gives its error, the
  // others are set.
  const std::string tooLong(leveldb::MaxKeySize, 'x'), longer = tooLong + "y";
  const BigInt big = BigInt(1) << 70, small = 300;
  // The pairs hold views and pointers, so the strings and numbers declared above have to outlive
  // the call. Good and refused addresses alternate to show that each failure adds one error and
  // stops nothing.
  const std::pair<std::string_view, const BigInt*> nonces[] = {
      {"p", &big}, {tooLong, &small}, {"q", &small}, {longer, &big}};
  auto failed = SetAddrNonces(s, nonces);
  EXPECT_EQ(failed, (std::vector<Error>{leveldb::errKeySize, leveldb::errKeySize}));
  EXPECT_EQ(*GetAddrNonce(s, "p"), big);
  EXPECT_EQ(*GetAddrNonce(s, "q"), 300);
  EXPECT_EQ(**s.state->Get(std::string(cfg::DBKEY_addr_nonce) + "q"), std::string("\x01\x2c", 2));
  EXPECT_TRUE(SetAddrNonces(s, {}).empty());
}

TEST_F(ChainDb, SmallAccessors) {
  ASSERT_TRUE(SaveAddressBind(s, "M", "B"));
  EXPECT_TRUE(CheckAddressBind(s, "M", "B"));
  ASSERT_TRUE(RemAddressBind(s, "M", "B"));
  EXPECT_FALSE(CheckAddressBind(s, "M", "B"));
  EXPECT_FALSE(GetVoteAddr(s, "x"));
  EXPECT_TRUE(GetFreeGasAddr(s).empty());
  EXPECT_EQ(*FindNFTOwner(s, "nft"), "");
  ASSERT_TRUE(AddNFTOwner(s, "nft", "own"));
  EXPECT_EQ(*FindNFTOwner(s, "nft"), "own");
  // Five bytes where an 8-byte amount belongs: the getter answers 0 for a malformed record, just
  // as for a missing one.
  ASSERT_TRUE(s.state->Set(std::string(cfg::DBKEY_deposit_witness_addr) + "w", "short"));
  EXPECT_EQ(GetDepositWitnessAddr(s, "w"), 0u);
  SetCommunityAddr(s, "c");
  EXPECT_TRUE(ExistCommunityAddr(s, "c"));
  RemoveCommunityAddr(s, "c");
  EXPECT_FALSE(ExistCommunityAddr(s, "c"));
  // The utils:: qualifier is needed. Inside this namespace a plain Uint64ToBytes would name the
  // package's own big-endian form, which is meant for the block-bloom key, and the accessor would
  // then look under another record.
  const std::string h = utils::Uint64ToBytes(9);
  const std::string rec = std::string(cfg::DBKEY_hash_key_block_height) + h;
  // Written in the order zz, aa and expected back as aa, zz: the list follows the address bytes,
  // not the order of insertion.
  ASSERT_TRUE(s.state->HSet(rec, "zz", utils::Uint64ToBytes(2)));
  ASSERT_TRUE(s.state->HSet(rec, "aa", utils::Uint64ToBytes(1)));
  EXPECT_EQ(*GetFrozenHeightForAddrValue(s, 9),
            (std::vector<TxItem>{{.Addr = "aa", .Value = 1}, {.Addr = "zz", .Value = 2}}));
  ASSERT_TRUE(RemoveFrozenHeightForAddrValue(s, 9, 0));
  EXPECT_TRUE(GetFrozenHeightForAddrValue(s, 9)->empty());
  EXPECT_EQ(LoadBlockHeadByHash(s, "nohash").error(), cfg::ERROR_db_not_exist);
  EXPECT_EQ(HistoryRecordKey(cfg::Address_history_tx, "AbC"), std::string("\x01\x17_abc", 6));
}

// An independent reader (python3-plyvel) lists the raw keys our accessors wrote.
TEST_F(ChainDb, KeyBytesSeenByAnIndependentReader) {
  ASSERT_TRUE(SaveBlockHeadBloom(s, 1, std::string(256, 'b')));
  ASSERT_TRUE(SaveHighstBlock(s, 5));
  ASSERT_TRUE(SetSpecialContract(s, "cr", "ct", 1));
  ASSERT_TRUE(SaveAddressBind(s, "M", "B"));
  ASSERT_TRUE(SetNotSpendBalance(s, "A", 3));
  // Both overlays have to be written out before the stores close, or the other process would not
  // find the pending records.
  ASSERT_TRUE(s.main->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  ASSERT_TRUE(s.state->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  // LevelDB lets one process at a time hold a database, so both stores must be closed before the
  // script opens them. The Stores value is cleared as well, since its pointers now dangle.
  main_.reset();
  state_.reset();
  s = {};
  const std::string out = dir_.Sub("keys.txt");
  const std::string script =
      "import plyvel,sys\n"
      "with open(sys.argv[3],'w') as f:\n"
      "  for p in sys.argv[1:3]:\n"
      "    db=plyvel.DB(p)\n"
      "    for k,v in db: f.write(k.hex()+' '+v.hex()+'\\n')\n"
      "    db.close()\n";
  const std::string py = dir_.Sub("list.py");
  std::ofstream(py) << script;
  std::string cmd = "/usr/bin/python3 " + py + " " + dir_.Sub("data") + " " + dir_.Sub("temp") + " " + out;
  // A missing interpreter or plyvel module, or an exception in the script, gives a nonzero status
  // and ends the test here, before the output is read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = utils::testutil::ReadAll(out);
  EXPECT_NE(text.find("00010003 0500000000000000\n"), std::string::npos) << text;
  // The height in the key is big-endian (00..01), unlike the little-endian amount 5 in the record
  // above. LevelDB orders keys bytewise, so the bloom records lie in order of height.
  EXPECT_NE(text.find("000100110000000000000001 " + utils::HexEncode(std::string(256, 'b'))), std::string::npos);
  // Hash field: 00 02, key length 00 04, 00 0a 'c' 'r', ':', class 1 LE.
  EXPECT_NE(text.find("00020004000a63723a0100000000000000 6374\n"), std::string::npos) << text;
  // The unprefixed binding set: record key "M", field "B".
  EXPECT_NE(text.find("000200014d3a42 01\n"), std::string::npos);
  // One SaveAddressBind call leaves two records: the set field checked above, and this reverse
  // one, from which M can be found by B. Both must stay in step when the binding code changes.
  EXPECT_NE(text.find("00010132" + utils::HexEncode("B") + " " + utils::HexEncode("M") + "\n"), std::string::npos);
  EXPECT_NE(text.find("0001010c41 0300000000000000\n"), std::string::npos);
}

}  // namespace
}  // namespace zelb_chain::db
