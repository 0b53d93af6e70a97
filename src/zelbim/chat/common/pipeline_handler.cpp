#include "zelbim/chat/common/pipeline_handler.h"

#include <mutex>
#include <unordered_map>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/virtual_cluster.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/protos/data.pb.h"

namespace zelbim::chat::common {
namespace {

using rive2duraz::engine::Log;

struct FuncTable {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<const PipelineFunc>> funcs;  // guarded by mu
};
FuncTable& FuncMap() {
  static FuncTable t;
  return t;
}

std::shared_ptr<const PipelineFunc> Lookup(uint64_t msgId) {
  FuncTable& t = FuncMap();
  std::lock_guard lock(t.mu);
  auto it = t.funcs.find(msgId);
  return it == t.funcs.end() ? nullptr : it->second;
}

bool FromOwnSuperNode(const Message& m) {
  return rive2duraz::message_center::HasId(m.Head.Sender) && m.Head.Sender == m.Head.SenderSuperId;
}

}  // namespace

bool RegisterPipelineFunc(uint64_t msgId, PipelineFunc f) {
  FuncTable& t = FuncMap();
  std::lock_guard lock(t.mu);
  return t.funcs.emplace(msgId, std::make_shared<const PipelineFunc>(std::move(f))).second;
}

void PipelineHandler(Controller* c, const Packet& p, Message& m) {
  if (FromOwnSuperNode(m)) return;
  const uint64_t msgId = m.Body ? m.Body->MessageId : 0;
  auto f = Lookup(msgId);
  if (!f) {
    Log().Error("msgid not register, err: {}", msgId);
    return;
  }
  (*f)(c, p, m);
}

void SingleNodeHandler(Controller* /*c*/, const Packet& /*p*/, Message& m) {
  if (!m.Body) return;
  go_protos::CommonData data;
  if (auto st = data.Unmarshal(m.Body->GetContent()); !st) {
    auto area = imconfig::GetArea();
    if (!area) return;
    if (auto sent = area->Messaging().SendP2pReplyMsg(m, MSGID_GlobalBusiness_recv, st.error().message()); !sent) {
      Log().Error("SingleNodeHandler reply err: {}", sent.error().message());
    }
    return;
  }
  const int64_t vid = clustermgr::GetVirtualClusterIdByAddr(data.GetAddr());
  auto manager = clustermgr::GetClusterManager();
  if (!manager || clustermgr::GetMasterNodeByVid(vid).empty()) return;
  manager->HandToMaster(vid, MSGID_imnew_set_common_data, m.Body->GetContent());
}

}  // namespace zelbim::chat::common
