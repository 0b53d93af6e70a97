#include "zelb_l2/l2_chain/evm/storage/storage.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/proto/go_protos/stored_state.h"

namespace zelb_l2::l2_chain::evm::storage {
namespace {

namespace cfg = config;
namespace evu = common::evmutils;
using db::leveldb::LevelDB;

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }
AddressCoin A(std::string_view hex) { return AddressCoin(H(hex)); }

// Vectors of storage_vectors.py (an independent encoder).
const char* kCreator = "58444411111111111111111111111111111111111111119d7daf5503";
const char* kNonce1 = "5844440da0c1b3826288bc28d5a964bdbfcc8d19ceb55915064c8403";
const char* kNonce2 = "5844448ff9048cc92d05e5afcec5a97d49aa16ef573539ede9c86303";
const char* kSalt0 = "5844445f520a136c50a45cf8d341415dfb0b8f3a27dceb34ebc12c03";
const char* kFixed = "5844446c6eed71a9fa378042e6744150702d0a08eb10cb8828d07003";
const char* kFixedNoSalt = "5844447c391d2452900cc294a5b8d1a9a4288319ed8a0f2dd733c503";

// Captures the overlay engine's log lines while it lives.
class Lines {
 public:
  Lines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), level_(rive2duraz::engine::Log().Level()) {
    rive2duraz::engine::Log().AddCapture(sink_);
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelInfo);
  }
  ~Lines() {
    rive2duraz::engine::Log().SetLevel(level_);
    rive2duraz::engine::Log().RemoveCapture(sink_);
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  int level_;
};

class L2State : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::Init();
    Open();
  }
  void TearDown() override {
    db::Database = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
  }
  void Open(::leveldb::Env* env = nullptr, ::leveldb::Env* mainEnv = nullptr) {
    db::Database = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
    main_ = std::move(*LevelDB::Open(dir_.Sub("data"), {.env = mainEnv}));
    state_ = std::move(*LevelDB::Open(dir_.Sub("temp"), {.env = env}));
    db::Database = main_.get();
    db::LevelTempDB = state_.get();
  }
  // Every record of the state store itself, in key order, as hex.
  std::map<std::string, std::string> StateRecords() {
    std::map<std::string, std::string> out;
    auto it = state_->NewIterator2();
    for (bool ok = it.First(); ok; ok = it.Next()) out[utils::HexEncode(it.Key())] = utils::HexEncode(it.Value());
    return out;
  }
  static std::string K(std::string_view prefix, const AddressCoin& a) {
    return utils::HexEncode(std::string(prefix) + a.Bytes());
  }
  static std::string Slot(const AddressCoin& a, std::string_view slot) {
    return utils::HexEncode(std::string(cfg::DBKEY_CONTRACT_DATA_OBJECT) + a.B58String() + std::string(slot));
  }

  utils::testutil::TempDir dir_{"l2state"};
  std::unique_ptr<LevelDB> main_, state_;
  const AddressCoin creator_ = A(kCreator);
  const Transaction tx_ = [] {
    Transaction t;
    t.TxHash = std::string(32, '\xaa');
    return t;
  }();
};

TEST_F(L2State, AddressVectors) {
  EXPECT_EQ(evu::AddressToAddressCoin(std::string(20, '\x11')).Bytes(), H(kCreator));
  Storage s;
  EXPECT_EQ(utils::HexEncode(s.CreateAddressV1({}, creator_, tx_, 0).Bytes()), kNonce1);
  EXPECT_EQ(utils::HexEncode(s.CreateAddressV1({}, creator_, tx_, 0).Bytes()), kNonce2);
  EXPECT_EQ(s.GetCacheObj(creator_)->Nonce, 2u);
  EXPECT_TRUE(s.GetCacheObj(creator_)->NonceChange);
  const std::string init_hash = evu::Keccak256("");
  EXPECT_EQ(utils::HexEncode(s.CreateFixedAddressV1({}, creator_, Int(), tx_, 0, init_hash).Bytes()), kSalt0);
  EXPECT_EQ(s.GetCacheObj(creator_)->Nonce, 2u);  // no nonce changes
  const Int salt = Int::FromUint64(5);
  EXPECT_EQ(utils::HexEncode(s.CreateFixedAddress(creator_, &salt, tx_, 0).Bytes()), kFixed);
  EXPECT_EQ(utils::HexEncode(s.CreateAddress(creator_, tx_, 0).Bytes()), kFixedNoSalt);
  EXPECT_EQ(util::containers::indexOf(keylocker(), creator_.Bytes()), 318u);
}

TEST_F(L2State, EmptyPrefixIsLoggedAndStillBuilds) {
  Lines lines;
  config::SetAddrPre("");
  Storage s;
  auto a = s.CreateFixedAddress(creator_, nullptr, tx_, 0);
  config::SetAddrPre("XDD");
  ASSERT_EQ(a.Bytes().size(), 25u);
  EXPECT_EQ(a.Bytes().back(), '\0');
  EXPECT_NE(lines.str().find("设置地址前缀"), std::string::npos);
}

TEST_F(L2State, FreshAddress) {
  Storage s;
  const AddressCoin a = evu::AddressToAddressCoin(std::string(20, '\x22'));
  EXPECT_EQ(*s.GetBalance(a), Int());
  EXPECT_EQ(*s.GetCode(a), "");
  EXPECT_EQ(*s.GetCodeHash(a), Int());
  EXPECT_EQ(*s.GetCodeSize(a), Int());
  EXPECT_EQ(s.GetCurrentBlockVersion(), 0u);
  ASSERT_TRUE(s.Commit());
  EXPECT_TRUE(StateRecords().empty());
  // Any change writes the object, its balance and its nonce.
  s.AddBalance(a, Int());
  ASSERT_TRUE(s.Commit());
  go_protos::StateObjectL2 want;
  want.Address = a.Bytes();
  want.BalanceChange = true;
  want.NonceChange = true;
  EXPECT_EQ(StateRecords(), (std::map<std::string, std::string>{
                                {K(cfg::DBKEY_addr_value, a), "0000000000000000"},
                                {K(cfg::DBKEY_addr_nonce, a), ""},
                                {K(cfg::DBKEY_CONTRACT_OBJECT, a), utils::HexEncode(want.Marshal())},
                            }));
  // An address the store keeps nothing for: no object is made.
  const AddressCoin other = evu::AddressToAddressCoin(std::string(20, '\x33'));
  s.UpdateCacheObjBalance(other, Int::FromUint64(9));
  EXPECT_EQ(s.GetCacheObj(other), nullptr);
  s.UpdateCacheObjBalance(a, Int::FromUint64(9));
  EXPECT_EQ(s.GetCacheObj(a)->Balance, 9u);
}

TEST_F(L2State, Balances) {
  Storage s;
  const AddressCoin a = creator_;
  s.AddBalance(a, Int::FromUint64(3));
  EXPECT_TRUE(s.CanTransfer(a, {}, Int::FromUint64(3)));
  EXPECT_FALSE(s.CanTransfer(a, {}, Int::FromUint64(4)));
  s.SubBalance(a, Int::FromUint64(5));
  EXPECT_EQ(s.GetBalance(a)->Uint64(), UINT64_MAX - 1);  // 2^64 - 2
  // A fresh word every time: changing it changes nothing stored.
  auto b = *s.GetBalance(a);
  b.SetUint64(1);
  EXPECT_EQ(s.GetBalance(a)->Uint64(), UINT64_MAX - 1);
  // The 256-bit sum's low 64 bits.
  s.UpdateCacheObjBalance(a, Int::FromString("0x10000000000000003"));
  EXPECT_EQ(s.GetCacheObj(a)->Balance, 1u);
}

TEST_F(L2State, TheLargestStoredBalance) {
  constexpr uint64_t kMax = 1'000'000'000'000'000'000ULL;
  const AddressCoin a = creator_;
  {
    Storage s;
    s.AddBalance(a, Int::FromUint64(kMax));
    ASSERT_TRUE(s.Commit());
  }
  EXPECT_EQ(StateRecords().at(K(cfg::DBKEY_addr_value, a)), "000064a7b3b6e00d");
  Lines lines;
  {
    Storage s;
    EXPECT_EQ(s.GetBalance(a)->Uint64(), kMax);
    s.AddBalance(a, Int::FromUint64(1));
    ASSERT_TRUE(s.Commit());
  }
  auto recs = StateRecords();
  EXPECT_EQ(recs.at(K(cfg::DBKEY_addr_value, a)), "000064a7b3b6e00d");  // left as it was
  EXPECT_EQ(recs.at(K(cfg::DBKEY_addr_value_big, a)), "");
  EXPECT_NE(lines.str().find("大余额:1000000000000000001"), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("setNotSpendBalance failed,err: 大余额"), std::string::npos);
  // Loaded again, the balance is the record's, not the object's.
  Storage s;
  EXPECT_EQ(s.GetBalance(a)->Uint64(), kMax);
}

TEST_F(L2State, StoredRecordsWinOverTheObjectsFields) {
  go_protos::StateObjectL2 o;
  o.Address = creator_.Bytes();
  o.Balance = 7;
  o.Nonce = 9;
  o.Code = "code";
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_CONTRACT_OBJECT) + creator_.Bytes(), o.Marshal()));
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_addr_value) + creator_.Bytes(), H("0300000000000000")));
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_addr_nonce) + creator_.Bytes(), H("ff01")));
  Storage s;
  EXPECT_EQ(s.GetBalance(creator_)->Uint64(), 3u);
  EXPECT_EQ(s.GetCacheObj(creator_)->Nonce, 0xff01u);
  EXPECT_EQ(*s.GetCode(creator_), "code");
  EXPECT_FALSE(s.GetCacheObj(creator_)->BalanceChange);
  // A balance record of another length reads as 0.
  const AddressCoin b = evu::AddressToAddressCoin(std::string(20, '\x44'));
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_addr_value) + b.Bytes(), H("0300")));
  EXPECT_EQ(s.GetBalance(b)->Uint64(), 0u);
  auto pre = NewStorageWithCache(b);
  EXPECT_NE(pre.GetCacheObj(b), nullptr);
}

TEST_F(L2State, Slots) {
  Storage s;
  const AddressCoin a = creator_;
  EXPECT_EQ(*s.Load(a, "01"), Int());
  EXPECT_TRUE(s.GetCacheObj(a)->CacheStorage.empty());  // nothing cached
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_CONTRACT_DATA_OBJECT) + a.B58String() + "02", H("2a")));
  ASSERT_TRUE(state_->StoreSnap({}));
  EXPECT_EQ(s.Load(a, "02")->Uint64(), 42u);
  EXPECT_EQ(s.GetCacheObj(a)->CacheStorage.at("02"), H("2a"));
  s.Store(a, "03", Int());
  EXPECT_EQ(s.GetCacheObj(a)->CacheStorage.at("03"), "");
  EXPECT_EQ(*s.Load(a, "03"), Int());
  s.Store(a, "", Int::FromUint64(0x1234));
  ASSERT_TRUE(s.Commit());
  auto recs = StateRecords();
  EXPECT_EQ(recs.at(Slot(a, "03")), "");
  EXPECT_EQ(recs.at(Slot(a, "")), "1234");
  EXPECT_EQ(recs.at(Slot(a, "02")), "2a");  // only read: not written again, still there
  // The stored object never carries its slots.
  go_protos::StateObjectL2 stored;
  ASSERT_TRUE(stored.Unmarshal(H(recs.at(K(cfg::DBKEY_CONTRACT_OBJECT, a)))));
  EXPECT_TRUE(stored.CacheStorage.empty());
}

// Slots set again and again, out of key order, around one only read: each
// written slot commits its last value once, the read one is not written.
TEST_F(L2State, SlotsSetManyTimesCommitTheirLastValues) {
  Storage s;
  const AddressCoin a = creator_;
  const std::string dataKey = std::string(cfg::DBKEY_CONTRACT_DATA_OBJECT) + a.B58String() + "05";
  ASSERT_TRUE(state_->Put(dataKey, H("2a")));
  ASSERT_TRUE(state_->StoreSnap({}));
  EXPECT_EQ(s.Load(a, "05")->Uint64(), 0x2au);
  // A change behind the cache: a rewrite of the read slot would undo it.
  ASSERT_TRUE(state_->Put(dataKey, H("77")));
  ASSERT_TRUE(state_->StoreSnap({}));
  const std::string slots[] = {"0a", "", "07", "03", "07"};
  for (uint64_t i = 0; i < 500; ++i) s.Store(a, slots[i % 5], Int::FromUint64(i + 1));
  ASSERT_TRUE(s.Commit());
  auto recs = StateRecords();
  EXPECT_EQ(recs.at(Slot(a, "0a")), "01f0");  // i = 495
  EXPECT_EQ(recs.at(Slot(a, "")), "01f1");
  EXPECT_EQ(recs.at(Slot(a, "07")), "01f4");
  EXPECT_EQ(recs.at(Slot(a, "03")), "01f3");
  EXPECT_EQ(recs.at(Slot(a, "05")), "77");
  size_t underA = 0;
  for (const auto& [k, v] : recs) underA += k.starts_with(Slot(a, ""));
  EXPECT_EQ(underA, 5u);
}

TEST_F(L2State, BlockHash) {
  Storage s;
  auto none = s.GetBlockHash(Int::FromUint64(12));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Int());
  ASSERT_TRUE(main_->Put(std::string("\x00\x04" "12", 4), H("0102")));
  EXPECT_EQ(s.GetBlockHash(Int::FromUint64(12))->Uint64(), 0x0102u);
  // The height's low 64 bits as a signed number.
  ASSERT_TRUE(main_->Put(std::string("\x00\x04" "-1", 4), H("05")));
  EXPECT_EQ(s.GetBlockHash(Int::Max())->Uint64(), 5u);
  ASSERT_TRUE(main_->Put(std::string("\x00\x04" "7", 3), ""));
  EXPECT_EQ(*s.GetBlockHash(Int::FromUint64(7)), Int());
}

TEST_F(L2State, SelfDestruction) {
  ASSERT_TRUE(db::SetContractCount(5));
  const AddressCoin a = creator_;
  {
    Storage s;
    const std::string code("\x60\x00", 2);
    s.SetCode(a, code);
    s.Suicide(a);
    auto got = s.GetCode(a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrContractSuicided);
    EXPECT_EQ(got.error().message(), "contract suicided");
    EXPECT_EQ(s.GetCodeSize(a)->Uint64(), 2u);
    EXPECT_EQ(*s.GetCodeHash(a), Int().SetBytes(evu::Keccak256(code)));
    ASSERT_TRUE(s.Commit());
    EXPECT_EQ(db::GetContractCount(), 4);
    // A second commit of the same store lowers nothing more.
    ASSERT_TRUE(s.Commit());
    EXPECT_EQ(db::GetContractCount(), 4);
  }
  go_protos::StateObjectL2 stored;
  ASSERT_TRUE(stored.Unmarshal(H(StateRecords().at(K(cfg::DBKEY_CONTRACT_OBJECT, a)))));
  EXPECT_TRUE(stored.Suicide);
  EXPECT_EQ(stored.GetCode(), std::string("\x60\x00", 2));
  // Nor does a later run that changes the destroyed object again.
  Storage later;
  later.AddBalance(a, Int::FromUint64(1));
  ASSERT_TRUE(later.Commit());
  EXPECT_EQ(db::GetContractCount(), 4);
}

// A stored object that does not decode is not replaced by a fresh one: the
// run may go on, but its commit is refused and writes nothing.
TEST_F(L2State, UnreadableObjectRefusesTheCommit) {
  const AddressCoin a = creator_;
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_CONTRACT_OBJECT) + a.Bytes(), H("1aff")));
  ASSERT_TRUE(state_->StoreSnap({}));
  const auto before = StateRecords();
  Storage s;
  s.AddBalance(a, Int::FromUint64(1));
  s.Store(a, "01", Int::FromUint64(1));
  ASSERT_TRUE(s.ReadError());
  auto st = s.Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), *s.ReadError());
  EXPECT_EQ(StateRecords(), before);
}

// A balance record that is neither absent nor 8 bytes cannot be read: the
// run may go on (the balance reads 0), but its commit is refused, so the
// record is not overwritten with what was made of 0.
TEST_F(L2State, UnreadableBalanceRefusesTheCommit) {
  for (const char* record : {"0300", "030000000000000000"}) {
    SCOPED_TRACE(record);
    const AddressCoin a = creator_;
    ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_addr_value) + a.Bytes(), H(record)));
    ASSERT_TRUE(state_->StoreSnap({}));
    const auto before = StateRecords();
    Storage s;
    s.AddBalance(a, Int::FromUint64(1));
    EXPECT_EQ(s.GetBalance(a)->Uint64(), 1u);
    ASSERT_TRUE(s.ReadError());
    EXPECT_EQ(*s.ReadError(), ErrBalanceRecord);
    EXPECT_FALSE(s.Commit());
    EXPECT_EQ(StateRecords(), before);
  }
  // An empty record is no balance: 0, and the commit writes.
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_addr_value) + creator_.Bytes(), ""));
  Storage s;
  s.AddBalance(creator_, Int::FromUint64(1));
  EXPECT_FALSE(s.ReadError());
  ASSERT_TRUE(s.Commit());
  EXPECT_EQ(StateRecords().at(K(cfg::DBKEY_addr_value, creator_)), "0100000000000000");
}

// The live-contract count lives in the main store. One that cannot be read
// is not taken as 0: a commit that destroys nothing leaves it alone, and
// one that destroys a contract commits its state and keeps the stored count
// (the failure is logged).
TEST_F(L2State, ACountThatCannotBeReadIsNotOverwritten) {
  ASSERT_TRUE(db::SetContractCount(5));
  ASSERT_TRUE(main_->StoreSnap({}));
  utils::testutil::FaultEnv env;
  Open(nullptr, &env);
  Lines lines;
  env.fail_reads = true;
  {
    Storage s;
    s.AddBalance(creator_, Int::FromUint64(1));
    EXPECT_TRUE(s.Commit());
  }
  const AddressCoin gone = evu::AddressToAddressCoin(std::string(20, '\x66'));
  {
    Storage s;
    s.SetCode(gone, "\x60");
    s.Suicide(gone);
    EXPECT_TRUE(s.Commit());
  }
  env.fail_reads = false;
  EXPECT_EQ(db::GetContractCount(), 5);
  EXPECT_NE(lines.str().find("Storage.commitObject 更新合约数量失败"), std::string::npos) << lines.str();
  go_protos::StateObjectL2 stored;
  ASSERT_TRUE(stored.Unmarshal(H(StateRecords().at(K(cfg::DBKEY_CONTRACT_OBJECT, gone)))));
  EXPECT_TRUE(stored.Suicide);
  EXPECT_EQ(StateRecords().at(K(cfg::DBKEY_addr_value, creator_)), "0100000000000000");
  // The stores read through env: opened again without it before it goes.
  Open();
}

TEST_F(L2State, FailedBatchIsReported) {
  utils::testutil::FaultEnv env;
  Open(&env);
  Lines lines;
  {
    Storage s;
    s.AddBalance(creator_, Int::FromUint64(1));
    env.fail_writes = true;
    auto st = s.Commit();
    ASSERT_FALSE(st);
    EXPECT_NE(lines.str().find("Storage.commitObject 失败"), std::string::npos);
    EXPECT_EQ(s.GetCacheObj(creator_)->Balance, 1u);  // unchanged in memory
  }
  env.fail_writes = false;
  Open();
  EXPECT_TRUE(StateRecords().empty());
}

// A reopened store holds exactly the records of the commit.
TEST_F(L2State, ReopenedStoreHoldsTheCommit) {
  {
    Storage s;
    auto made = s.CreateAddressV1({}, creator_, tx_, 0);
    s.SetCode(made, "\x01\x02");
    s.AddBalance(made, Int::FromUint64(0x0102));
    s.Store(made, "0a", Int::FromUint64(7));
    ASSERT_TRUE(s.Commit());
  }
  Open();
  const AddressCoin made = A(kNonce1);
  go_protos::StateObjectL2 creator;
  creator.Address = creator_.Bytes();
  creator.Nonce = 1;
  creator.BalanceChange = true;
  creator.NonceChange = true;
  go_protos::StateObjectL2 obj;
  obj.Address = made.Bytes();
  obj.Code = std::string("\x01\x02");
  obj.CodeHash = evu::Keccak256("\x01\x02");
  obj.Balance = 0x0102;
  obj.BalanceChange = true;
  obj.NonceChange = true;
  EXPECT_EQ(StateRecords(), (std::map<std::string, std::string>{
                                {K(cfg::DBKEY_addr_value, creator_), "0000000000000000"},
                                {K(cfg::DBKEY_addr_value, made), "0201000000000000"},
                                {K(cfg::DBKEY_addr_nonce, creator_), "01"},
                                {K(cfg::DBKEY_addr_nonce, made), ""},
                                {K(cfg::DBKEY_CONTRACT_OBJECT, creator_), utils::HexEncode(creator.Marshal())},
                                {K(cfg::DBKEY_CONTRACT_OBJECT, made), utils::HexEncode(obj.Marshal())},
                                {Slot(made, "0a"), "07"},
                            }));
}

TEST_F(L2State, Stripes) {
  // Two addresses whose hashes agree modulo 512 share a stripe.
  auto& l = keylocker();
  const uint32_t want = util::containers::indexOf(l, creator_.Bytes());
  AddressCoin twin;
  for (int i = 0; i < 100000; ++i) {
    std::string h(20, '\0');
    for (int b = 0; b < 4; ++b) h[b] = static_cast<char>(i >> (8 * b));
    auto c = evu::AddressToAddressCoin(h);
    if (util::containers::indexOf(l, c.Bytes()) == want) {
      twin = c;
      break;
    }
  }
  ASSERT_FALSE(twin.empty());
  EXPECT_EQ(util::containers::indexOf(l, creator_.Bytes()), want);  // always the same stripe
  std::mutex& m = l.Lock(creator_.Bytes());
  bool twin_free = true;
  std::thread([&] { twin_free = l.TryLock(twin.Bytes()); }).join();
  EXPECT_FALSE(twin_free);
  const AddressCoin apart = evu::AddressToAddressCoin(std::string(20, '\x55'));
  ASSERT_NE(util::containers::indexOf(l, apart.Bytes()), want);
  EXPECT_TRUE(l.TryLock(apart.Bytes()));
  l.UnLock(apart.Bytes());

  // Slot access of the address from another store waits for the stripe.
  std::atomic<bool> done{false};
  std::thread other([&] {
    Storage s;
    (void)s.Load(creator_, "01");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  m.unlock();
  other.join();
  EXPECT_TRUE(done.load());
}

// Two stores reading and writing one address's slots at once (run under
// ThreadSanitizer too).
TEST_F(L2State, TwoStoresOneAddress) {
  ASSERT_TRUE(state_->Put(std::string(cfg::DBKEY_CONTRACT_DATA_OBJECT) + creator_.B58String() + "01", H("01")));
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back([&, t] {
      Storage s;
      for (int i = 0; i < 200; ++i) {
        s.Store(creator_, "0" + std::to_string(2 + t), Int::FromUint64(i));
        if (s.Load(creator_, "01")->Uint64() != 1) ++bad;
        if (s.Load(creator_, "0" + std::to_string(2 + t))->Uint64() != static_cast<uint64_t>(i)) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::storage
