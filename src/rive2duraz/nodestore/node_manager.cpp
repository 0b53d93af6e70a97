#include "rive2duraz/nodestore/node_manager.h"

#include <algorithm>

#include "rive2duraz/engine/log.h"

namespace rive2duraz::nodestore {

using engine::Log;

namespace {
std::atomic<bool> g_isSuperWhiteAddress{false};

bool AllZero(const std::array<uint8_t, 32>& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

bool IsLogicClass(NodeClass t) { return t == Node_type_logic || t == Node_type_white_list; }
}  // namespace

void SetIsSuperWhiteAddress(bool b) { g_isSuperWhiteAddress.store(b); }
bool IsSuperWhiteAddress() { return g_isSuperWhiteAddress.load(); }

utils::Result<std::unique_ptr<NodeManager>> NodeManager::NewNodeManager(
    std::shared_ptr<keystore::adapter::KeystoreInterface> key, std::string_view pwd) {
  if (!key) return utils::Fail(kErrNoKeystore);
  auto idinfo = BuildIdinfo(*key, pwd);
  if (!idinfo) return std::unexpected(idinfo.error());
  if (AllZero(idinfo->CPuk)) {
    Log().Error("DH pubKey is nil !!!! keystore generate pubkey is empty, please check correct usage of keystore!!!!");
  }
  auto self = std::make_shared<Node>();
  self->Idinfo = *std::move(idinfo);
  return std::make_unique<NodeManager>(std::move(self), std::move(key));
}

NodeManager::NodeManager(NodePtr self, std::shared_ptr<keystore::adapter::KeystoreInterface> key)
    : nodeSelf_(std::move(self)), key_(std::move(key)) {}

const AddressNet& NodeManager::SelfId() const {
  // Never destroyed: a reference handed out may be read during exit.
  static const AddressNet* const kNone = new AddressNet();
  return nodeSelf_ ? nodeSelf_->Idinfo.Id : *kNone;
}

// ---- own record ----

void NodeManager::SetMachineID(const std::string& id) {
  if (!nodeSelf_) {
    Log().Error("Node is not init, please op SetMachineID after init!!!!");
    return;
  }
  std::lock_guard lock(selfMu_);
  if (!nodeSelf_->MachineIDStr.empty()) {
    Log().Error("machineId have been set, can not repeat set!!!!");
    return;
  }
  nodeSelf_->MachineIDStr = id;
}

std::string NodeManager::GetMachineID() const {
  if (!nodeSelf_) {
    Log().Error("node is not init, you should GetMachineID after init node!!!!");
    return {};
  }
  std::lock_guard lock(selfMu_);
  return nodeSelf_->MachineIDStr;
}

void NodeManager::SetDevName(const std::string& name) {
  if (!nodeSelf_) {
    Log().Error("node is not init,please op SetDevName after init!!!!");
    return;
  }
  std::lock_guard lock(selfMu_);
  if (!nodeSelf_->DevName.empty()) {
    Log().Error("devName have been set, can not repeat set!!!");
    return;
  }
  nodeSelf_->DevName = name;
}

std::string NodeManager::GetDevName() const {
  if (!nodeSelf_) {
    Log().Error("node is not init,please op GetDevName after init!!!!");
    return {};
  }
  std::lock_guard lock(selfMu_);
  return nodeSelf_->DevName;
}

std::pair<int64_t, utils::Status> NodeManager::SetConnVer(int64_t v) {
  if (!nodeSelf_) {
    Log().Error("{}", kErrConnVerNotInit.message());
    return {0, utils::Fail(kErrConnVerNotInit)};
  }
  std::lock_guard lock(selfMu_);
  if (v <= 0) {
    Log().Error("{}", kErrConnVerInvalid.message());
    return {nodeSelf_->ConnVer, utils::Fail(kErrConnVerInvalid)};
  }
  if (v <= nodeSelf_->ConnVer) {
    Log().Error("input connVer must be bigger than record!!!!");
    return {nodeSelf_->ConnVer, utils::Fail(kErrConnVerNotLarger)};
  }
  nodeSelf_->ConnVer = v;
  return {v, {}};
}

int64_t NodeManager::GetConnVer() const {
  if (!nodeSelf_) {
    Log().Error("node is not init, please op GetConnVer after init!!!!");
    return 0;
  }
  std::lock_guard lock(selfMu_);
  return nodeSelf_->ConnVer;
}

void NodeManager::SetAreaNameSelf(std::string name) {
  std::lock_guard lock(areaMu_);
  areaNameSelf_ = std::move(name);
}

std::string NodeManager::GetAreaNameSelf() const {
  std::lock_guard lock(areaMu_);
  return areaNameSelf_;
}

// ---- super peer ----

void NodeManager::SetSuperPeerId(std::optional<AddressNet> id) {
  std::unique_lock lock(superPeerIdLock_);
  superPeerId_ = std::move(id);
}

std::optional<AddressNet> NodeManager::GetSuperPeerId() const {
  std::shared_lock lock(superPeerIdLock_);
  return superPeerId_;
}

// ---- the table ----

NodePtr NodeManager::FindLocked(const AddressNet& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::vector<AddressNet> NodeManager::AddrsOfClassLocked(std::initializer_list<NodeClass> classes) const {
  std::vector<AddressNet> out;
  for (const auto& [id, n] : nodes_) {
    if (std::find(classes.begin(), classes.end(), n->GetType()) != classes.end()) out.push_back(id);
  }
  return out;
}

void NodeManager::AddOwnSuperNodeLocked(const NodePtr& record) {
  if (!IsSuperWhiteAddress() || !record->GetIsSuper() || record->IsApp) return;
  const std::string self = B58String(SelfId());
  auto [all, mine] = AddSuperNodeLocked(record, self, true);
  if (mine) BuildSynchronizerSuperNodesHashLocked(self);
  if (all) BuildAllNodesHashLocked();
}

bool NodeManager::AddNode(const Node& record) {
  auto copy = std::make_shared<Node>(record);
  const AddressNet id = copy->Idinfo.Id;
  NodeClass cls;
  std::vector<AddressNet> displaced;
  if (FindWhiteList(id)) {
    cls = Node_type_white_list;
  } else {
    // The test takes the table lock itself: a node admitted between it and
    // the insertion below is not weighed against this one.
    auto [needed, removed] = CheckNeedNode(id);
    cls = needed ? Node_type_logic : Node_type_oneByone;
    displaced = std::move(removed);
  }
  copy->FlashOnlineTime();
  copy->SetType(cls);

  std::unique_lock lock(nodesLock_);
  AddOwnSuperNodeLocked(copy);
  if (NodePtr old = FindLocked(id)) {
    old->SetType(cls);
  } else {
    nodes_.emplace(id, copy);
  }
  haveNewNode_.TryPush(copy);
  if (cls != Node_type_oneByone) {
    SetSuperPeerId(id);  // the table lock before the super-peer lock
    // The need test lists an address once per slot it lost; the peer is
    // asked to close once.
    AddressSet seen;
    for (const AddressNet& d : displaced) {
      if (!seen.insert(d).second) continue;
      NodePtr n = FindLocked(d);
      if (n && n->GetType() == Node_type_white_list) continue;
      if (n) n->SetType(Node_type_client);
      if (n && !FindWhiteList(d)) outCloseConnName_.TryPush(d);
    }
  }
  return true;
}

bool NodeManager::AddNode_old(const Node& record) {
  const AddressNet id = record.Idinfo.Id;
  if (id == SelfId()) return false;
  auto copy = std::make_shared<Node>(record);
  if (FindWhiteList(id)) {
    copy->SetType(Node_type_white_list);
    std::unique_lock lock(nodesLock_);
    nodes_[id] = copy;
    return true;
  }
  auto [needed, removed] = CheckNeedNode(id);
  if (!needed) return false;
  copy->SetType(Node_type_logic);
  copy->FlashOnlineTime();
  std::unique_lock lock(nodesLock_);
  nodes_[id] = copy;
  // The super peer becomes the holder of the first slot: the logic node
  // nearest to the own address with its lowest bit flipped.
  Ids ids(SelfId(), address::kNodeIdLevel);
  for (const AddressNet& a : AddrsOfClassLocked({Node_type_logic})) ids.AddId(a);
  if (ids.count() > 0) SetSuperPeerId(ids.GetIndex(0));
  return true;
}

void NodeManager::AddProxyNode(const Node& record) {
  auto copy = std::make_shared<Node>(record);
  copy->SetType(Node_type_proxy);
  std::unique_lock lock(nodesLock_);
  nodes_[copy->Idinfo.Id] = std::move(copy);
}

void NodeManager::AddNodesClient(const Node& record) {
  auto copy = std::make_shared<Node>(record);
  copy->SetType(Node_type_client);
  {
    std::unique_lock lock(nodesLock_);
    AddOwnSuperNodeLocked(copy);
    nodes_[copy->Idinfo.Id] = copy;
  }
  haveNewNode_.TryPush(copy);
}

void NodeManager::DelNode(const AddressNet& id) {
  std::unique_lock lock(nodesLock_);
  nodes_.erase(id);
}

NodePtr NodeManager::FindNode(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  return FindLocked(id);
}

NodePtr NodeManager::FindNodeInLogic(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  NodePtr n = FindLocked(id);
  return n && IsLogicClass(n->GetType()) ? n : nullptr;
}

NodePtr NodeManager::GetProxyNode(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  NodePtr n = FindLocked(id);
  return n && n->GetType() == Node_type_proxy ? n : nullptr;
}

std::vector<NodePtr> NodeManager::GetAllNodes() const {
  std::shared_lock lock(nodesLock_);
  std::vector<NodePtr> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

std::vector<AddressNet> NodeManager::GetAllNodesAddr() const {
  std::shared_lock lock(nodesLock_);
  std::vector<AddressNet> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(id);
  return out;
}

std::vector<AddressNet> NodeManager::GetLogicNodes() const {
  std::shared_lock lock(nodesLock_);
  return AddrsOfClassLocked({Node_type_logic, Node_type_white_list});
}

std::vector<NodePtr> NodeManager::GetLogicNodeInfo() const {
  std::shared_lock lock(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [id, n] : nodes_) {
    if (IsLogicClass(n->GetType())) out.push_back(n);
  }
  return out;
}

std::vector<AddressNet> NodeManager::GetWhiltListNodes() const {
  std::shared_lock lock(nodesLock_);
  return AddrsOfClassLocked({Node_type_white_list});
}

std::vector<AddressNet> NodeManager::GetNodesClient() const {
  std::shared_lock lock(nodesLock_);
  return AddrsOfClassLocked({Node_type_client});
}

std::vector<AddressNet> NodeManager::GetProxyAll() const {
  std::shared_lock lock(nodesLock_);
  return AddrsOfClassLocked({Node_type_proxy});
}

std::vector<AddressNet> NodeManager::GetOneByOneNodes() const {
  std::shared_lock lock(nodesLock_);
  return AddrsOfClassLocked({Node_type_oneByone});
}

bool NodeManager::IsLogicNode(const AddressNet& id) const { return FindNodeInLogic(id) != nullptr; }

bool NodeManager::FindOneByOneList(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  NodePtr n = FindLocked(id);
  return n && n->GetType() == Node_type_oneByone;
}

bool NodeManager::LogicNodesChanged(const std::vector<AddressNet>& list) const {
  std::shared_lock lock(nodesLock_);
  size_t logic = 0;
  for (const auto& [id, n] : nodes_) logic += IsLogicClass(n->GetType());
  if (list.size() != logic) return true;
  return std::any_of(list.begin(), list.end(), [&](const AddressNet& a) { return !nodes_.contains(a); });
}

std::vector<std::string> NodeManager::GetSuperNodeIps() const {
  std::vector<std::string> out;
  for (const NodePtr& n : GetLogicNodeInfo()) out.push_back(n->Addr + ":" + std::to_string(n->TcpPort));
  return out;
}

void NodeManager::CloseNotGodNodesUseSessIndex(uint64_t sessIndex) {
  std::vector<NodePtr> all;
  {
    std::unique_lock lock(nodesLock_);
    for (const auto& [id, n] : nodes_) all.push_back(n);
  }
  // Sessions close outside the table lock: their close callbacks come back
  // into the manager.
  for (const NodePtr& n : all) {
    for (const SessionPtr& s : n->GetSessions()) {
      if (s->GetIndex() != sessIndex) s->Close();
    }
  }
}

// ---- white list ----

bool NodeManager::AddWhiteList(const AddressNet& id) {
  {
    std::lock_guard lock(whiteMu_);
    whiteList_.insert(id);
  }
  std::unique_lock lock(nodesLock_);
  NodePtr n = FindLocked(id);
  if (!n) return false;
  n->SetType(Node_type_white_list);
  return true;
}

bool NodeManager::DelWhiteList(const AddressNet& id) {
  {
    std::lock_guard lock(whiteMu_);
    whiteList_.erase(id);
  }
  std::unique_lock lock(nodesLock_);
  NodePtr n = FindLocked(id);
  if (!n) return false;
  n->SetType(Node_type_logic);
  return true;
}

bool NodeManager::FindWhiteList(const AddressNet& id) const {
  std::lock_guard lock(whiteMu_);
  return whiteList_.contains(id);
}

}  // namespace rive2duraz::nodestore
