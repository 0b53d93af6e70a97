#include "zelbim/clustermgr/server_node.h"

#include <atomic>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::clustermgr {
namespace {

std::atomic<int64_t>& WaitNs() {
  static std::atomic<int64_t> ns{std::chrono::nanoseconds(kGodNodeWait).count()};
  return ns;
}

}  // namespace

void SetGodNodeWait(std::chrono::nanoseconds wait) { WaitNs().store(wait.count()); }
std::chrono::nanoseconds GodNodeWait() { return std::chrono::nanoseconds(WaitNs().load()); }

std::string BytesValueText(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

utils::Result<std::vector<std::string>> GetServerNodesForAddrByGodNode(std::optional<std::string_view> addr) {
  if (!addr || addr->empty()) {
    return utils::Fail(fmt::format("GetServerNodesForAddrByGodNode addr is nil, id: {}",
                                   BytesValueText(addr.value_or(""))));
  }
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(kErrGodNodeAreaNil);
  const std::string god = area->GodID();
  auto r = area->Messaging().SendP2pMsgProxyWaitRequest(MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, god, "", god, *addr,
                                                        GodNodeWait());
  if (!r.err) return utils::Fail(r.err.error());
  std::vector<std::string> out;
  if (!r.reply || r.reply->empty()) return out;
  go_protos::NodeAddrRepeated list;
  if (auto st = list.Unmarshal(*r.reply); !st) return utils::Fail(st.error());
  for (const auto& a : list.Nodes) out.push_back(a.GetNid());
  return out;
}

std::optional<std::string> GetOneServerNodeAddressNet(std::optional<std::string_view> addr, std::string_view token) {
  if (!imconfig::GetArea() || !addr || addr->empty()) return std::nullopt;
  if (!imconfig::ProxyId().empty()) {
    auto nodes = GetServerNodesForAddrByGodNode(addr);
    if (!nodes) {
      rive2duraz::engine::Log().Error("GetOneServerNodeAddressNet err: {}", nodes.error().message());
      return std::nullopt;
    }
    if (nodes->empty()) return std::nullopt;
    return nodes->front();
  }
  const std::string master = GetMasterNodeIdByAddrAndToken(addr, token);
  if (master.empty()) return std::nullopt;
  return keystore::adapter::base58::Decode(master);
}

utils::Status SendSeverP2pMsg(const std::shared_ptr<rive2duraz::Area>& area, uint64_t msgId, const std::string& recv,
                              std::string_view content) {
  if (!area) return utils::Fail(kErrAreaIsNil);
  auto r = area->Messaging().SendP2pMsg(msgId, recv, content);
  if (!r.err) rive2duraz::engine::Log().Error(" SendSeverP2pMsg error: {}", r.err.error().message());
  return r.err;
}

utils::Status PostSeverP2pMsg(const std::shared_ptr<rive2duraz::Area>& area, uint64_t msgId, const std::string& recv,
                              std::string_view content) {
  if (!area) return utils::Fail(kErrAreaIsNil);
  auto r = area->Messaging().PostP2pMsg(msgId, recv, content);
  if (!r.err) rive2duraz::engine::Log().Error(" PostSeverP2pMsg error: {}", r.err.error().message());
  return r.err;
}

utils::Status ConfirmForwardedTask(const std::shared_ptr<rive2duraz::Area>& area, const std::string& sender,
                                   std::string_view taskHash, int64_t clusterId, int64_t createTime) {
  auto st = PostSeverP2pMsg(area, MSGID_CLUSTERLOG_DELETE_COMMON_TASK, sender,
                            DeleteSendTaskMsgJson(taskHash, clusterId, createTime));
  if (!st) rive2duraz::engine::Log().Error(" send p2p 主节点 is error {}", st.error().message());
  return st;
}

}  // namespace zelbim::clustermgr
