// The host that runs the chain: opens its key store and both chain stores
// (rebuilt first when its restart watch marked them for a fork below the
// snapshot), restores the chain's snapshot or installs the genesis block,
// joins the chain's overlay area on loopback or a network, answers the
// neighbours' chain questions, downloads what the neighbours have, then
// keeps in step with them (periodic and neighbour-triggered passes, and the
// restart watch when enabled). A witness among the key store's addresses
// (its coinbase) builds the blocks of its slots and countersigns its big
// group's. Prints "height N hash H" each time the counted block changes,
// "rebuilt from the genesis below the fork at height N" after a rebuild,
// "imported N of M" and "import file imported N deferred N refused N" after
// the import file, and "import sent imported N deferred N refused N" (the
// neighbours' new blocks) and "stopped" on SIGTERM.
//
// Usage: chain_host -c <settings.json>
//        chain_host restart   (the self-restart: the settings path comes in
//                              the environment entry "envRestartArgKey")
//   "conf"          folder of the node's files (key store, overlay files)
//   "mainStore", "stateStore"  the chain's two stores (default conf/data
//                   and conf/temp)
//   "addrPre"       chain address prefix (default "IM")
//   "pwd"/"imPwd"   key-store and network-key passwords, both required;
//                   "pwd" also unlocks the witness keys (there is no
//                   built-in one: conf/chain_host.json ships one)
//   "areaName"      the chain's network name; its SHA-256 names the area
//   "ip", "tcpPort" listener address (the next free of 100 ports is taken)
//   "entryPeers"    "ip:port" of the nodes to join first
//   "genesisFile"   block 1 as a BlockHeadAndTxs record, installed into
//                   empty stores
//   "importFile"    blocks (a RepeatedBlockHeadAndTxs record) imported at
//                   start through the block import, as if received; not
//                   on a restart, which loads the stores its repair linked
//   "blockTime"     seconds per block (default 1)
//   "enableRestart" the restart watch (default false)
//   "restartCheck", "restartAfter"  seconds between the watch's checks and
//                   without growth before it acts (default 60 and 1800
//                   block times)
//   "ntpServers"    SNTP servers; absent or empty: network time off
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapterP2P/p2p_use_keystore.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/production/block_production.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/chain_answers.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/chain_sync.h"
#include "zelb_chain/mining/genesis.h"
#include "zelb_chain/mining/import_queue.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/restart/restart.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/tx/stored_head.h"
#include "zelb_chain/mining/witness/witness_chain.h"
#include "zelb_chain/mining/witness/witness_whitelist.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"
#include "zelb_chain/sqlite3_db/sqlite3_db.h"
#include "zelbsdk/keystore/kstore.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using keystore::adapter::AddressInfo;
using keystore::adapter::KeysByAddr;
using keystore::adapter::KeystoreInterface;
using rive2duraz::nodestore::address::B58String;

struct Settings {
  std::string path;  // absolute, for the restart
  std::string conf = "conf";
  std::string mainStore, stateStore;
  std::string addrPre = "IM";
  std::string pwd, imPwd;
  std::string areaName = "zelb_chain";
  std::string ip = "127.0.0.1";
  uint16_t tcpPort = 19981;
  std::vector<std::string> entryPeers;
  std::string genesisFile, importFile;
  int64_t blockTime = 1;
  bool enableRestart = false;
  int64_t restartCheck = 0, restartAfter = 0;  // 0: from the block time
  std::vector<std::string> ntpServers;
};

void PrintLine(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

int Fail(const std::string& text) {
  std::cerr << "chain_host: " << text << std::endl;
  return 1;
}

bool ReadSettings(const std::string& path, Settings& s, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  try {
    nlohmann::json j = nlohmann::json::parse(in);
    s.conf = j.value("conf", s.conf);
    s.mainStore = j.value("mainStore", (std::filesystem::path(s.conf) / "data").string());
    s.stateStore = j.value("stateStore", (std::filesystem::path(s.conf) / "temp").string());
    s.addrPre = j.value("addrPre", s.addrPre);
    s.pwd = j.value("pwd", s.pwd);
    s.imPwd = j.value("imPwd", s.imPwd);
    s.areaName = j.value("areaName", s.areaName);
    s.ip = j.value("ip", s.ip);
    s.tcpPort = j.value("tcpPort", s.tcpPort);
    s.genesisFile = j.value("genesisFile", s.genesisFile);
    s.importFile = j.value("importFile", s.importFile);
    s.blockTime = j.value("blockTime", s.blockTime);
    s.enableRestart = j.value("enableRestart", s.enableRestart);
    s.restartCheck = j.value("restartCheck", s.restartCheck);
    s.restartAfter = j.value("restartAfter", s.restartAfter);
    if (j.contains("entryPeers")) s.entryPeers = j.at("entryPeers").get<std::vector<std::string>>();
    if (j.contains("ntpServers")) s.ntpServers = j.at("ntpServers").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    err = std::string("parse ") + path + ": " + e.what();
    return false;
  }
  if (s.pwd.empty()) {
    err = "\"pwd\" is not set: it unlocks the key store and the witness keys";
    return false;
  }
  if (s.imPwd.empty()) {
    err = "\"imPwd\" is not set: it unlocks the network keys";
    return false;
  }
  if (s.blockTime <= 0) {
    err = "\"blockTime\" must be positive";
    return false;
  }
  if (s.restartCheck < 0 || s.restartAfter < 0) {
    err = "\"restartCheck\" and \"restartAfter\" must not be negative";
    return false;
  }
  std::error_code ec;
  s.path = std::filesystem::absolute(path, ec).string();
  return true;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

inline const utils::Error& kErrNotOurAddress = ::utils::ErrorConstant("address is not this node's");
inline const utils::Error& kErrNotOurKey = ::utils::ErrorConstant("key is not this node's");
// What the chain's key store leaves to the network's or does not do.
inline const utils::Error& kErrNotOffered = ::utils::ErrorConstant("not offered");
inline const utils::Error& kErrWrongPassword = ::utils::ErrorConstant("wrong password");
// An "importFile" that cannot be read.
inline const utils::Error& kErrUnreadable = ::utils::ErrorConstant("unreadable");

// The chain's view of the key store: the chain-coin addresses of keystore
// 0 with their public keys; private keys only for the right password, each
// time from the encrypted record.
class ChainKeystore final : public KeystoreInterface {
 public:
  ChainKeystore(std::shared_ptr<keystore::v2::Keystore> ks, std::shared_ptr<KeystoreInterface> net,
                std::string_view pwd)
      : ks_(std::move(ks)), net_(std::move(net)) {
    for (const auto& info : ks_->GetCoinAddrAll()) {
      if (!info || !info->Addr) continue;
      auto pp = info->DecryptPrkPuk(pwd);
      if (!pp) continue;
      auto a = std::make_shared<AddressInfo>();
      a->Addr = AddressCoin(info->Addr->Bytes());
      a->Puk = pp->puk;
      a->Nickname = info->Nickname;
      a->GetAddrStr();
      a->GetPukStr();
      addrs_.push_back(std::move(a));
      infos_.push_back(info);
    }
  }
  bool Empty() const { return addrs_.empty(); }

  std::shared_ptr<AddressInfo> GetCoinbase() override { return addrs_.empty() ? nullptr : addrs_.front(); }
  std::vector<std::shared_ptr<AddressInfo>> GetAddr() override { return addrs_; }
  std::vector<std::shared_ptr<AddressInfo>> GetAddrAll() override { return addrs_; }
  std::optional<AddressInfo> FindAddress(const AddressCoin& addr) override {
    for (const auto& a : addrs_) {
      if (a->Addr.Bytes() == addr.Bytes()) return *a;
    }
    return std::nullopt;
  }
  std::optional<AddressInfo> FindPuk(std::string_view puk) override {
    for (const auto& a : addrs_) {
      if (a->Puk == puk) return *a;
    }
    return std::nullopt;
  }
  std::optional<std::string> GetPukByAddr(const AddressCoin& addr) override {
    auto a = FindAddress(addr);
    if (!a) return std::nullopt;
    return a->Puk;
  }
  utils::Result<KeysByAddr> GetKeyByAddr(const AddressCoin& addr, std::string_view password) override {
    for (size_t i = 0; i < addrs_.size(); ++i) {
      if (addrs_[i]->Addr.Bytes() == addr.Bytes()) return unlock(i, password);
    }
    return utils::Fail(kErrNotOurAddress);
  }
  utils::Result<KeysByAddr> GetKeyByPuk(std::string_view puk, std::string_view password) override {
    for (size_t i = 0; i < addrs_.size(); ++i) {
      if (addrs_[i]->Puk == puk) return unlock(i, password);
    }
    return utils::Fail(kErrNotOurKey);
  }

  // The network side's.
  utils::Result<keystore::adapter::NetKeys> CreateNetAddr(std::string_view a, std::string_view b) override {
    return net_->CreateNetAddr(a, b);
  }
  utils::Result<std::string> ExportMnemonic(std::string_view) override { return utils::Fail(kErrNotOffered); }
  keystore::adapter::DHKeyPairResult GetDHKeyPair() override { return net_->GetDHKeyPair(); }
  std::string GetFilePath() override { return net_->GetFilePath(); }
  utils::Result<keystore::adapter::NetKeys> GetNetAddr(std::string_view pwd) override { return net_->GetNetAddr(pwd); }
  utils::Result<AddressCoin> GetNewAddr(std::string_view, std::string_view) override {
    return utils::Fail(kErrNotOffered);
  }
  utils::Result<AddressCoin> GetNewAddrByName(std::string_view, std::string_view, std::string_view) override {
    return utils::Fail(kErrNotOffered);
  }
  utils::Result<int> ImportMnemonic(std::string_view, std::string_view, std::string_view, std::string_view,
                                    std::string_view) override {
    return utils::Fail(kErrNotOffered);
  }
  utils::Status ResetWalletPassword(std::string_view, std::string_view) override { return utils::Fail(kErrNotOffered); }
  utils::Result<bool> UpdateAddrPwd(std::string_view, std::string_view, std::string_view) override {
    return utils::Fail(kErrNotOffered);
  }
  utils::Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) override {
    return utils::Fail(kErrNotOffered);
  }
  utils::Result<bool> UpdatePwd(std::string_view, std::string_view) override { return utils::Fail(kErrNotOffered); }

 private:
  utils::Result<KeysByAddr> unlock(size_t i, std::string_view password) {
    auto pp = infos_[i]->DecryptPrkPuk(password);
    if (!pp) return utils::Fail(kErrWrongPassword);
    return KeysByAddr{.rand = {}, .prk = pp->prk, .puk = pp->puk};
  }

  std::shared_ptr<keystore::v2::Keystore> ks_;
  std::shared_ptr<KeystoreInterface> net_;
  std::vector<std::shared_ptr<AddressInfo>> addrs_;            // fixed after construction
  std::vector<keystore::v2::CoinAddressInfoPtr> infos_;        // fixed after construction
};

using Reply = std::function<std::optional<std::string>(std::string_view content)>;

// A chain question answered on a pool task, back under the reply id.
void Answer(const std::shared_ptr<rive2duraz::Area>& area, uint64_t id, Reply reply) {
  std::weak_ptr<rive2duraz::Area> weak = area;
  (void)area->MessageCenter().router().Register(
      id,
      [weak, id, reply = std::move(reply)](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                                           rive2duraz::message_center::Message& m) {
        auto a = weak.lock();
        if (!a || !m.Body) return;
        auto out = reply(m.Body->Content.value_or(""));
        if (!out) return;
        (void)a->Sends().SendNeighborReplyMsg(m, id + 1, *out, p.Session);
      },
      false);
}

// The block built on hash among the chain's slots, for a stored head whose
// successor is not counted yet (counting writes the stored links).
std::string NextInMemory(mining::Chain& chain, std::string_view hash) {
  auto& wm = chain.WorkMode();
  wm.GetLock();
  std::string out;
  for (auto* g = chain.WitnessChain->OldestGroup(); g && out.empty(); g = g->NextGroup.get()) {
    for (const auto& w : g->Witness) {
      if (w->Block && w->Block->PreBlockID == hash) {
        out = w->Block->Id;
        break;
      }
    }
  }
  wm.BackLock();
  return out;
}

// The witnesses of the schedule's newest election. The whitelist takes an
// election only once the chain is in step, so the one made while loading
// is handed to it after the start download.
std::vector<mining::AddressCoin> NewestElection(mining::Chain& chain) {
  auto& wm = chain.WorkMode();
  wm.GetLock();
  std::vector<mining::AddressCoin> out;
  mining::WitnessSmallGroup* g = chain.WitnessChain->LastGroup();
  if (g && !g->Witness.empty() && g->Witness.front()->WitnessBigGroup) {
    for (const auto& e : g->Witness.front()->WitnessBigGroup->Witnesses) out.push_back(e.Addr());
  }
  wm.BackLock();
  return out;
}

// Up to Length blocks (at most 100) along the stored links, then along the
// chain's uncounted blocks.
std::optional<std::string> AnswerRun(zelb_chain::db::leveldb::LevelDB& store, mining::Chain& chain,
                                     std::string_view request) {
  go_protos::GetBlockHeadVOMoreRequest req;
  if (!req.Unmarshal(request)) return std::nullopt;
  const uint64_t want = std::min<uint64_t>(req.Length, mining::kMaxAnswerBlocks);
  go_protos::RepeatedBlockHeadAndTxs out;
  std::string h = req.GetBHash();
  for (uint64_t i = 0; i < want && !h.empty(); ++i) {
    auto bytes = mining::AnswerBlockHeadVO(store, h);
    if (!bytes) break;
    go_protos::BlockHeadAndTxs one;
    if (!one.Unmarshal(*bytes) || !one.Bh) break;
    if (one.Bh->GetNextblockhash().empty()) {
      std::string next = NextInMemory(chain, h);
      if (!next.empty()) one.Bh->Nextblockhash = next;
    }
    h = one.Bh->GetNextblockhash();
    out.Bhat.push_back(std::move(one));
  }
  if (out.Bhat.empty()) return std::nullopt;
  return out.Marshal();
}

// What became of the blocks handed to the import, by outcome.
class ImportCounts {
 public:
  void Add(mining::ImportOutcome o) { n_[static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Of(mining::ImportOutcome o) const { return n_[static_cast<size_t>(o)].load(std::memory_order_relaxed); }
  // "imported N deferred N refused N".
  std::string Line() const {
    std::string out;
    for (auto o : {mining::ImportOutcome::kImported, mining::ImportOutcome::kDeferred, mining::ImportOutcome::kRefused}) {
      if (!out.empty()) out += ' ';
      out += std::string(mining::ImportOutcomeName(o)) + " " + std::to_string(Of(o));
    }
    return out;
  }

 private:
  std::array<std::atomic<uint64_t>, 3> n_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::string confFile;
  bool restarted = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-c" || a == "--conf") && i + 1 < argc) confFile = argv[++i];
    if (a == mining::restart::kRestartArg) restarted = true;
  }
  if (restarted && confFile.empty()) {
    const char* v = std::getenv(std::string(mining::restart::kEnvRestartArgKey).c_str());
    if (v) confFile = v;
  }
  if (confFile.empty()) return Fail("usage: chain_host -c <settings.json>");
  Settings s;
  if (std::string err; !ReadSettings(confFile, s, err)) return Fail(err);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  go_protos::RegisterChainProtos();
  cfg::SetAddrPre(s.addrPre);
  // The genesis names the chain, so it is read before the chain's settings
  // are made.
  auto genesisBytes = s.genesisFile.empty() ? std::nullopt : ReadFile(s.genesisFile);
  if (!genesisBytes) return Fail("\"genesisFile\" cannot be read");
  auto genesis = mining::ParseBlockHeadVOProto(&*genesisBytes, true);
  if (!genesis || !*genesis) return Fail("\"genesisFile\" holds no block");
  (*genesis)->BH.BuildBlockHash();

  // The chain's settings, from this host's, installed once; then the
  // package starts the node runs too.
  cfg::ChainSettings chainSettings;
  chainSettings.Mining_block_time = std::chrono::seconds(s.blockTime);
  chainSettings.EnableRestart = s.enableRestart;
  chainSettings.Wallet_keystore_default_pwd = s.pwd;
  chainSettings.AreaName = keystore::v1::crypto::Sha256(s.areaName);
  chainSettings.StartBlockHash = (*genesis)->BH.Hash;
  cfg::Init(std::move(chainSettings));
  const cfg::ChainSettings& settings = cfg::Settings();
  zelb_chain::db::Init();
  zelb_chain::sqlite3_db::Init();
  mining::InitMiningPackage();
  if (auto st = mining::name::Init(); !st) return Fail("names: " + st.error().message());

  rive2duraz::ntp::NetworkTime::Options time;
  time.servers = s.ntpServers;
  (void)rive2duraz::ntp::ConfigureNetworkTime(std::move(time));
  rive2duraz::ntp::StartNetworkTime();

  std::error_code ec;
  std::filesystem::create_directories(s.conf, ec);
  if (!s.entryPeers.empty()) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& e : s.entryPeers) entries[e] = "";
    std::ofstream((std::filesystem::path(s.conf) / "nodeEntry.json").string()) << entries.dump();
  }
  auto kstore = zelbsdk::keystore::NewKstore((std::filesystem::path(s.conf) / "wallet.bin").string(), s.addrPre,
                                             s.pwd, s.imPwd);
  if (!kstore) return Fail("key store: " + kstore.error().message());
  auto ks = kstore->Wallet->GetKeystore(0);
  if (!ks) return Fail("key store has no keystore 0");
  auto prkHex = kstore->ExportImPrivateKey(0, s.imPwd);
  auto prk = prkHex ? utils::HexDecode(*prkHex) : std::nullopt;
  if (!prk) return Fail("the network key cannot be unlocked");
  auto p2p = keystore::adapterP2P::P2PUseKeystore::New(*ks, *prk);
  if (!p2p) return Fail("network keys: " + p2p.error().message());
  std::shared_ptr<KeystoreInterface> netKeys = *p2p;
  auto chainKeys = std::make_shared<ChainKeystore>(*ks, netKeys, s.pwd);
  if (chainKeys->Empty()) return Fail("the key store holds no chain address this password opens");

  // Both stores, and the snapshot heights they must agree on.
  auto mainStore = zelb_chain::db::leveldb::LevelDB::Open(s.mainStore);
  if (!mainStore) return Fail("main store: " + mainStore.error().message());
  auto stateStore = zelb_chain::db::leveldb::LevelDB::Open(s.stateStore);
  if (!stateStore) return Fail("state store: " + stateStore.error().message());
  zelb_chain::db::LevelDB = mainStore->get();
  zelb_chain::db::LevelTempDB = stateStore->get();
  const zelb_chain::db::Stores stores{mainStore->get(), stateStore->get()};
  // A restart onto a branch that forks below the saved snapshot: the state
  // is made again from the genesis and the stored blocks.
  auto rebuilt = mining::RebuildBelowForkIfMarked(stores);
  if (!rebuilt) return Fail("rebuild: " + rebuilt.error().message());
  if (*rebuilt) PrintLine("rebuilt from the genesis below the fork at height " + std::to_string(**rebuilt));
  if (auto st = mining::snapshot::CheckSnapshotHeights(stores); !st) return Fail("stores: " + st.error().message());

  auto g = rive2duraz::global::NewGlobal(*netKeys, s.imPwd);
  if (!g) return Fail("context: " + g.error().message());
  rive2duraz::AreaOptions options;
  options.confDir = s.conf;
  auto made = rive2duraz::Area::NewAreaByGlobal(settings.AreaName, netKeys, s.imPwd, **g, options);
  if (!made) return Fail("area: " + made.error().message());
  std::shared_ptr<rive2duraz::Area> area = *made;
  rive2duraz::engine::Engine& engine = (*g)->GetEngine();
  auto tcp = std::make_unique<rive2duraz::engine::TcpTransport>(engine);
  auto quic = std::make_unique<rive2duraz::engine::QuicTransport>(engine);
  auto ws = std::make_unique<rive2duraz::engine::WsTransport>(&engine);
  area->SetTransports({.tcp = tcp.get(), .quic = quic.get(), .ws = ws.get()});
  area->SetLeveldbPath((std::filesystem::path(s.conf) / "p2pmessage").string());
  area->SetNetTypeToTest();
  area->NodeManager().NodeSelf()->SetIsSuper(true);

  auto net = mining::AreaChainNet(area);
  mining::Neighbors::Options requests;
  requests.StartBlockHash = settings.StartBlockHash;

  // Block production: the coinbase's slots are built, countersigned by the
  // big group and multicast; the selection and reward rules are the chain's
  // own.
  auto producer = std::make_shared<mining::Producer>(mining::ProducerOptions{
      .Net = mining::AreaProductionNet(area),
      .Keystore = chainKeys,
      .Password = s.pwd,
      .RemoteHeight = mining::NeighborsRemoteHeight(std::make_shared<mining::Neighbors>(net, requests)),
  });
  mining::ChainOptions co;
  co.Stores = {mainStore->get(), stateStore->get()};
  co.Keystore = chainKeys;
  co.Area = area;
  co.KeystorePassword = s.pwd;
  co.Tasks = producer;
  // No Machine: the host runs no contracts, every contract run fails with
  // "contract execution unavailable". co.Services stays empty: the chain
  // answers the model's hooks itself
  // (free gas from its ledger, freezes from its stores, the process-wide
  // history), and the token classes see this chain only.
  auto chain = mining::NewChain(std::move(co));
  producer->SetChain(chain.get());
  mining::SetLongChain(chain);
  if (auto st = mining::snapshot::Add(chain); !st) return Fail("snapshot: " + st.error().message());
  auto names = std::make_shared<mining::name::NameSnapshot>(chain->Names());
  if (auto st = mining::snapshot::Add(names); !st) return Fail("snapshot: " + st.error().message());

  // The chain comes back from its snapshot, or starts at its genesis.
  auto saved = stores.state->Get(std::string(cfg::DBKEY_snapshot) + chain->SnapshotName());
  uint64_t restoredAt = 0;  // none restored
  if (saved && *saved) {
    std::vector<std::pair<std::string, mining::snapshot::SnapshotMgr*>> parts = {
        {chain->SnapshotName(), chain.get()}, {"balance_history", &mining::GetBalanceHistory()}, {"name", names.get()}};
    for (auto& [n, p] : parts) {
      auto rec = stores.state->Get(std::string(cfg::DBKEY_snapshot) + n);
      if (!rec || !*rec) continue;
      if (auto st = p->SnapshotDeSerialize(**rec); !st) return Fail("restore " + n + ": " + st.error().message());
    }
    restoredAt = chain->GetCurrentBlock();
    PrintLine("restored height " + std::to_string(restoredAt));
  } else if (auto st = mining::InstallGenesis(*chain, std::move(**genesis)); !st) {
    return Fail("genesis: " + st.error().message());
  }

  // Blocks handed to this host at start go through the import as if sent.
  if (!s.importFile.empty() && !restarted) {
    auto bytes = ReadFile(s.importFile);
    auto blocks = bytes ? mining::ParseBlockHeadVOProtoMore(*bytes, true)
                        : utils::Result<std::vector<mining::BlockHeadVO>>(utils::Fail(kErrUnreadable));
    if (!blocks) return Fail("\"importFile\": " + blocks.error().message());
    // One the restored snapshot counted already is refused before the
    // import stores anything of it.
    ImportCounts counts;
    for (auto& b : *blocks) counts.Add(chain->ImportBlockOther(std::move(b)).outcome);
    PrintLine("imported " + std::to_string(counts.Of(mining::ImportOutcome::kImported)) + " of " +
              std::to_string(blocks->size()));
    PrintLine("import file " + counts.Line());
  }

  if (restoredAt <= 1) {
    // A snapshot from the start: on the genesis's own, installed or
    // restored, the import's state is saved at once, and a host killed
    // later comes back from it and loads its stored blocks. A later
    // snapshot stays the last until counting saves the next: saved here, it
    // could lie above a fork the restart must reach below.
    auto& wm = chain->WorkMode();
    wm.GetLock();
    auto st = mining::snapshot::Save(chain->Stores(), chain->GetCurrentBlock());
    wm.BackLock();
    if (!st) return Fail("snapshot save: " + st.error().message());
  }

  // The answers to the neighbours' chain questions.
  zelb_chain::db::leveldb::LevelDB* store = mainStore->get();
  Answer(area, cfg::MSGID_heightBlock,
         [chain](std::string_view) { return std::optional<std::string>(mining::AnswerHeight(chain->GetCurrentBlock())); });
  Answer(area, cfg::MSGID_getBlockHeadVO, [store, chain](std::string_view hash) -> std::optional<std::string> {
    auto bytes = mining::AnswerBlockHeadVO(*store, hash);
    go_protos::BlockHeadAndTxs one;
    if (!bytes || !one.Unmarshal(*bytes) || !one.Bh) return bytes;
    if (one.Bh->GetNextblockhash().empty()) {
      std::string next = NextInMemory(*chain, hash);
      if (!next.empty()) one.Bh->Nextblockhash = next;
    }
    return one.Marshal();
  });
  Answer(area, cfg::MSGID_getBlockLastCurrent,
         [store, chain](std::string_view) { return mining::AnswerHead(*store, chain->GetCurrentBlockHash()); });
  Answer(area, cfg::MSGID_getBlockHeadVOMore,
         [store, chain](std::string_view req) { return AnswerRun(*store, *chain, req); });
  // A neighbour's new blocks wait in one bounded queue and are imported one
  // at a time. Its neighbour is the node its session proved; a block that
  // came by broadcast has none, and such blocks share one share.
  auto sent = std::make_shared<ImportCounts>();
  auto imports = std::make_shared<mining::ImportQueue>(mining::ImportQueue::Options{
      .Stored =
          [store](const std::string& hash) {
            // A head stored before heads were verified may hold a
            // neighbour's forged content under this hash: the real block
            // must still come in and replace it.
            auto stored = mining::ReadStoredHead(*store, hash);
            return stored && stored->holds;
          },
      .Import =
          [chain, sent](mining::BlockHeadVO b) {
            b.FromBroadcast = true;
            // A deferred block answers success like an imported one: what
            // became of it is counted apart.
            sent->Add(chain->ImportBlockOther(std::move(b)).outcome);
          },
  });
  (void)area->MessageCenter().router().Register(
      cfg::MSGID_multicast_blockhead,
      [imports](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                rive2duraz::message_center::Message& m) {
        if (!m.Body || !m.Body->Content) return;
        auto b = mining::ParseBlockHeadVOProto(&*m.Body->Content, true);
        if (!b || !*b) return;
        (void)imports->Offer(p.Session ? p.Session->GetName() : std::string(), std::move(**b));
      },
      false);
  mining::RegisterFindWitness(*area, chain->Whitelist, chainKeys, s.pwd);
  // The countersignature other witnesses ask of this one (10230).
  mining::RegisterBlockSign(*area, std::make_shared<mining::BlockSigner>(mining::BlockSigner::Options{
                                       .Schedule = [chain] { return chain->WitnessChain.get(); },
                                       .Keystore = chainKeys,
                                       .Password = s.pwd,
                                       .WorkMode = [chain] { return &chain->WorkMode(); },
                                   }));

  if (auto st = area->StartUPGlobal(false, **g, s.ip, s.tcpPort); !st) return Fail("start: " + st.error().message());
  const auto listeners = (*g)->Listeners();
  PrintLine("netid " + B58String(area->GetNetId()) + " tcp " + std::to_string(listeners.Port) + " coinbase " +
            chainKeys->GetCoinbase()->Addr.B58String());

  mining::SyncOptions so;
  so.Net = net;
  so.Requests = requests;
  so.SessionName = [weak = std::weak_ptr<rive2duraz::Area>(area)](const mining::AddressNet& a) -> std::optional<std::string> {
    auto ar = weak.lock();
    if (!ar) return std::nullopt;
    auto sess = ar->SessionEngine().GetSession(cfg::Settings().AreaName, a);
    if (!sess) return std::nullopt;
    return sess->GetName();
  };
  so.RestartArg = s.path;
  if (s.restartCheck > 0) so.RestartCheck = std::chrono::seconds(s.restartCheck);
  if (s.restartAfter > 0) so.RestartAfter = std::chrono::seconds(s.restartAfter);
  auto sync = std::make_shared<mining::ChainSync>(chain, std::move(so));

  std::stop_source stop;
  const bool hasEntries = !s.entryPeers.empty();
  std::jthread syncing([sync, chain, net, hasEntries, &stop](std::stop_token) {
    // The start download asks the neighbours there are: the entry nodes get
    // a few seconds to answer the join first.
    for (int i = 0; hasEntries && i < 150 && net->GetLogicNodes().empty(); ++i) {
      if (!utils::SleepFor(stop.get_token(), std::chrono::milliseconds(100))) return;
    }
    auto st = sync->FirstDownloadBlock(stop.get_token());
    PrintLine(std::string("first download ") + (st ? "done" : st.error().message()));
    if (chain->Whitelist) chain->Whitelist->AddWitnessAddrNets(NewestElection(*chain));
    sync->GoForkCheck(stop.get_token());
  });
  std::jthread neighbourSync([sync, &stop](std::stop_token) { sync->GoSyncBlock(stop.get_token()); });
  std::jthread restartWatch([sync, &stop](std::stop_token) { sync->GoChainRestart(stop.get_token()); });
  std::jthread heights([chain, &stop](std::stop_token) {
    std::string last;
    while (utils::SleepFor(stop.get_token(), std::chrono::milliseconds(100))) {
      auto cur = chain->GetCurrent();
      const std::string line = "height " + std::to_string(cur->Height) + " hash " + utils::HexEncode(cur->Hash);
      if (line == last) continue;
      last = line;
      PrintLine(line);
    }
  });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  stop.request_stop();
  sync->NeighborSignal().Close();
  // The import of a neighbour's block under way ends before the exit;
  // the queued ones are dropped (the neighbours still hold them).
  imports->Close();
  heights.join();
  PrintLine("import sent " + sent->Line());
  PrintLine("stopped");
  // The sync tasks may be inside a neighbour's wait: the stores are written
  // out by every import, so the process ends here without waiting for them.
  rive2duraz::engine::Log().Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
