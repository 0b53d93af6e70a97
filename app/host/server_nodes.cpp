#include "host/server_nodes.h"

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/server_node.h"

namespace overlay_host {

std::string ServerNodesAnswer(std::string_view content) {
  if (content.size() != rive2duraz::nodestore::address::kAddressSize) return {};
  const int64_t vid = zelbim::bean::GetVirtualClusterIdByAddr(
      rive2duraz::nodestore::address::B58String(std::string(content)));
  const auto ids = zelbim::clustermgr::GetServerNodesByVid(vid);
  if (ids.empty()) return {};
  go_protos::NodeAddrRepeated list;
  for (const auto& id : ids) list.Nodes.emplace_back().Nid = keystore::adapter::base58::Decode(id);
  return list.Marshal();
}

void RegisterServerNodesHandler(const std::shared_ptr<rive2duraz::Area>& area) {
  area->Messaging().Register_p2p(
      zelbim::clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR,
      [weak = std::weak_ptr<rive2duraz::Area>(area)](rive2duraz::engine::Controller*,
                                                     const rive2duraz::engine::Packet&,
                                                     rive2duraz::message_center::Message& m) {
        auto a = weak.lock();
        if (!a || a->Destroyed()) return;
        const std::string answer = ServerNodesAnswer(m.Body ? m.Body->GetContent() : std::string_view());
        if (auto st = a->Messaging().SendP2pReplyMsg(m, kServerNodesReplyId, answer); !st) {
          rive2duraz::engine::Log().Error("server nodes reply failed: {}", st.error().message());
        }
      });
}

}  // namespace overlay_host
