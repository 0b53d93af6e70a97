#include "rive2duraz/area.h"

#include <thread>
#include <utility>

#include "rive2duraz/engine/log.h"

namespace rive2duraz {

using namespace std::chrono_literals;

std::vector<std::chrono::nanoseconds> FindNearNodeSteps() {
  return {5s, 10s, 30s, 30s, 60s, 120s, 240s, 360s};
}

void ConvergedLatch::Set() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    set_ = true;
  }
  cv_.notify_all();
}

void ConvergedLatch::Clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool ConvergedLatch::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool ConvergedLatch::WaitAutonomyFinish(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return set_ || closed_; });
  return set_ && !closed_;
}

void ConvergedLatch::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Area::Area(std::string areaName, global::Global& g) : AreaName_(std::move(areaName)), SessionEngine_(g.GetEngine()) {
  gate_->area = this;
}

utils::Result<std::shared_ptr<Area>> Area::NewAreaByGlobal(const std::string& areaName,
                                                           std::shared_ptr<keystore::adapter::KeystoreInterface> keys,
                                                           std::string_view pwd, global::Global& g,
                                                           AreaOptions options) {
  // 1. The name is taken once per process context.
  if (g.CheckOrAddAreaInfo(areaName)) return utils::Fail(kErrAreaNameRepeated);
  // 2. The signal and the engine.
  std::shared_ptr<Area> a(new Area(areaName, g));
  // 3. The node table around the signed own record.
  auto nm = nodestore::NodeManager::NewNodeManager(keys, pwd);
  if (!nm) {
    a->contextRoot_.request_stop();
    g.RemoveAreaInfo(areaName);
    return utils::Fail(nm.error());
  }
  a->Keystore_ = std::move(keys);
  a->NodeManager_ = std::move(*nm);
  a->NodeManager_->SetAreaNameSelf(areaName);
  // 4. Queues, timers, the transport mask (members hold their defaults).
  a->findNearNodeTimer_ = utils::NewBackoffTimerChan(FindNearNodeSteps());
  a->connLimitType_.store(255);
  // 5. Entry addresses and the overlay settings, then the engine's lists.
  a->resolver_ = options.resolver;
  a->addrManager_ = std::make_unique<addr_manager::AddrManager>(options.confDir, options.resolver);
  a->addrManager_->LoadPeerInfo(areaName);
  a->SessionEngine_.AddOnlyConnect(config::OnlyConnectList.Get());
  a->SessionEngine_.AddBlockAddress(config::BlockAddress.Get());
  // 6. Virtual nodes, the message centre and its sends, the centre of the
  // virtual nodes.
  a->Vm_ = virtual_node::VnodeManager::NewVnodeManager(*a->NodeManager_, a->contextRoot_.get_token(),
                                                        a->autonomyFinishChan_);
  a->routing_ = std::make_unique<message_center::Routing>(areaName, *a->NodeManager_, a->SessionEngine_, a->Vm_.get());
  a->lookup_ = std::make_unique<message_center::ManagerVnodeLookup>(*a->Vm_);
  a->MessageCenter_ = message_center::MessageCenter::NewMessageCenter(
      areaName, message_center::MessageCenterDeps{
                    .forwarder = a->routing_.get(), .sender = a.get(), .waits = &a->waits_, .vnodes = a->lookup_.get()});
  a->sends_ = std::make_unique<message_center::Sends>(*a->routing_, a->MessageCenter_->router());
  // Broadcast needs the store, which start-up sets; until then it is off.
  a->messaging_ = std::make_unique<message_center::AreaMessaging>(areaName, a->SessionEngine_,
                                                                  a->MessageCenter_->router(), *a->sends_, nullptr,
                                                                  nullptr);
  // The encrypted channel of the HE sends; RegisterCoreMsg binds it.
  a->channel_ = message_center::Channel::New(*a->MessageCenter_, *a->routing_, *a->sends_, *a->Keystore_);
  if (options.vnodeCentre) {
    a->Vc_ = options.vnodeCentre(VnodeCentreParts{.centre = a->MessageCenter_,
                                                  .sends = a->sends_.get(),
                                                  .nodes = a->NodeManager_.get(),
                                                  .engine = &a->SessionEngine_,
                                                  .vm = a->Vm_.get(),
                                                  .stop = a->contextRoot_.get_token()});
  }
  // 7. Virtual nodes stay closed until opened through the area.
  if (a->Vc_) a->Vc_->Close();
  a->vnodeCentreClosed_ = true;
  a->Vm_->IsClose();
  // 8. The proxy records: served app nodes, records kept for others, the
  // look-up cache.
  a->MakeProxyRecords();
  return a;
}

Area::~Area() {
  Destroy();
  // The started tasks end on the signal; they use every part below.
  WaitTasks();
  {
    std::unique_lock lock(gate_->mu);
    gate_->area = nullptr;
    gate_->cv.wait(lock, [&] { return gate_->inflight == 0; });
  }
  // The centre's loops end on the signal; join them before the parts they
  // use go.
  Vc_.reset();
  // The proxy loops send through routing: joined before its parts go.
  ProxyDetail_.reset();
  ProxyData_.reset();
  // Handler tasks hold the message centre and reach back into this area
  // through it; the engine no longer starts new ones, so the running ones
  // end within their own limits.
  while (MessageCenter_ && MessageCenter_.use_count() > 1) std::this_thread::sleep_for(1ms);
  Vm_.reset();
}

utils::Status Area::SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                                 std::string_view content, std::string_view hash) {
  return sends_->SendP2pMsgEX(msgId, recvId, recvSuperId, content, hash);
}

void Area::DestroyByGlobal(global::Global* g) {
  if (destroy_.exchange(true)) return;
  SessionEngine_.Destroy(AreaName_);
  if (MessageCenter_) MessageCenter_->Destroy();
  contextRoot_.request_stop();
  autonomyFinishChan_->Close();
  // The area's tasks dial with the caller's transports: none runs once the
  // area is ended, so the caller may drop them.
  WaitTasks();
  std::shared_ptr<utils::LevelDB> store;
  bool owns = true;
  {
    std::lock_guard lock(storeMu_);
    store = std::move(levelDB_);
    owns = ownsStore_;
  }
  if (g) {
    g->RemoveAreaInfo(AreaName_);
  } else if (store && owns) {
    store->Close();
  }
}

bool Area::WaitAutonomyFinish(std::stop_token stop) { return autonomyFinishChan_->WaitAutonomyFinish(stop); }

void Area::SetGodHost(std::string host, std::string host2) {
  std::lock_guard lock(godMu_);
  GodHost_ = std::move(host);
  GodHost2_ = std::move(host2);
}

std::pair<std::string, std::string> Area::GodHosts() const {
  std::lock_guard lock(godMu_);
  return {GodHost_, GodHost2_};
}

void Area::SetNodeOnlineDeal(std::function<void(const nodestore::Node&)> f) {
  std::lock_guard lock(godMu_);
  nodeOnlineDeal_ = std::move(f);
}

void Area::SetLevelDB(std::shared_ptr<utils::LevelDB> store) {
  std::lock_guard lock(storeMu_);
  levelDB_ = std::move(store);
}

}  // namespace rive2duraz
