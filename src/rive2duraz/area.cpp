#include "rive2duraz/area.h"

#include <thread>
#include <utility>

#include "rive2duraz/engine/log.h"

namespace rive2duraz {

using namespace std::chrono_literals;

namespace {

// The centre the area builds for itself.
struct RealVnodeCentre final : VnodeCentre {
  explicit RealVnodeCentre(std::shared_ptr<virtual_node::manager::VnodeCenter> c) : centre(std::move(c)) {}
  ~RealVnodeCentre() override { centre->Stop(); }
  void Close() override { centre->Close(); }
  virtual_node::manager::VnodeCenter* Centre() override { return centre.get(); }
  bool CheckVnodeIsOnline(const virtual_node::Vnodeinfo& v) override { return centre->CheckVnodeIsOnline(v); }
  void NoticeAddNode(const nodestore::address::AddressNet& a) override { centre->NoticeAddNode(a); }
  void NoticeRemoveNode(const nodestore::address::AddressNet& a) override { centre->NoticeRemoveNode(a); }
  void WakeSendVnodeInfo() override { centre->TriggerLoopSendVnodeinfo(); }
  void WakeGetVnodeinfo() override { centre->TriggerLoopGetVnodeinfo(); }
  std::shared_ptr<virtual_node::manager::VnodeCenter> centre;
};

VnodeCentreFactory RealCentreFactory(virtual_node::manager::CenterTiming timing) {
  return [timing](const VnodeCentreParts& p) -> std::unique_ptr<VnodeCentre> {
    return std::make_unique<RealVnodeCentre>(virtual_node::manager::VnodeCenter::NewVnodeCenter(
        {.router = &p.centre->router(),
         .sends = p.sends,
         .multicast = p.multicast,
         .nodes = p.nodes,
         .vm = p.vm,
         .stop = p.stop,
         .timing = timing,
         .channel = p.channel}));
  };
}

}  // namespace

utils::Status AreaBroadcast::SendMulticastMsg(uint64_t msgId, std::string_view content) {
  auto m = multicast_.load();
  if (!m) return utils::Fail(message_center::kErrNoBroadcast);
  return m->SendMulticastMsg(msgId, content);
}

utils::Status AreaBroadcast::BroadcastsAll(uint64_t kind, uint64_t announceId,
                                           const std::vector<message_center::AddressNet>& white,
                                           const std::vector<message_center::AddressNet>& supers,
                                           const std::vector<message_center::AddressNet>& proxies,
                                           const std::string& hash) {
  auto m = multicast_.load();
  if (!m) return utils::Fail(message_center::kErrNoBroadcast);
  return m->BroadcastsAll(kind, announceId, white, supers, proxies, hash);
}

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
  // 6. Virtual nodes, the message centre with its sends and encrypted
  // channel, the centre of the virtual nodes. The broadcast comes on with
  // the store (SetLevelDB).
  a->Vm_ = virtual_node::VnodeManager::NewVnodeManager(*a->NodeManager_, a->contextRoot_.get_token(),
                                                        a->autonomyFinishChan_);
  a->routing_ = std::make_unique<message_center::Routing>(areaName, *a->NodeManager_, a->SessionEngine_, a->Vm_.get());
  a->lookup_ = std::make_unique<message_center::ManagerVnodeLookup>(*a->Vm_);
  a->MessageCenter_ = message_center::MessageCenter::NewMessageCenter(
      areaName, message_center::MessageCenterDeps{
                    .forwarder = a->routing_.get(),
                    .sender = a.get(),
                    .waits = &a->waits_,
                    .vnodes = a->lookup_.get(),
                    .selfId = a->NodeManager_->SelfId(),
                    .connected =
                        [&engine = a->SessionEngine_, areaName](const std::string& id) {
                          return !engine.GetSessionAll(areaName, id).empty();
                        }});
  a->sends_ = std::make_unique<message_center::Sends>(*a->routing_, *a->MessageCenter_);
  a->channel_ = message_center::Channel::New(*a->MessageCenter_, *a->routing_, *a->sends_, *a->Keystore_,
                                             options.channel);
  a->multicastSettings_ = options.multicast;
  const VnodeCentreFactory makeCentre =
      options.vnodeCentre ? options.vnodeCentre : RealCentreFactory(options.vnodeTiming);
  a->Vc_ = makeCentre(VnodeCentreParts{.centre = a->MessageCenter_,
                                       .sends = a->sends_.get(),
                                       .nodes = a->NodeManager_.get(),
                                       .engine = &a->SessionEngine_,
                                       .vm = a->Vm_.get(),
                                       .stop = a->contextRoot_.get_token(),
                                       .multicast = &a->broadcast_,
                                       .channel = a->channel_.get()});
  a->messaging_ = std::make_unique<message_center::AreaMessaging>(
      areaName, a->SessionEngine_, a->MessageCenter_->router(), *a->sends_, &a->broadcast_, a->Vc(),
      a->channel_.get());
  // 7. Virtual nodes stay closed until opened through the area.
  a->CloseVnode();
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
  // use go. The broadcast's tasks end with it.
  Vc_.reset();
  // The proxy loops send through routing: joined before its parts go.
  ProxyDetail_.reset();
  ProxyData_.reset();
  std::weak_ptr<message_center::Multicast> multicast = broadcast_.Get();
  broadcast_.Set(nullptr);
  while (!multicast.expired()) std::this_thread::sleep_for(1ms);
  // Handler tasks hold the message centre and pipe-error notices the
  // channel; both reach back into this area. The engine no longer starts
  // new ones, and every send now fails at once, so the running ones end
  // within their own limits. A packet task that took the centre after the
  // count was read is kept out by Close.
  if (MessageCenter_) MessageCenter_->Close();
  while ((MessageCenter_ && MessageCenter_.use_count() > 1) || (channel_ && channel_.use_count() > 1)) {
    std::this_thread::sleep_for(1ms);
  }
  Vm_.reset();
}

utils::Status Area::SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                                 std::string_view content, std::string_view hash) {
  return sends_->SendP2pMsgEX(msgId, recvId, recvSuperId, content, hash);
}

void Area::DestroyByGlobal(global::Global* g) {
  if (destroy_.exchange(true)) return;
  // Waiters on the offline signal learn of the end before their sends fail,
  // whether or not the area's offline loop ever ran.
  NotifyNodeOfflineAll();
  SessionEngine_.Destroy(AreaName_);
  if (MessageCenter_) MessageCenter_->Destroy();
  // No answer reaches this area any more: its waits end now, not at their
  // limits (the destructor waits for the tasks that hold them).
  if (sends_) sends_->Stop();
  if (auto m = broadcast_.Get()) m->Stop();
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

void Area::OpenVnode() {
  if (auto* c = Vc()) c->Open();
  Vm_->IsOpen();
  vnodeCentreClosed_ = false;
}

void Area::CloseVnode() {
  if (Vc_) Vc_->Close();
  Vm_->IsClose();
  vnodeCentreClosed_ = true;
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
  levelDB_ = store;
  if (!store || broadcastStore_ || destroy_.load()) return;
  broadcastStore_ = store;
  auto m = std::make_shared<message_center::Multicast>(*routing_, *sends_, MessageCenter_->router(), *store,
                                                       multicastSettings_);
  // The centre may still hand a packet to a kind handler after the area
  // let the broadcast go: the handlers hold it weakly.
  struct Weakly final : message_center::MulticastRegistry {
    Weakly(message_center::MessageCenter& c, std::weak_ptr<message_center::Multicast> m)
        : centre(c), multicast(std::move(m)) {}
    void SetMulticastHandler(uint64_t kind, message_center::MulticastHandler h) override {
      centre.SetMulticastHandler(kind, [m = multicast, h = std::move(h)](const engine::Packet& p) {
        if (auto keep = m.lock()) h(p);
      });
    }
    message_center::MessageCenter& centre;
    std::weak_ptr<message_center::Multicast> multicast;
  } registry(*MessageCenter_, m);
  m->Init(registry);
  broadcast_.Set(std::move(m));
}

}  // namespace rive2duraz
