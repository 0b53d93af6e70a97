// A chain for tests and benchmarks: two real stores in a temporary folder,
// witnesses and users with real Ed25519 keys, an injected network clock, a
// genesis block, and a producer of signed blocks along the schedule (each
// slot building on the slot before it), countersigned by its big group.
//
// Block production's selection is stood in for by small fakes: the
// previous block of a slot is the nearest earlier slot's block of the hash,
// the unconfirmed blocks are its uncounted ancestors, and the expected
// reward of a block opening a big group is one output to the big group's
// first witness (changeable per test); realProduction sets production's
// own rules instead. One harness at a time per process:
// it sets the process-wide store handles and the long chain.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/sign.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/genesis.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/witness/witness_backup.h"
#include "zelb_chain/mining/witness/witness_chain.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining::testutil {

struct TestKey {
  std::string prk, puk;
  AddressCoin addr;
};

inline TestKey KeyOf(uint64_t n, char fill) {
  std::string seed(32, fill);
  std::string b = utils::Uint64ToBytes(n);
  std::copy(b.begin(), b.end(), seed.begin());
  auto k = keystore::v1::crypto::Ed25519FromSeed(seed);
  TestKey out;
  out.prk = k->private_key;
  out.puk = k->public_key;
  out.addr = keystore::adapter::crypto::BuildAddr(config::AddrPreOrDefault(), out.puk);
  return out;
}

// Holds the witnesses' keys, so that heads can be signed through the key
// store; it gives no coinbase unless one is set, so the node owns no slot.
// While it lives the pool admits without the limiter or the memory check
// standing in the way; both are unset again on every way out.
struct OpenAdmission {
  OpenAdmission() {
    namespace limiter = zelb_chain::rpc::limiter;
    std::map<std::string, config::LimitConf> conf{{"default", {0, 10'000'000}}};
    limiter::SetRpcReqLimiter(
        std::make_shared<limiter::ReqLimiter>(conf, [] { return std::chrono::steady_clock::time_point(); }));
    SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
  }
  ~OpenAdmission() {
    SetMemInfoReader({});
    zelb_chain::rpc::limiter::SetRpcReqLimiter(nullptr);
  }
  OpenAdmission(const OpenAdmission&) = delete;
  OpenAdmission& operator=(const OpenAdmission&) = delete;
};

class HarnessKeystore : public keystore::adapter::testutil::StubKeystore {
 public:
  std::map<std::string, TestKey> keys;  // by address bytes; filled before use
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin& a, std::string_view) override {
    auto it = keys.find(a.Bytes());
    if (it == keys.end()) return keystore::adapter::KeysByAddr{};
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = it->second.prk, .puk = it->second.puk};
  }
  // The node's coinbase, whose key signs its rewards; none by default.
  std::optional<TestKey> coinbase;
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    if (!coinbase) return nullptr;
    auto a = std::make_shared<keystore::adapter::AddressInfo>();
    a->Addr = coinbase->addr;
    a->Puk = coinbase->puk;
    return a;
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view puk, std::string_view) override {
    if (!coinbase || puk != coinbase->puk) return keystore::adapter::KeysByAddr{};
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = coinbase->prk, .puk = coinbase->puk};
  }
};

struct HarnessOptions {
  int witnesses = 3;
  int users = 4;
  uint64_t userBalance = 1'000'000'000'000;
  int64_t t0 = 1'700'000'000;
  // Distinct per harness in one process: the process-wide caches keep ids.
  char fill = '\x41';
  db::leveldb::OpenOptions store;
  db::leveldb::OpenOptions stateStore;  // the state store's, when it has an env
  // Production's own selection and reward rules instead of the fakes.
  bool realProduction = false;
  // The chain's mining tasks (none: the schedule's default).
  std::shared_ptr<MiningTasks> tasks;
  // The chain's contract machine (none: contracts do not run).
  std::shared_ptr<ContractMachine> machine;
};

class ChainHarness {
 public:
  explicit ChainHarness(HarnessOptions o = {}) : o_(std::move(o)) {
    db::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data"), o_.store));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp"), o_.stateStore.env ? o_.stateStore : o_.store));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    for (int i = 0; i < o_.witnesses; ++i) witnesses.push_back(KeyOf(1000 + i, o_.fill));
    for (int i = 0; i < o_.users; ++i) users.push_back(KeyOf(5000 + i, o_.fill));
    ks = std::make_shared<HarnessKeystore>();
    for (const auto& w : witnesses) ks->keys[w.addr.Bytes()] = w;
    now.store(o_.t0 * 1'000'000'000);
    expected = [](const WitnessBigGroup& big, const UnconfirmedBlocks&, uint64_t height, const std::string&) {
      RewardVouts r;
      Vout v;
      v.Address = big.Witnesses.empty() ? AddressCoin() : big.Witnesses[0].Addr();
      v.Value = 1000 + height;
      r.Vouts.push_back(v);
      r.Labelled.push_back(v);
      return r;
    };
    chain = MakeChain();
  }

  ~ChainHarness() {
    if (forks().GetLongChain() == chain) SetLongChain(nullptr);
    chain.reset();
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
  }

  // The stores in a folder that outlives the process (its "data" and
  // "temp"), opened again when they exist, and a fresh chain over them.
  void UseStores(const std::string& dir) {
    chain.reset();
    db::LevelDB = db::LevelTempDB = nullptr;
    main_ = std::move(*db::leveldb::LevelDB::Open(dir + "/data"));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir + "/temp"));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    chain = MakeChain();
  }

  // This harness's two stores.
  db::Stores Stores() const { return {main_.get(), state_.get()}; }

  // A fresh chain over the current store handles, with this harness's
  // clock, keys and fakes.
  std::shared_ptr<Chain> MakeChain() {
    ChainOptions co;
    co.Stores = Stores();
    co.Keystore = ks;
    co.NtpNanos = [this] { return now.fetch_add(tick.load()); };
    co.Tasks = o_.tasks;
    co.Machine = o_.machine;
    if (o_.realProduction) {
      expected = [this](const WitnessBigGroup& big, const UnconfirmedBlocks& u, uint64_t height, const std::string& pre) {
        return ExpectedRewardVouts(Stores(), big, u, height, pre);
      };
    } else {
      co.Production.CheckUnconfirmedBlock = [this](Witness& slot, const std::string& h) { return unconfirmed(slot, &h); };
      co.Production.FindUnconfirmedBlock = [this](Witness& slot) { return unconfirmed(slot, nullptr); };
      co.Production.ExpectedRewards = [this](const WitnessBigGroup& big, const UnconfirmedBlocks& u, uint64_t height,
                                             const std::string& pre) { return expected(big, u, height, pre); };
    }
    auto c = NewChain(std::move(co));
    SetLongChain(c);
    return c;
  }

  // The previous block: the nearest earlier slot's block (of the hash when
  // one is given); the unconfirmed blocks: its uncounted ancestors, oldest
  // first, itself included.
  static std::optional<UnconfirmedBlocks> Unconfirmed(Witness& slot, const std::string* hash) {
    UnconfirmedBlocks u;
    for (Witness* w = slot.PreWitness; w; w = w->PreWitness) {
      if (w->Block && (!hash || w->Block->Id == *hash)) {
        u.Prev = w->Block.get();
        break;
      }
    }
    if (!u.Prev) return u;
    std::vector<Block*> back;
    for (Block* b = u.Prev; b && !b->isCount.load(); b = b->PreBlock) back.push_back(b);
    u.Blocks.assign(back.rbegin(), back.rend());
    return u;
  }

  GenesisOptions Genesis() const {
    GenesisOptions g;
    for (size_t i = 0; i < witnesses.size(); ++i) {
      g.Witnesses.push_back({.Prk = witnesses[i].prk, .Name = "witness-" + std::to_string(i), .Rate = 10});
    }
    for (const auto& u : users) g.Balances.push_back({u.addr, o_.userBalance});
    g.Time = o_.t0;
    return g;
  }

  // Builds and installs block 1; the schedule then starts after it.
  void Start() {
    genesis = *BuildGenesisBlock(Genesis());
    auto s = InstallGenesis(*chain, genesis);
    if (!s) throw std::runtime_error(s.error().message());
    lastSlot = nullptr;
    for (auto* g = chain->WitnessChain->OldestGroup(); g && !lastSlot; g = g->NextGroup.get()) {
      for (auto& w : g->Witness) {
        if (w->Block && w->Block->Id == genesis.BH.Hash) lastSlot = w.get();
      }
    }
    lastHash = genesis.BH.Hash;
    lastHeight = 1;
  }

  const TestKey& KeyOfAddr(const AddressCoin& a) const { return ks->keys.at(a.Bytes()); }

  std::shared_ptr<Tx_Pay> Pay(size_t user, uint64_t value, const AddressCoin& to, uint64_t gas = 1000) {
    Vout v;
    v.Address = to;
    v.Value = value;
    return PayOuts(users.at(user), ++nonces[user], {v}, gas);
  }

  // A signed payment of the outputs by k under the nonce.
  static std::shared_ptr<Tx_Pay> PayOuts(const TestKey& k, const BigNonce& nonce, std::vector<Vout> outs,
                                         uint64_t gas = 1000) {
    auto tx = std::make_shared<Tx_Pay>();
    Vin in;
    in.Puk = k.puk;
    in.Nonce = nonce;
    tx->Vin.push_back(std::move(in));
    tx->Vin_total = 1;
    tx->Vout = std::move(outs);
    tx->Vout_total = tx->Vout.size();
    tx->Gas = gas;
    // Payments that differ only in their nonce would sign alike.
    tx->LockHeight = 1'000'000 + static_cast<uint64_t>(nonce);
    tx->SetSign(0, *tx->GetSign(k.prk, 0));
    tx->BuildHash();
    return tx;
  }

  std::shared_ptr<Tx_reward> Reward(const TestKey& producer, uint64_t height, const std::vector<Vout>& outs) {
    auto tx = std::make_shared<Tx_reward>();
    Vin in;
    in.Puk = producer.puk;
    tx->Vin.push_back(std::move(in));
    tx->Vin_total = 1;
    tx->Vout = outs;
    tx->Vout_total = outs.size();
    for (const auto& v : outs) tx->AllReward += v.Value;
    tx->LockHeight = height + config::Wallet_tx_lockHeight;
    tx->SetSign(0, *tx->GetSign(producer.prk, 0));
    tx->BuildHash();
    return tx;
  }

  // Whether a block in slot after prev opens a new big group.
  static bool OpensBigGroup(const Witness& slot, const Witness* prev) {
    return !prev || slot.WitnessBigGroup != prev->WitnessBigGroup;
  }

  // The expected reward transaction for a block in slot after prevSlot.
  std::shared_ptr<Tx_reward> RewardFor(Witness& slot, Witness* prevSlot, uint64_t height, const std::string& pre) {
    UnconfirmedBlocks u;
    if (prevSlot && prevSlot->Block) u.Prev = prevSlot->Block.get();
    const WitnessBigGroup& big = *prevSlot->WitnessBigGroup;
    return Reward(KeyOfAddr(slot.Addr), height, MergeVouts(expected(big, u, height, pre).Vouts));
  }

  struct BlockSpec {
    Witness* slot = nullptr;
    std::string prevHash;
    uint64_t height = 0;
    uint64_t groupHeight = 0;  // 0: the slot's group
    int64_t time = 0;          // 0: the slot's time
    std::vector<TxItrPtr> txs;
    // Countersignatures: -1 as many as needed, else this many.
    int extSigns = -1;
    std::function<void(BlockHead&)> tamper;  // before signing
  };

  // A signed, countersigned, hashed block.
  BlockHeadVO Build(const BlockSpec& s) const {
    BlockHeadVO b;
    BlockHead& h = b.BH;
    h.Height = s.height;
    h.GroupHeight = s.groupHeight ? s.groupHeight : s.slot->Group->Height;
    h.Previousblockhash = s.prevHash;
    h.Time = s.time ? s.time : s.slot->CreateBlockTime;
    h.Witness = s.slot->Addr;
    b.Txs = s.txs;
    for (const auto& tx : b.Txs) h.Tx.push_back(tx->GetHash());
    h.NTx = h.Tx.size();
    h.BuildMerkleRoot();
    if (s.tamper) s.tamper(h);
    std::vector<std::string> puks;
    if (s.slot->WitnessBigGroup) {
      for (const auto& e : s.slot->WitnessBigGroup->Witnesses) puks.push_back(e.Puk());
    }
    const size_t need = s.extSigns >= 0 ? static_cast<size_t>(s.extSigns) : (puks.size() * 2 / 3);
    const std::string bare = h.Serialize();
    for (size_t i = 0; i < need && i < puks.size(); ++i) {
      for (const auto& [a, k] : ks->keys) {
        if (k.puk == puks[i]) h.ExtSign.push_back(keystore::adapter::Sign(k.prk, bare));
      }
    }
    h.Sign = keystore::adapter::Sign(KeyOfAddr(s.slot->Addr).prk, h.Serialize());
    h.BuildBlockHash();
    return b;
  }

  // The next slot along the schedule and the block it builds on the last
  // imported one, with its reward when it opens a big group.
  BlockSpec Next(std::vector<TxItrPtr> txs = {}) {
    BlockSpec s;
    // Slots of a fixed group take no more blocks (group 1 after genesis).
    s.slot = lastSlot->NextWitness;
    while (s.slot && s.slot->Group && s.slot->Group->IsBuildGroup) s.slot = s.slot->NextWitness;
    s.prevHash = lastHash;
    s.height = lastHeight + 1;
    if (OpensBigGroup(*s.slot, lastSlot)) txs.insert(txs.begin(), RewardFor(*s.slot, lastSlot, s.height, lastHash));
    s.txs = std::move(txs);
    return s;
  }

  // A block in slot building on prevSlot's block, with its reward when it
  // opens a big group.
  BlockSpec On(Witness* slot, Witness* prevSlot, std::vector<TxItrPtr> txs = {}) {
    BlockSpec s;
    s.slot = slot;
    s.prevHash = prevSlot->Block->Id;
    s.height = prevSlot->Block->Height + 1;
    if (OpensBigGroup(*slot, prevSlot)) txs.insert(txs.begin(), RewardFor(*slot, prevSlot, s.height, s.prevHash));
    s.txs = std::move(txs);
    return s;
  }

  // The slot i of the group at height g.
  Witness* Slot(uint64_t g, size_t i) const { return chain->WitnessChain->GroupAtHeight(g)->Witness.at(i).get(); }

  // Imports a block at its own time; moves the schedule's cursor on
  // success.
  Status Import(const BlockSpec& s, BlockHeadVO* out = nullptr) {
    BlockHeadVO b = Build(s);
    if (out) *out = b;
    return ImportBuilt(b, s.slot);
  }
  Status ImportBuilt(const BlockHeadVO& b, Witness* slot) {
    now.store(b.BH.Time * 1'000'000'000);
    imported.push_back(b);
    auto st = chain->AddBlockOther(b);
    if (st && slot && slot->Block && slot->Block->Id == b.BH.Hash) {
      lastSlot = slot;
      lastHash = b.BH.Hash;
      lastHeight = b.BH.Height;
    }
    return st;
  }
  Status ImportNext(std::vector<TxItrPtr> txs = {}) { return Import(Next(std::move(txs))); }

  utils::testutil::TempDir dir_{"chain-harness"};
  HarnessOptions o_;
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  std::vector<TestKey> witnesses, users;
  std::map<size_t, uint64_t> nonces;
  std::shared_ptr<HarnessKeystore> ks;
  std::atomic<int64_t> now{0};
  // Added to the clock after each read: an import that reads it takes time.
  std::atomic<int64_t> tick{0};
  std::function<RewardVouts(const WitnessBigGroup&, const UnconfirmedBlocks&, uint64_t, const std::string&)> expected;
  std::function<std::optional<UnconfirmedBlocks>(Witness&, const std::string*)> unconfirmed = &Unconfirmed;
  std::shared_ptr<Chain> chain;
  BlockHeadVO genesis;
  Witness* lastSlot = nullptr;
  std::string lastHash;
  uint64_t lastHeight = 0;
  std::vector<BlockHeadVO> imported;
};

}  // namespace zelb_chain::mining::testutil
