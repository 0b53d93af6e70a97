#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"
#include "zelb_chain/mining/evm_machine.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/ledger/ledger_events.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_contract.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace ledger_count_test {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::TempDir;

std::string PukOf(uint64_t n) {
  std::string p(32, '\x22');
  std::string b = utils::Uint64ToBytes(n);
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}
AddressCoin AddrOf(uint64_t n) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), PukOf(n)); }

std::string Cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Answers each run from a script keyed by payload and records what it saw.
class CountingMachine : public ContractMachine {
 public:
  struct Seen {
    std::string payload;
    uint64_t gas, price, value;
    bool deploy;
    VmRun run;  // without its store
  };
  std::mutex mu;
  std::map<std::string, RunOutcome> script;  // guarded by mu
  std::vector<Seen> runs;                    // guarded by mu
  std::vector<std::vector<AddressCoin>> storages;
  std::vector<AddressCoin> cached;
  std::vector<std::string> probes;
  bool erc20 = false;

  void SetStorage(VmRun& run, const std::vector<AddressCoin>& addrs) override {
    storages.push_back(addrs);
    run.s = std::make_shared<int>(1);
  }
  RunOutcome Run(std::string_view payload, uint64_t gas, uint64_t price, uint64_t value, bool deploy,
                 VmRun& run) override {
    std::lock_guard l(mu);
    VmRun copy = run;
    copy.s.reset();
    runs.push_back({std::string(payload), gas, price, value, deploy, copy});
    auto it = script.find(std::string(payload));
    return it == script.end() ? RunOutcome{} : it->second;
  }
  RunOutcome RunFresh(VmRun& run, std::string_view p, uint64_t g, uint64_t pr, uint64_t v, bool d) override {
    return Run(p, g, pr, v, d, run);
  }
  bool IsRewardContract(const AddressCoin& a) override { return mining::IsRewardContract(a); }
  VotePayload UnpackPayloadV1(std::string_view) override { return {}; }
  VotePayload UnpackPayloadForCheck(std::string_view) override { return {}; }
  std::vector<Light> GetLightList(const std::vector<AddressCoin>&) override { return {}; }
  void CacheStorage(VmRun& run, const AddressCoin& a) override {
    EXPECT_TRUE(run.s);
    cached.push_back(a);
  }
  std::pair<db::Erc20Info, bool> CheckErc20(VmRun&, const AddressCoin& from, const AddressCoin& c) override {
    probes.push_back("20:" + from.Bytes() + c.Bytes());
    db::Erc20Info info;
    info.From = from.Bytes();
    info.Address = c.Bytes();
    info.Name = "Tok";
    info.Symbol = "TK";
    return {info, erc20};
  }
  std::pair<db::Erc721Info, bool> CheckErc721(VmRun&, const AddressCoin& from, const AddressCoin& c) override {
    probes.push_back("721:" + from.Bytes() + c.Bytes());
    return {{}, false};
  }
  std::pair<db::Erc1155Info, bool> CheckErc1155(VmRun&, const AddressCoin& from, const AddressCoin& c) override {
    probes.push_back("1155:" + from.Bytes() + c.Bytes());
    return {{}, false};
  }
};

go_protos::ContractEvent Ev(std::string topic, std::string addrText, std::vector<std::string> data) {
  go_protos::ContractEvent e;
  e.Topic = std::move(topic);
  e.TxId = "tx-hex";
  e.ContractAddress = std::move(addrText);
  e.EventData = std::move(data);
  return e;
}

class ListSubscriber : public event::Subscriber {
 public:
  void OnExit() override {}
  void OnListen(const event::Event& e) override {
    std::lock_guard l(mu);
    topics.push_back(e.Topic);
    lists.push_back(std::any_cast<go_protos::ContractEventInfoList>(e.Payload));
  }
  size_t Size() {
    std::lock_guard l(mu);
    return lists.size();
  }
  std::mutex mu;
  std::vector<std::string> topics;                   // guarded by mu
  std::vector<go_protos::ContractEventInfoList> lists;  // guarded by mu
};

class LedgerCount : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    machine_ = std::make_shared<CountingMachine>();
    InstallContractServices(services_);
    ctx_.Services = &services_;
    ctx_.Machine = machine_.get();
    chain_.RewardContract = [] { return std::optional(AddrOf(9999)); };
    chain_.Stores = {main_.get(), state_.get()};
    chain_.Machine = machine_;
    chain_.Tx = &ctx_;
    bm_ = std::make_unique<BalanceManager>(NewLedgerSteps(), chain_);
    InstallFreeGasServices(*bm_, services_);
  }
  void TearDown() override {
    bm_.reset();
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
  }

  static BlockHeadVO Block(uint64_t height, std::vector<TxItrPtr> txs) {
    BlockHeadVO b;
    b.BH.Height = height;
    b.BH.Time = 1'700'000'000 + static_cast<int64_t>(height);
    b.BH.Witness = AddrOf(5000);
    b.BH.Hash = std::string(31, '\0') + "\x07";
    b.Txs = std::move(txs);
    return b;
  }

  static std::shared_ptr<Tx_Contract> Contract(uint64_t sender, std::string payload, std::string action,
                                               AddressCoin to, uint64_t gas = 70'000, uint64_t value = 3) {
    auto tx = std::make_shared<Tx_Contract>();
    auto& in = tx->Vin.emplace_back();
    in.Puk = PukOf(sender);
    in.Nonce = 1;
    tx->Vin_total = 1;
    auto& out = tx->Vout.emplace_back();
    out.Address = std::move(to);
    out.Value = value;
    tx->Vout_total = 1;
    tx->Gas = gas;
    tx->GasPrice = 2;
    tx->Payload = std::move(payload);
    tx->Action = std::move(action);
    tx->BuildHash();
    return tx;
  }

  std::optional<std::string> MainGet(std::string_view key) {
    auto r = db::LevelDB->Get(key);
    if (!r || !r->has_value()) return std::nullopt;
    return **r;
  }
  std::string BlockBloom(uint64_t height) { return MainGet(Cat(cfg::DBKEY_blockhead_bloom, db::Uint64ToBytes(height))).value_or("none"); }

  TempDir dir_;
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  std::shared_ptr<CountingMachine> machine_;
  // The hooks of the ledger's chain.
  TxServices services_;
  TxContext ctx_;
  LedgerChain chain_;
  std::unique_ptr<BalanceManager> bm_;
};

TEST_F(LedgerCount, BlockWithoutContracts) {
  bm_->tmpCacheContract.Store(AddrOf(7).Bytes(), std::make_shared<const bool>(true));
  auto pay = std::make_shared<Tx_Pay>();
  pay->Vin.emplace_back().Puk = PukOf(1);
  bm_->CountContract(Block(12, {pay}));
  EXPECT_EQ(BlockBloom(12), std::string(256, '\0'));
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 0);
  EXPECT_TRUE(machine_->runs.empty());
  // The reward contract first, then the cached contracts; its state is
  // copied out at the end.
  ASSERT_EQ(machine_->storages.size(), 1u);
  EXPECT_EQ(machine_->storages[0], (std::vector<AddressCoin>{AddrOf(9999), AddrOf(7)}));
  EXPECT_EQ(machine_->cached, std::vector<AddressCoin>{AddrOf(9999)});
  // Without a machine the bloom is stored all the same.
  bm_->Chain().Machine = nullptr;
  bm_->CountContract(Block(13, {}));
  EXPECT_EQ(BlockBloom(13), std::string(256, '\0'));
}

TEST_F(LedgerCount, CreationStoresItsRecords) {
  const AddressCoin c1 = AddrOf(100), c2 = AddrOf(101), c3 = AddrOf(102);
  auto bare = Contract(1, "code-1", "create", c1);
  auto full = Contract(2, "code-2", "create", c2);
  full->GzipSource = "src";
  full->GzipAbi = "abi";
  full->ContractClass = cfg::FAUCET_CONTRACT;
  auto failed = Contract(3, "code-3", "create", c3);
  machine_->script["code-3"].Err = Error("boom");
  machine_->erc20 = true;
  LogCapture logs;
  BlockHeadVO b = Block(20, {bare, full, failed});
  bm_->CountContract(b);

  EXPECT_EQ(MainGet(Cat(cfg::DBKEY_contract_bin, c1.Bytes())), "code-1");
  EXPECT_FALSE(MainGet(Cat(cfg::DBKEY_contract_source, c1.Bytes())));
  EXPECT_FALSE(MainGet(Cat(cfg::DBKEY_contract_abi, c1.Bytes())));
  auto none = db::LevelDB->HGet(Cat(cfg::DBKEY_SPECIAL_CONTRACT, AddrOf(1).Bytes()), utils::Uint64ToBytes(1));
  EXPECT_TRUE(!none.has_value() || !none->has_value());
  EXPECT_EQ(MainGet(Cat(cfg::DBKEY_contract_source, c2.Bytes())), "src");
  EXPECT_EQ(MainGet(Cat(cfg::DBKEY_contract_abi, c2.Bytes())), "abi");
  EXPECT_EQ(MainGet(Cat(cfg::DBKEY_contract_bin, c2.Bytes())), "code-2");
  auto special = db::LevelDB->HGet(Cat(cfg::DBKEY_SPECIAL_CONTRACT, AddrOf(2).Bytes()), utils::Uint64ToBytes(1));
  ASSERT_TRUE(special.has_value() && special->has_value());
  EXPECT_EQ(**special, c2.Bytes());
  // A failed creation stores nothing and is not counted.
  EXPECT_FALSE(MainGet(Cat(cfg::DBKEY_contract_bin, c3.Bytes())));
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 2);
  EXPECT_EQ(logs.Count("合约创建成功，退出码：STOP"), 2);
  EXPECT_EQ(logs.Count("合约创建失败,错误信息：boom,退出码STOP"), 1);
  // Three probes per created contract, by its creator; a record for the one
  // that answered.
  EXPECT_EQ(machine_->probes,
            (std::vector<std::string>{"20:" + AddrOf(1).Bytes() + c1.Bytes(), "721:" + AddrOf(1).Bytes() + c1.Bytes(),
                                      "1155:" + AddrOf(1).Bytes() + c1.Bytes(),
                                      "20:" + AddrOf(2).Bytes() + c2.Bytes(), "721:" + AddrOf(2).Bytes() + c2.Bytes(),
                                      "1155:" + AddrOf(2).Bytes() + c2.Bytes()}));
  EXPECT_EQ(db::GetErc20Info(db::ProcessStores(), c1.Bytes()).Name, "Tok");
  // Creation runs with the transaction's gas and value, on the block's
  // context.
  ASSERT_EQ(machine_->runs.size(), 3u);
  const auto& r = machine_->runs[0];
  EXPECT_TRUE(r.deploy);
  EXPECT_EQ(r.gas, 70'000u);
  EXPECT_EQ(r.price, 2u);
  EXPECT_EQ(r.value, 3u);
  EXPECT_EQ(r.run.from, AddrOf(1));
  EXPECT_EQ(r.run.to, c1);
  EXPECT_EQ(r.run.txHash, bare->Hash);
  EXPECT_EQ(r.run.height, 20u);
  EXPECT_EQ(r.run.timestamp, b.BH.Time);
  EXPECT_FALSE(r.run.isReward);
  EXPECT_TRUE(r.run.hasBlock);
  EXPECT_EQ(r.run.block.Coinbase, AddrOf(5000));
  EXPECT_EQ(r.run.block.Number, 20u);
  EXPECT_EQ(r.run.block.Timestamp, b.BH.Time);
  EXPECT_EQ(r.run.block.Difficulty, 0u);
  EXPECT_EQ(r.run.block.GasLimit, 100'000u);
  EXPECT_EQ(r.run.block.Hash, b.BH.Hash);
  // Counts add up over blocks.
  bm_->CountContract(Block(21, {Contract(4, "code-4", "create", AddrOf(103))}));
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 3);
}

TEST_F(LedgerCount, RevertedCreationIsAFailure) {
  auto tx = Contract(1, "code-r", "create", AddrOf(110));
  machine_->script["code-r"].Exec.ExitOpCode = kOpRevert;
  LogCapture logs;
  bm_->CountContract(Block(22, {tx}));
  EXPECT_FALSE(MainGet(Cat(cfg::DBKEY_contract_bin, AddrOf(110).Bytes())));
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 0);
  EXPECT_EQ(logs.Count("合约创建失败"), 1);
  EXPECT_TRUE(machine_->probes.empty());
}

// An ABI-encoded Error(string).
std::string Revert(std::string_view reason) {
  std::string d = *utils::HexDecode("08c379a0");
  std::string w(32, '\0');
  w[31] = 0x20;
  std::string len(32, '\0');
  len[31] = static_cast<char>(reason.size());
  std::string body(reason);
  body.resize(32, '\0');
  return d + w + len + body;
}

TEST_F(LedgerCount, FailedCallsAreLogged) {
  const AddressCoin c = AddrOf(200);
  struct Case {
    const char* name;
    RunOutcome out;
    std::vector<std::string> lines;
  } cases[] = {
      {"revert, undecodable reason",
       {.Result = {}, .Exec = {.ResultData = "\x01\x02", .GasLeft = 0, .ExitOpCode = kOpRevert}, .Err = {}, .Events = {}},
       {"合约调用失败,错误信息：", ",退出码REVERT", "合约调用失败,退出码:REVERT,解析出的失败原因:",
        "执行合约调用失败，退出码REVERT"}},
      {"revert with a reason",
       {.Result = {}, .Exec = {.ResultData = Revert("no funds"), .GasLeft = 0, .ExitOpCode = kOpRevert}, .Err = {}, .Events = {}},
       {"合约调用失败,退出码:REVERT,解析出的失败原因:no funds", "执行合约调用失败，退出码REVERT"}},
      {"run error",
       {.Result = {}, .Exec = {.ResultData = {}, .GasLeft = 0, .ExitOpCode = 0}, .Err = Error("out of gas"), .Events = {}},
       {"合约调用失败，退出码STOP,失败原因:out of gas", "执行合约调用失败，退出码STOP"}},
  };
  for (auto& c0 : cases) {
    machine_->script["call"] = c0.out;
    LogCapture logs;
    bm_->CountContract(Block(30, {Contract(1, "call", "call", c)}));
    const std::string text = logs.Text();
    for (const auto& l : c0.lines) EXPECT_NE(text.find(l), std::string::npos) << c0.name << ": " << l << "\n" << text;
    // Counted lines: the undecodable reason gives three, the others two.
    const int lines = logs.Count("合约调用失败");
    EXPECT_EQ(lines, c0.lines.size() == 4 ? 3 : 2) << c0.name << "\n" << text;
  }
  // A successful call logs nothing of that.
  machine_->script.clear();
  LogCapture logs;
  bm_->CountContract(Block(31, {Contract(1, "fine", "call", c)}));
  EXPECT_EQ(logs.Count("合约调用失败"), 0);
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 0);
}

TEST_F(LedgerCount, CallGas) {
  const AddressCoin freeAddr = AddrOf(300), proxy = AddrOf(301), foreignProxy = AddrOf(302);
  auto& s = services_;
  s.GetFreeGasAddr = [freeAddr] { return freeAddr; };
  s.IsErc20Transfer = [](std::string_view p) { return p == "transfer"; };
  bm_->freeGasAddrSet.Store(AddrOf(1).Bytes(),
                            std::make_shared<FreeGasEntry>(DepositFreeGasItem{AddrOf(1), cfg::FreeGasDeposit, 1, 5}));
  ASSERT_TRUE(db::SetSpecialContract(db::ProcessStores(), AddrOf(2).Bytes(), proxy.Bytes(), cfg::CLOUD_STORAGE_PROXY_CONTRACT).has_value());
  auto normal = Contract(1, "plain", "call", AddrOf(303), 80'000, 9);
  auto free = Contract(1, "transfer", "call", freeAddr, 80'000, 9);
  auto own = Contract(2, "p", "call", proxy, 80'000, 9);
  own->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
  auto foreign = Contract(3, "q", "call", foreignProxy, 80'000, 9);
  foreign->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
  bm_->CountContract(Block(40, {normal, free, own, foreign}));
  ASSERT_EQ(machine_->runs.size(), 4u);
  struct Want {
    uint64_t gas, value;
  } want[] = {{80'000, 9}, {1'200'000'000, 9}, {cfg::Mining_coin_total, 100'000'000'000'000}, {80'000, 9}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(machine_->runs[i].gas, want[i].gas) << i;
    EXPECT_EQ(machine_->runs[i].value, want[i].value) << i;
    EXPECT_FALSE(machine_->runs[i].deploy) << i;
  }
}

TEST_F(LedgerCount, EventsMakeBloomsAndArePublished) {
  auto sub = std::make_shared<ListSubscriber>();
  bm_->GetEventBus()->Subscriber(kTopicEventContract, sub);
  const std::string addrText = AddrOf(400).B58String();
  machine_->script["emit"].Events = {Ev("aa", addrText, {"t1", "data"}), Ev("bb", addrText, {"x"})};
  machine_->script["emit2"].Events = {Ev("cc", addrText, {})};
  // A failed run still gives the events it returned.
  machine_->script["emit2"].Err = Error("late failure");
  auto t1 = Contract(1, "emit", "call", AddrOf(400));
  auto t2 = Contract(2, "quiet", "call", AddrOf(400));
  auto t3 = Contract(3, "emit2", "call", AddrOf(400));
  bm_->CountContract(Block(50, {t1, t2, t3}));

  ASSERT_TRUE(Eventually([&] { return sub->Size() == 2; }));
  std::lock_guard l(sub->mu);
  EXPECT_EQ(sub->topics, (std::vector<std::string>{"event_contract", "event_contract"}));
  // Deliveries may come in any order.
  auto& first = sub->lists[0].ContractEvents.size() == 2 ? sub->lists[0] : sub->lists[1];
  ASSERT_EQ(first.ContractEvents.size(), 2u);
  const auto& e = first.ContractEvents[0];
  EXPECT_EQ(e.BlockHeight, 50);
  EXPECT_EQ(e.Topic, "aa");
  EXPECT_EQ(e.TxId, "tx-hex");
  EXPECT_EQ(e.ContractAddress, addrText);
  EXPECT_EQ(e.EventData, (std::vector<std::string>{"t1", "data"}));
  EXPECT_TRUE(e.ChainId.empty());
  EXPECT_TRUE(e.BlockHash.empty());

  auto bloomOf = [](const std::vector<go_protos::ContractEventInfo>& evs) {
    Bloom b = CreateBloom(evs);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::string b1 = bloomOf(first.ContractEvents);
  EXPECT_NE(b1, std::string(256, '\0'));
  EXPECT_EQ(MainGet(Cat(cfg::DBKEY_tx_bloom, t1->Hash)), b1);
  EXPECT_EQ(t1->GetBloom(db::ProcessStores()), b1);
  EXPECT_FALSE(MainGet(Cat(cfg::DBKEY_tx_bloom, t2->Hash)));  // no events, no bloom
  EXPECT_TRUE(MainGet(Cat(cfg::DBKEY_tx_bloom, t3->Hash)));
  std::vector<go_protos::ContractEventInfo> all = first.ContractEvents;
  auto& second = &first == &sub->lists[0] ? sub->lists[1] : sub->lists[0];
  all.insert(all.end(), second.ContractEvents.begin(), second.ContractEvents.end());
  EXPECT_EQ(BlockBloom(50), bloomOf(all));
}

TEST_F(LedgerCount, RewardContractRateIsRecorded) {
  std::string setRate = *utils::HexDecode("4afe2f80");
  std::string word(32, '\0');
  word[31] = 40;
  auto tx = Contract(1, setRate + word, "call", AddrOf(9999));
  machine_->script[setRate + word].Err = Error("failed anyway");
  bm_->CountContract(Block(60, {tx}));
  EXPECT_EQ(bm_->GetDepositRate(AddrOf(1)), 40);
}

std::shared_ptr<Tx_nft> Nft(uint64_t sender, std::string id, AddressCoin owner, uint64_t salt) {
  auto tx = std::make_shared<Tx_nft>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = PukOf(sender);
  in.Nonce = salt;
  tx->Vin_total = 1;
  tx->NFT_ID = std::move(id);
  tx->NFT_Owner = std::move(owner);
  tx->NFT_name = "n" + std::to_string(salt);
  tx->BuildHash();
  return tx;
}

std::vector<std::string> NftsOf(const AddressCoin& a) {
  auto all = db::LevelTempDB->HGetAll(Cat(cfg::DBKEY_hash_key_addr_nft, a.Bytes()));
  std::vector<std::string> out;
  if (!all) return out;
  for (const auto& fv : *all) out.push_back(fv.Field);
  return out;
}

TEST_F(LedgerCount, NftMintAndTransfer) {
  const AddressCoin alice = AddrOf(500), bob = AddrOf(501);
  auto mint = Nft(1, "", alice, 1);
  bm_->countNFT(Block(70, {mint}));
  EXPECT_EQ(db::FindNFTOwner(db::ProcessStores(), mint->Hash).value(), alice.Bytes());
  EXPECT_EQ(NftsOf(alice), std::vector<std::string>{mint->Hash});
  auto transfer = Nft(2, mint->Hash, bob, 2);
  bm_->countNFT(Block(71, {transfer}));
  EXPECT_EQ(db::FindNFTOwner(db::ProcessStores(), mint->Hash).value(), bob.Bytes());
  EXPECT_TRUE(NftsOf(alice).empty());
  EXPECT_EQ(NftsOf(bob), std::vector<std::string>{mint->Hash});
  // An id the store refuses as a key has no owner (every node reads it
  // alike, so it is no failed read that would refuse the count): its
  // writes are logged, counting goes on.
  LogCapture logs;
  EXPECT_EQ(db::FindNFTOwner(db::ProcessStores(), std::string(2000, 'k')).value(), "");
  bm_->countNFT(Block(72, {Nft(3, std::string(2000, 'k'), bob, 3), Nft(3, "", alice, 4)}));
  EXPECT_EQ(logs.Count("FindNFTOwner error:"), 0);
  EXPECT_EQ(logs.Count("AddNFTOwner error:"), 1);
  EXPECT_EQ(NftsOf(alice).size(), 1u);
  bm_->countNFT(Block(73, {}));
}

TEST_F(LedgerCount, NftSameIdInBlockOrder) {
  std::vector<AddressCoin> owners;
  for (uint64_t k = 0; k < 8; ++k) owners.push_back(AddrOf(600 + k));
  for (int rep = 0; rep < 1000; ++rep) {
    auto mint = Nft(1, "", owners[0], 10 * rep + 1);
    std::vector<TxItrPtr> txs{mint, Nft(2, mint->Hash, owners[1], 10 * rep + 2)};
    // Other ids between them, to run beside this one.
    for (uint64_t k = 0; k < 4; ++k) txs.push_back(Nft(3, "", owners[4 + k], 10 * rep + 3 + k));
    txs.push_back(Nft(2, mint->Hash, owners[2 + rep % 2], 10 * rep + 8));
    bm_->countNFT(Block(1000 + rep, txs));
    ASSERT_EQ(db::FindNFTOwner(db::ProcessStores(), mint->Hash).value(), owners[2 + rep % 2].Bytes()) << rep;
  }
  EXPECT_TRUE(NftsOf(owners[0]).empty());
  EXPECT_TRUE(NftsOf(owners[1]).empty());
  EXPECT_EQ(NftsOf(owners[2]).size() + NftsOf(owners[3]).size(), 1000u);
  EXPECT_EQ(NftsOf(owners[4]).size(), 1000u);
}

std::shared_ptr<Tx_DepositFreeGas> FreeGasTx(uint64_t payer, const AddressCoin& target, uint64_t deposit) {
  auto tx = std::make_shared<Tx_DepositFreeGas>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = PukOf(payer);
  in.Nonce = 1;
  tx->Vin_total = 1;
  tx->DepositAddress = target;
  tx->Deposit = deposit;
  tx->BuildHash();
  return tx;
}

std::shared_ptr<Tx_Pay> FreePay(uint64_t sender) {
  auto tx = std::make_shared<Tx_Pay>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = PukOf(sender);
  in.Nonce = 1;
  tx->Vout.emplace_back().Address = AddrOf(900);
  tx->Vout[0].Value = 1;
  return tx;  // no gas: free only while the sender holds uses
}

TEST_F(LedgerCount, FreeGasDepositsUsesAndRefunds) {
  const AddressCoin a = AddrOf(1);
  EXPECT_FALSE(bm_->GetFreeGasAddrInfo(a));
  bm_->countDepositFreeGas(Block(10, {FreeGasTx(1, a, cfg::FreeGasDeposit)}));
  auto item = bm_->GetFreeGasAddrInfo(a);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Owner, a);
  EXPECT_EQ(item->Deposit, cfg::FreeGasDeposit);
  EXPECT_EQ(item->DepositHeight, 10u);
  EXPECT_EQ(item->LimitCount, 5u);
  // The answer is a copy.
  item->LimitCount = 99;
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(a)->LimitCount, 5u);
  // The free-gas rule now reads the ledger.
  auto pay = FreePay(1);
  EXPECT_TRUE(CheckTxFreeGas(*pay, ctx_).value());

  bm_->countDepositFreeGas(Block(11, {FreePay(1), FreePay(1)}));
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(a)->LimitCount, 3u);
  // Six in one block: down to 0, not below.
  std::vector<TxItrPtr> six;
  for (int k = 0; k < 6; ++k) six.push_back(FreePay(1));
  bm_->countDepositFreeGas(Block(12, six));
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(a)->LimitCount, 0u);
  bm_->countDepositFreeGas(Block(13, six));
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(a)->LimitCount, 0u);
  // A second deposit replaces the item: new height, 5 again.
  bm_->countDepositFreeGas(Block(14, {FreeGasTx(2, a, cfg::FreeGasDeposit)}));
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(a)->DepositHeight, 14u);
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(a)->LimitCount, 5u);
  // A deposit followed by a free transaction in the same block uses one.
  const AddressCoin b = AddrOf(2);
  bm_->countDepositFreeGas(Block(15, {FreeGasTx(7, b, cfg::FreeGasDeposit), FreePay(2)}));
  EXPECT_EQ(bm_->GetFreeGasAddrInfo(b)->LimitCount, 4u);
  EXPECT_EQ(bm_->ListFreeGasAddrSet().size(), 2u);

  // A cancellation pays the deposit back to the owner and removes the item.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), 1'000).has_value());
  bm_->countDepositFreeGas(Block(16, {FreeGasTx(1, a, 0)}));
  EXPECT_FALSE(bm_->GetFreeGasAddrInfo(a));
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second, 5'000'001'000u);
  // Without an item nothing is credited.
  bm_->countDepositFreeGas(Block(17, {FreeGasTx(1, a, 0)}));
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second, 5'000'001'000u);
  // Another non-zero amount removes the item too, with the refund.
  bm_->countDepositFreeGas(Block(18, {FreeGasTx(7, b, 12)}));
  EXPECT_FALSE(bm_->GetFreeGasAddrInfo(b));
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), b.Bytes()).second, cfg::FreeGasDeposit);
  EXPECT_TRUE(bm_->ListFreeGasAddrSet().empty());
  // Outside of its uses a payment without gas is not free.
  EXPECT_FALSE(CheckTxFreeGas(*FreePay(1), ctx_).has_value());
}

TEST_F(LedgerCount, FreeGasCountsAreReadWhileCounted) {
  const AddressCoin a = AddrOf(1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto it = bm_->GetFreeGasAddrInfo(a)) {
        EXPECT_LE(it->LimitCount, 5u);
        reads++;
      }
      (void)bm_->ListFreeGasAddrSet();
    }
  });
  for (uint64_t h = 1; h <= 200; ++h) {
    bm_->countDepositFreeGas(Block(h, {FreeGasTx(1, a, cfg::FreeGasDeposit), FreePay(1), FreePay(1)}));
    ASSERT_EQ(bm_->GetFreeGasAddrInfo(a)->LimitCount, 3u);
  }
  stop = true;
  reader.join();
}

// The same counting on the chain's own interpreter.
TEST(LedgerCountEvm, CreationThenCallWithAnEvent) {
  evm::storage::testing::ChainStores stores;
  TxServices services;
  InstallContractServices(services);
  TxContext ctx{.Services = &services};
  LedgerChain chain;
  chain.Tx = &ctx;
  chain.RewardContract = [] { return std::optional(evm::precompiled::RewardContract()); };
  chain.Stores = {&stores.main(), &stores.state()};
  chain.Machine = NewEvmContractMachine(chain.Stores);
  ctx.Stores = chain.Stores;
  ctx.Machine = chain.Machine.get();
  BalanceManager bm(NewLedgerSteps(), chain);
  auto sub = std::make_shared<ListSubscriber>();
  bm.GetEventBus()->Subscriber(kTopicEventContract, sub);

  // Runtime: "hello" at memory 27..31, LOG1(27, 5, topic 1), STOP.
  const std::string runtime = *utils::HexDecode("6468656c6c6f600052" "6001" "6005601b" "a1" "00");
  const std::string init = *utils::HexDecode("6011600d600039" "60116000f3" "fe") + runtime;
  const AddressCoin contract = evm::common::evmutils::AddressToAddressCoin(std::string(19, '\0') + "\xc7");
  auto create = std::make_shared<Tx_Contract>();
  auto& in = create->Vin.emplace_back();
  in.Puk = PukOf(1);
  in.Nonce = 1;
  create->Vout.emplace_back().Address = contract;
  create->Gas = 500'000;
  create->GasPrice = 1;
  create->Payload = init;
  create->Action = "create";
  create->BuildHash();
  BlockHeadVO b1;
  b1.BH.Height = 5;
  b1.BH.Time = 1'700'000'005;
  b1.BH.Witness = AddrOf(5000);
  b1.BH.Hash = std::string(31, '\x01') + "\x05";
  b1.Txs = {create};
  bm.CountContract(b1);
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 1);
  EXPECT_EQ(stores.Main(Cat(cfg::DBKEY_contract_bin, contract.Bytes())), init);
  EXPECT_EQ(stores.Main(Cat(cfg::DBKEY_blockhead_bloom, db::Uint64ToBytes(5))), std::string(256, '\0'));

  auto call = std::make_shared<Tx_Contract>(*create);
  call->Action = "call";
  call->Payload.clear();
  call->Vin[0].Nonce = 2;
  call->Hash.clear();
  call->BuildHash();
  BlockHeadVO b2 = b1;
  b2.BH.Height = 6;
  b2.BH.Hash = std::string(31, '\x01') + "\x06";
  b2.Txs = {call};
  bm.CountContract(b2);
  ASSERT_TRUE(Eventually([&] { return sub->Size() == 1; }));
  {
    std::lock_guard l(sub->mu);
    ASSERT_EQ(sub->lists[0].ContractEvents.size(), 1u);
    const auto& e = sub->lists[0].ContractEvents[0];
    EXPECT_EQ(e.BlockHeight, 6);
    EXPECT_EQ(e.Topic, std::string(63, '0') + "1");
    EXPECT_EQ(e.EventData, std::vector<std::string>{"68656c6c6f"});
    EXPECT_EQ(e.ContractAddress, contract.B58String());
    EXPECT_EQ(e.TxId, utils::HexEncode(call->Hash));
    Bloom want = CreateBloom(sub->lists[0].ContractEvents);
    const std::string wantBytes(reinterpret_cast<const char*>(want.data()), want.size());
    EXPECT_NE(wantBytes, std::string(256, '\0'));
    EXPECT_EQ(stores.Main(Cat(cfg::DBKEY_tx_bloom, call->Hash)), wantBytes);
    EXPECT_EQ(stores.Main(Cat(cfg::DBKEY_blockhead_bloom, db::Uint64ToBytes(6))), wantBytes);
  }
  EXPECT_EQ(db::GetContractCount(db::ProcessStores()), 1);
}

TEST(LedgerEventIds, RewardContractEvents) {
  // Keccak-256 by python3-pycryptodomex of
  // "LogRewardHistory(address,address,uint256,string,uint8)" and
  // "LogCommunityRewardPool(address,uint256)".
  EXPECT_EQ(Event_LogRewardHistory(), "900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983");
  EXPECT_EQ(Event_CommunityRewardPool(), "02cba861472fe08dca0820f37bb0d7194b85309abefa8ac3f04733b987ce8afc");
}

}  // namespace ledger_count_test
}  // namespace zelb_chain::mining
