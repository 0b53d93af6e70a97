// Super-node synchronisation between nodes (messages 400 to 407): the sets
// of super nodes reported by each synchroniser, the hashes by which a node
// finds out whether its view is current, and the full set on request.
#include <memory>
#include <string>
#include <vector>

#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"

namespace rive2duraz {

namespace {

using message_center::Message;

// A body and a sender, and a content where withContent; logs otherwise.
bool Addressable(const Message& m, bool withContent) {
  if (m.Body && message_center::HasId(m.Head.Sender) && (!withContent || m.Body->Content)) return true;
  engine::Log().Error("param illegal !!!!!!");
  return false;
}

std::string Synchronizer(const Message& m) { return nodestore::address::B58String(*m.Head.Sender); }

// The synchroniser a report is filed under is the head's sender, so it must
// be proven by its own session (or the channel): the head alone could name
// any node. Online and offline reports come from the nodes of the super
// white list only; a set (400) is any super node's answer to a white node's
// request for its own super nodes, so only proven.
bool FromSynchronizer(const engine::Packet& p, const Message& m, bool whiteOnly) {
  if (!Addressable(m, true)) return false;
  if (message_center::SenderProven(p, m) &&
      (!whiteOnly || config::SuperWhiteAddress.Load(Synchronizer(m)).has_value())) {
    return true;
  }
  engine::Log().Error("super node sync refused from {}", Synchronizer(m));
  return false;
}

}  // namespace

void Area::SyncNodeHandle(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!FromSynchronizer(p, m, false)) return;
  auto records = nodestore::ParseNodesProto(*m.Body->Content);
  if (!records) {
    engine::Log().Error("SyncNodeHandle ParseNodesProto err: {}", records.error().message());
    return;
  }
  std::vector<nodestore::NodePtr> nodes;
  nodes.reserve(records->size());
  for (auto& r : *records) {
    // One forged entry and the sender is not trusted with the rest.
    if (!nodestore::CheckIdInfo(r.Idinfo)) {
      engine::Log().Error("SyncNodeHandle ParseNodesProto err: {}", kErrForgedNodeRecord.message());
      return;
    }
    nodes.push_back(std::make_shared<nodestore::Node>(std::move(r)));
  }
  NodeManager_->SyncNodesInfo(nodes, Synchronizer(m));
}

// A request that cannot be served is still answered when it can be
// addressed, so that the asker's wait ends early.
void Area::AnswerEmpty(const Message& m) {
  if (m.Body) (void)sends_->SendP2pReplyMsg(m, MSGID_GET_SYNC_HASH_RECV, "");
}

void Area::GetSyncHashHandle(engine::Controller*, const engine::Packet&, Message& m) {
  if (!Addressable(m, false)) return AnswerEmpty(m);
  const uint64_t h = NodeManager_->GetSynchronizerHash(nodestore::address::B58String(NodeManager_->SelfId()));
  (void)sends_->SendP2pReplyMsg(m, MSGID_GET_SYNC_HASH_RECV, utils::Uint64ToBytes(h));
}

void Area::GetSuperNodesHandle(engine::Controller*, const engine::Packet&, Message& m) {
  if (!Addressable(m, false)) return AnswerEmpty(m);
  const uint64_t asked = m.Body->Content ? utils::BytesToUint64(*m.Body->Content) : 0;
  go_protos::NodeRepeated answer;
  answer.Hash = NodeManager_->GetSuperNodesSyncHash();
  if (asked == answer.Hash) {
    answer.IsSame = true;
  } else {
    answer.Nodes = nodestore::NodeSliceProto(NodeManager_->GetSuperNode());
  }
  (void)sends_->SendP2pReplyMsg(m, MSGID_GET_SYNC_HASH_RECV, answer.Marshal());
}

void Area::SyncOnlineNodeHandle(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!FromSynchronizer(p, m, true)) return;
  auto record = nodestore::ParseNodeProto(*m.Body->Content);
  if (!record) {
    engine::Log().Error("GetSuperNodesHandle data marshal err: {}", record.error().message());
    return;
  }
  if (!nodestore::CheckIdInfo(record->Idinfo)) {
    engine::Log().Error("GetSuperNodesHandle data marshal err: {}", kErrForgedNodeRecord.message());
    return;
  }
  const std::string synchronizer = Synchronizer(m);
  auto [allNew, synchronizerNew] =
      NodeManager_->AddSuperNode(std::make_shared<nodestore::Node>(*std::move(record)), synchronizer, false, true);
  if (synchronizerNew) NodeManager_->BuildSynchronizerSuperNodesHash(synchronizer, true);
  if (allNew) NodeManager_->BuildAllNodesHash(true);
}

void Area::SyncOfflineNodeHandle(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!FromSynchronizer(p, m, true)) return;
  const std::string synchronizer = Synchronizer(m);
  auto [allChanged, synchronizerChanged] =
      NodeManager_->RemoveSuperNode(*m.Body->Content, synchronizer, false, true);
  if (synchronizerChanged) NodeManager_->BuildSynchronizerSuperNodesHash(synchronizer, true);
  if (allChanged) NodeManager_->BuildAllNodesHash(true);
}

void Area::GetClientSuperNodesHandle(engine::Controller*, const engine::Packet&, Message& m) {
  if (!Addressable(m, false)) return;
  const auto own = NodeManager_->GetMyClientSuperNode();
  if (own.empty()) return;
  go_protos::NodeRepeated list;
  list.Nodes = nodestore::NodeSliceProto(own);
  (void)sends_->SendP2pMsg(MSGID_SYNC_SUPER_NODE_INFO, *m.Head.Sender, list.Marshal());
}

}  // namespace rive2duraz
