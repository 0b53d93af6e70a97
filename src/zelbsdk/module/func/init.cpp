#include "zelbsdk/module/func/init.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "keystore/adapterP2P/p2p_use_keystore.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/json_writer.h"
#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelbim/imdb/backup.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/keystore/kstore.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/overlay_start.h"
#include "zelbsdk/module/im/push_handlers.h"
#include "zelbsdk/utils/local_store.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbstorage/client/storage_client.h"
#include "zelbstorage/global/app_state.h"
#include "zelbstorage/global/cloud_log.h"
#include "zelbstorage/global/settings.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/coins.h"

namespace zelbsdk::module::func {
namespace {

namespace fs = std::filesystem;
using rive2duraz::engine::Log;

// The shared overlay context and its transports live for the process: every
// area the node makes runs on them.
struct Overlay {
  std::unique_ptr<rive2duraz::global::Global> global;
  std::unique_ptr<rive2duraz::engine::TcpTransport> tcp;
  std::unique_ptr<rive2duraz::engine::QuicTransport> quic;
  std::unique_ptr<rive2duraz::engine::WsTransport> ws;
};

std::mutex overlayMu;
Overlay* overlay = nullptr;  // guarded by overlayMu; never freed

[[noreturn]] void Stop(const std::string& line) {
  ::utils::StdLog().Println(line);
  std::exit(1);
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string Fail(const std::string& data) { return utils::Out(config::OutStatusFail, data); }

}  // namespace

std::string InitWithApi2(const std::string& conf, const std::string& addrPre, const std::string& rootPwd,
                         const std::string& imPwd) {
  // The push handlers are filed once per process, before any overlay runs.
  static std::once_flag pushHandlers;
  std::call_once(pushHandlers, [] { im::RegisterPushHandlers(); });
  Log().Info("==================InitV2===================================");
  const std::string path = (fs::path(conf) / config::Keyname).string();
  config::Conf = conf;
  config::ConfFilePath = path;
  config::AddrPre = addrPre;
  config::PassWord = rootPwd;
  config::ImPassWord = imPwd;
  zelbstorage::global::ConfDir = conf;
  zelbstorage::global::DefaultKeystorePwd = rootPwd;
  zelbstorage::global::ImPwd = imPwd;
  zelbwallet::config::Vorlk = Upper(addrPre);
  zelbwallet::wallet::coins::InitErc20();

  auto kstore = keystore::NewKstore(path, addrPre, rootPwd, imPwd);
  if (!kstore) {
    base::KStore.reset();
    Log().Error("============= keystore.NewKstore {}", kstore.error().message());
    return Fail("InitV2 err43 = " + kstore.error().message() + " ");
  }
  base::KStore = *kstore;

  ::keystore::v2::KeystorePtr use = base::GetKeystoreUse();
  auto net = use->GetNetAddrKeyPair(imPwd);
  if (!net) Stop("GetNetAddrKeyPair err: " + net.error().String());
  auto keys = ::keystore::adapterP2P::P2PUseKeystore::New(use, net->prk);
  if (!keys) Stop("adapter.NewKeystoreItr err: " + keys.error().message());
  std::shared_ptr<::keystore::adapter::KeystoreInterface> source = *keys;
  base::SetP2pUseKeystore(source);

  {
    std::lock_guard lock(overlayMu);
    if (overlay == nullptr) {
      auto g = rive2duraz::global::NewGlobal(*source, imPwd);
      if (!g || !*g) return Fail("net password err!!!");
      auto* o = new Overlay{std::move(*g), nullptr, nullptr, nullptr};
      rive2duraz::engine::Engine& engine = o->global->GetEngine();
      o->tcp = std::make_unique<rive2duraz::engine::TcpTransport>(engine);
      o->quic = std::make_unique<rive2duraz::engine::QuicTransport>(engine);
      o->ws = std::make_unique<rive2duraz::engine::WsTransport>(&engine);
      overlay = o;
      base::SetGlobal({overlay->global.get(), {.tcp = o->tcp.get(), .quic = o->quic.get(), .ws = o->ws.get()}});
    }
  }

  auto id = rive2duraz::nodestore::BuildIdinfo(*source, imPwd);
  if (!id) return Fail("InitV2 err54 = " + id.error().message() + " ");
  config::ImNodeID = rive2duraz::nodestore::address::B58String(id->Id);

  rive2duraz::engine::SetLogPath((fs::path(conf) / "log.txt").string());
  zelbstorage::global::InitLogBySdk(conf, 0);
  zelbstorage::global::StartClientState();
  // The messaging database's backups go through the storage client, which
  // answers "cloud storage not connected" until a host sets its area, for
  // the users whose clusters the installed cluster manager says this node
  // serves (none while no manager is installed).
  {
    zelbim::imdb::BackupOptions backup;
    backup.storage = std::make_shared<zelbstorage::client::StorageClient>();
    backup.inCluster = zelbim::imdb::ServedByThisNode;
    zelbim::imdb::SetBackupOptions(std::move(backup));
  }
  utils::Init(conf);
  // The contract interpreter's action table: filled once, then only read.
  zelb_chain::evm::vm::instructions::Load();
  // The reward contract's interface, parsed once; the ledger keys on its
  // two event ids.
  if (auto st = zelb_chain::evm::precompiled::reward::LoadRewardAbi(); !st) {
    Stop("reward contract abi err: " + st.error().message());
  }
  Log().Info("reward contract events: LogRewardHistory {}, LogCommunityRewardPool {}",
             zelb_chain::evm::precompiled::reward::LogRewardHistoryId(),
             zelb_chain::evm::precompiled::reward::LogCommunityRewardPoolId());
  zelb_chain::evm::precompiled::InitRewardContractToLight(addrPre);
  if (auto st = im::InitMachineIdV2(fs::path(conf).parent_path().string()); !st) {
    Stop("InitMachineIdV2 err: " + st.error().message());
  }

  const std::string where = " ,  conf=" + conf + ", addrPre=" + addrPre;
  auto inUse = base::KStore->Wallet->GetKeystore(base::KStore->Wallet->GetUseKeystoreIndex());
  if (!inUse) return Fail("InitV2 GetKeystoreUse = " + inUse.error().String() + where);
  auto dh = (*inUse)->GetDhAddrKeyPair(imPwd);
  if (!dh) return Fail("InitV2 GetDhAddrKeyPair = " + dh.error().String() + where);

  ::utils::JsonWriter data;
  data.BeginObject()
      .Key("nodeid")
      .String(config::ImNodeID)
      .Key("edpub")
      .String(::utils::HexEncode(id->EPuk))
      .Key("curpub")
      .String(dh->PublicKey.String())
      .EndObject();
  return utils::OutJson(config::OutStatusOK, data.str());
}

}  // namespace zelbsdk::module::func
