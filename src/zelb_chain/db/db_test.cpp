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

std::string Raw(leveldb::LevelDB* db, const std::string& stored) {
  std::string v;
  if (!db->GetDB()->Get(::leveldb::ReadOptions(), stored, &v).ok()) return "<absent>";
  return v;
}

class ChainDb : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    main_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("temp")));
    LevelDB = main_.get();
    LevelTempDB = state_.get();
  }
  void TearDown() override {
    LevelDB = nullptr;
    LevelTempDB = nullptr;
  }
  TempDir dir_{"chain_db"};
  std::unique_ptr<leveldb::LevelDB> main_, state_;
};

// A host that calls the accessors before it opened the stores: writes and
// the reads that report errors refuse, the reads with an empty fallback
// answer it and log once.
TEST(ChainDbNoStore, AccessorsRefuseOrAnswerEmpty) {
  ASSERT_EQ(LevelDB, nullptr);
  ASSERT_EQ(LevelTempDB, nullptr);
  struct Refusing {
    const char* name;
    std::function<std::optional<Error>()> call;  // the error returned, if any
  };
  auto err = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
  const Refusing refusing[] = {
      {"SaveAddressBind", [&] { return err(SaveAddressBind("a", "b")); }},
      {"RemAddressBind", [&] { return err(RemAddressBind("a", "b")); }},
      {"SetNotSpendBalance", [&] { return err(SetNotSpendBalance("a", 1)); }},
      {"SetNotSpendBalances", [&] { return err(SetNotSpendBalances({{"a", 1}})); }},
      {"SetNotSpendBalanceList",
       [&] {
         const std::pair<std::string_view, uint64_t> one[] = {{"a", 1}};
         return err(SetNotSpendBalanceList(one));
       }},
      {"SaveHighstBlock", [&] { return err(SaveHighstBlock(1)); }},
      {"GetTxToBlockHash", [&] { return err(GetTxToBlockHash("id")); }},
      {"IncContractCount", [&] { return err(IncContractCount(1)); }},
      {"DecContractCount", [&] { return err(DecContractCount(1)); }},
      {"SaveErc20Info", [&] { return err(SaveErc20Info({.Address = "c"})); }},
      {"SaveErc721Info", [&] { return err(SaveErc721Info({.Address = "c"})); }},
      {"SaveSwapTxProm", [&] { return err(SaveSwapTxProm({})); }},
      {"LoadBlockHeadByHash", [&] { return err(LoadBlockHeadByHash("h")); }},
      {"SetDepositWitnessAddr", [&] { return err(SetDepositWitnessAddr("a", 1)); }},
      {"RemoveDepositLightAddr", [&] { return err(RemoveDepositLightAddr("a")); }},
      {"SetDepositLightVoteValue", [&] { return err(SetDepositLightVoteValue("l", "c", 1)); }},
      {"GetAddrNonce", [&] { return err(GetAddrNonce("a")); }},
      {"SetAddrNonce", [&] { return err(SetAddrNonce("a", 1)); }},
      {"SetAddrNonces",
       [&]() -> std::optional<Error> {
         const BigInt n = 1;
         const std::pair<std::string_view, const BigInt*> two[] = {{"a", &n}, {"b", &n}};
         auto failed = SetAddrNonces(two);
         if (failed.size() != 2 || failed[0] != failed[1]) return std::nullopt;
         return failed[0];
       }},
      {"updateTokenNotSpendBalance", [&] { return err(updateTokenNotSpendBalance("k", 1)); }},
      {"AddAddrNFT", [&] { return err(AddAddrNFT("o", "n")); }},
      {"FindNFTOwner", [&] { return err(FindNFTOwner("n")); }},
      {"SetSpecialContract", [&] { return err(SetSpecialContract("a", "c", 1)); }},
      {"SetContractBin", [&] { return err(SetContractBin("b", "c")); }},
      {"SaveBlockHeadBloom", [&] { return err(SaveBlockHeadBloom(1, "b")); }},
      {"GetFrozenHeightForAddrValue", [&] { return err(GetFrozenHeightForAddrValue(1)); }},
      {"RemoveFrozenHeightForAddrValue", [&] { return err(RemoveFrozenHeightForAddrValue(1, 0)); }},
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
      {"GetErc20Info", [] { return GetErc20Info("c").Address.empty(); }},
      {"CheckAddressBind", [] { return !CheckAddressBind("a", "b"); }},
      {"GetNotSpendBalance", [] { return GetNotSpendBalance("a") == std::pair<std::optional<TxItem>, uint64_t>{}; }},
      {"LoadSwapTxPromPool", [] { return LoadSwapTxPromPool().empty(); }},
      {"GetHighstBlock", [] { return GetHighstBlock() == 0; }},
      {"GetContractCount", [] { return GetContractCount() == 0; }},
      {"GetVoteAddr", [] { return !GetVoteAddr("a"); }},
      {"ExistCommunityAddr", [] { return !ExistCommunityAddr("a"); }},
      {"GetDepositCommunityAddr", [] { return GetDepositCommunityAddr("a") == 0; }},
      {"getTokenNotSpendBalance", [] { return getTokenNotSpendBalance("t", "a") == 0; }},
      {"GetContractTxGasUsed", [] { return GetContractTxGasUsed("h") == 0; }},
      {"GetFreeGasAddr", [] { return GetFreeGasAddr().empty(); }},
      {"GetAddrValueBig", [] { return GetAddrValueBig("a"); }},  // no balance is trusted
  };
  for (const auto& e : empty) {
    rive2duraz::engine::testing::LogCapture logs;
    EXPECT_TRUE(e.emptyAnswer()) << e.name;
    EXPECT_EQ(logs.Count("chain store read failed: chain store not open"), 1) << e.name;
  }
  // The writes that report nothing do nothing.
  SetCommunityAddr("a");
  RemoveCommunityAddr("a");
  SetCommunityVoteRewardFrozen("a", 1);
}

// The stored form of amounts: big-endian magnitude, no leading zero byte,
// zero empty, sign dropped; words and wider values alike.
TEST(ChainDbBig, BytesOfAmounts) {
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
    EXPECT_EQ(BytesToBig(bytes), boost::multiprecision::abs(c.v));
  }
}

TEST_F(ChainDb, BalanceCeiling) {
  ASSERT_TRUE(SetNotSpendBalance("A", 7));
  ASSERT_TRUE(SetNotSpendBalance("A", cfg::Mining_coin_total));
  EXPECT_EQ(GetNotSpendBalance("A").second, cfg::Mining_coin_total);
  EXPECT_FALSE(GetAddrValueBig("A"));
  ASSERT_TRUE(SetNotSpendBalance("A", cfg::Mining_coin_total + 1));
  EXPECT_EQ(GetNotSpendBalance("A").second, cfg::Mining_coin_total);
  // The marker has no value: it counts once written out.
  EXPECT_FALSE(GetAddrValueBig("A"));
  ASSERT_TRUE(LevelTempDB->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  EXPECT_TRUE(GetAddrValueBig("A"));
  auto never = GetNotSpendBalance("never");
  ASSERT_TRUE(never.first);
  EXPECT_EQ(never.first->Value, 0u);
  ASSERT_TRUE(SetNotSpendBalances({{"B", 5}, {"C", cfg::Mining_coin_total + 1}}));
  EXPECT_EQ(GetNotSpendBalances({"B", "C"}), (std::vector<TxItem>{{.Addr = "B", .Value = 5}, {.Addr = "C"}}));
  ASSERT_TRUE(LevelTempDB->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  EXPECT_TRUE(GetAddrValueBig("C"));
  // A block's list: the same records; an address no key can hold is not
  // set, the others are.
  const std::string tooLong(leveldb::MaxKeySize, 'x');
  const std::pair<std::string_view, uint64_t> list[] = {
      {"D", 9}, {tooLong, 1}, {"E", cfg::Mining_coin_total + 1}, {"F", 0}};
  auto st = SetNotSpendBalanceList(list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), leveldb::errKeySize);
  EXPECT_EQ(GetNotSpendBalances({"D", "F"}), (std::vector<TxItem>{{.Addr = "D", .Value = 9}, {.Addr = "F"}}));
  EXPECT_EQ(**LevelTempDB->Get(std::string(cfg::DBKEY_addr_value) + "F"), utils::Uint64ToBytes(0));
  ASSERT_TRUE(LevelTempDB->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  EXPECT_TRUE(GetAddrValueBig("E"));
  EXPECT_FALSE(GetAddrValueBig("D"));
}

TEST_F(ChainDb, ContractCountNeverNegative) {
  EXPECT_EQ(GetContractCount(), 0);
  ASSERT_TRUE(SetContractCount(2));
  BigInt five = 5;
  ASSERT_TRUE(DecContractCount(five));
  EXPECT_EQ(five, 5);
  EXPECT_EQ(GetContractCount(), 0);
  ASSERT_TRUE(IncContractCount(300));
  EXPECT_EQ(**LevelDB->Get(cfg::EFFECTIVE_contract_count), std::string("\x01\x2c", 2));
  ASSERT_TRUE(DecContractCount(44));
  EXPECT_EQ(GetContractCount(), 256);
}

TEST_F(ChainDb, Erc20Supply) {
  ASSERT_TRUE(SaveErc20Info({.From = "f", .Address = "0xabc", .Name = "N", .Symbol = "S", .Decimals = 18}));
  auto raw = **LevelDB->HGet(cfg::DBKEY_ERC20_CONTRACT, "0xabc");
  EXPECT_NE(raw.find("<nil>"), std::string::npos);
  auto got = GetErc20Info("0xabc");
  EXPECT_EQ(got.Name, "N");
  EXPECT_EQ(got.Decimals, 18);
  EXPECT_EQ(got.TotalSupply, BigInt(0));
  ASSERT_TRUE(SaveErc20Info({.Address = "0xdef", .TotalSupply = BigInt("123456789012345678901234567890")}));
  EXPECT_EQ(GetErc20Info("0xdef").TotalSupply, BigInt("123456789012345678901234567890"));
  auto none = GetErc20Info("never");
  EXPECT_TRUE(none.Address.empty());
  EXPECT_FALSE(none.TotalSupply);
}

TEST_F(ChainDb, SwapPromoterPool) {
  ASSERT_TRUE(LevelTempDB->Set("other", "pending"));
  go_protos::TxSwap a, b;
  go_protos::TxBase base;
  base.Hash = "h2";
  a.TxBase = base;
  base.Hash = "h1";
  b.TxBase = base;
  ASSERT_TRUE(SaveSwapTxProm(a));
  EXPECT_NE(Raw(LevelTempDB, leveldb::EncodeHashKey(swapPoolKey, "h2")), "<absent>");
  EXPECT_EQ(Raw(LevelTempDB, leveldb::EncodeKVKey("other")), "<absent>");
  ASSERT_TRUE(SaveSwapTxProm(b));
  ASSERT_TRUE(LevelTempDB->HSet(swapPoolKey, "h0", std::string("\xff\xff", 2)));
  auto pool = LoadSwapTxPromPool();
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0].GetTxBase().GetHash(), "h1");
  EXPECT_EQ(pool[1].GetTxBase().GetHash(), "h2");
}

TEST_F(ChainDb, TokenBalanceUpdate) {
  const std::string key = std::string(cfg::DBKEY_token_addr_value) + "tok" + "addr";
  ASSERT_TRUE(SetTokenNotSpendBalance("tok", "addr", 100));
  ASSERT_TRUE(updateTokenNotSpendBalance(key, -30));
  EXPECT_EQ(getTokenNotSpendBalance("tok", "addr"), 70);
  ASSERT_TRUE(updateTokenNotSpendBalance(std::string(cfg::DBKEY_token_addr_value) + "t2a", 25));
  EXPECT_EQ(getTokenNotSpendBalance("t2", "a"), 25);
  ASSERT_TRUE(SetAddrNonce("n", 0));
  EXPECT_EQ(**LevelTempDB->Get(std::string(cfg::DBKEY_addr_nonce) + "n"), "");
  EXPECT_EQ(*GetAddrNonce("n"), 0);
  // A block's nonces: each address refused as a key gives its error, the
  // others are set.
  const std::string tooLong(leveldb::MaxKeySize, 'x'), longer = tooLong + "y";
  const BigInt big = BigInt(1) << 70, small = 300;
  const std::pair<std::string_view, const BigInt*> nonces[] = {
      {"p", &big}, {tooLong, &small}, {"q", &small}, {longer, &big}};
  auto failed = SetAddrNonces(nonces);
  EXPECT_EQ(failed, (std::vector<Error>{leveldb::errKeySize, leveldb::errKeySize}));
  EXPECT_EQ(*GetAddrNonce("p"), big);
  EXPECT_EQ(*GetAddrNonce("q"), 300);
  EXPECT_EQ(**LevelTempDB->Get(std::string(cfg::DBKEY_addr_nonce) + "q"), std::string("\x01\x2c", 2));
  EXPECT_TRUE(SetAddrNonces({}).empty());
}

TEST_F(ChainDb, SmallAccessors) {
  ASSERT_TRUE(SaveAddressBind("M", "B"));
  EXPECT_TRUE(CheckAddressBind("M", "B"));
  ASSERT_TRUE(RemAddressBind("M", "B"));
  EXPECT_FALSE(CheckAddressBind("M", "B"));
  EXPECT_FALSE(GetVoteAddr("x"));
  EXPECT_TRUE(GetFreeGasAddr().empty());
  EXPECT_EQ(*FindNFTOwner("nft"), "");
  ASSERT_TRUE(AddNFTOwner("nft", "own"));
  EXPECT_EQ(*FindNFTOwner("nft"), "own");
  ASSERT_TRUE(LevelTempDB->Set(std::string(cfg::DBKEY_deposit_witness_addr) + "w", "short"));
  EXPECT_EQ(GetDepositWitnessAddr("w"), 0u);
  SetCommunityAddr("c");
  EXPECT_TRUE(ExistCommunityAddr("c"));
  RemoveCommunityAddr("c");
  EXPECT_FALSE(ExistCommunityAddr("c"));
  const std::string h = utils::Uint64ToBytes(9);
  const std::string rec = std::string(cfg::DBKEY_hash_key_block_height) + h;
  ASSERT_TRUE(LevelTempDB->HSet(rec, "zz", utils::Uint64ToBytes(2)));
  ASSERT_TRUE(LevelTempDB->HSet(rec, "aa", utils::Uint64ToBytes(1)));
  EXPECT_EQ(*GetFrozenHeightForAddrValue(9),
            (std::vector<TxItem>{{.Addr = "aa", .Value = 1}, {.Addr = "zz", .Value = 2}}));
  ASSERT_TRUE(RemoveFrozenHeightForAddrValue(9, 0));
  EXPECT_TRUE(GetFrozenHeightForAddrValue(9)->empty());
  EXPECT_EQ(LoadBlockHeadByHash("nohash").error(), cfg::ERROR_db_not_exist);
  EXPECT_EQ(HistoryRecordKey(cfg::Address_history_tx, "AbC"), std::string("\x01\x17_abc", 6));
}

// An independent reader (python3-plyvel) lists the raw keys our accessors wrote.
TEST_F(ChainDb, KeyBytesSeenByAnIndependentReader) {
  ASSERT_TRUE(SaveBlockHeadBloom(1, std::string(256, 'b')));
  ASSERT_TRUE(SaveHighstBlock(5));
  ASSERT_TRUE(SetSpecialContract("cr", "ct", 1));
  ASSERT_TRUE(SaveAddressBind("M", "B"));
  ASSERT_TRUE(SetNotSpendBalance("A", 3));
  ASSERT_TRUE(LevelDB->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  ASSERT_TRUE(LevelTempDB->StoreSnap({}, leveldb::Emptying::AfterSuccess));
  main_.reset();
  state_.reset();
  LevelDB = LevelTempDB = nullptr;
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
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = utils::testutil::ReadAll(out);
  EXPECT_NE(text.find("00010003 0500000000000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("000100110000000000000001 " + utils::HexEncode(std::string(256, 'b'))), std::string::npos);
  // Hash field: 00 02, key length 00 04, 00 0a 'c' 'r', ':', class 1 LE.
  EXPECT_NE(text.find("00020004000a63723a0100000000000000 6374\n"), std::string::npos) << text;
  // The unprefixed binding set: record key "M", field "B".
  EXPECT_NE(text.find("000200014d3a42 01\n"), std::string::npos);
  EXPECT_NE(text.find("00010132" + utils::HexEncode("B") + " " + utils::HexEncode("M") + "\n"), std::string::npos);
  EXPECT_NE(text.find("0001010c41 0300000000000000\n"), std::string::npos);
}

}  // namespace
}  // namespace zelb_chain::db
