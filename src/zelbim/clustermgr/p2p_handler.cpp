#include "zelbim/clustermgr/p2p_handler.h"

#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::clustermgr {

std::optional<DeleteSendTaskMsg> ParseDeleteSendTaskMsg(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DeleteSendTaskMsg d;
  auto hash = j.find("TaskHash");
  if (hash == j.end() || !hash->is_string()) return std::nullopt;
  d.TaskHash = hash->get<std::string>();
  if (auto c = j.find("ClusterId"); c != j.end() && !c->is_null()) {
    if (!c->is_number_integer()) return std::nullopt;
    d.ClusterId = c->get<int64_t>();
  }
  return d;
}

void deleteP2pSendTaskHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                              rive2duraz::message_center::Message& m) {
  auto& log = rive2duraz::engine::Log();
  const std::string& sender = m.Head.GetSender();
  const std::string senderText = sender.empty() ? std::string() : keystore::adapter::base58::Encode(sender);
  // The head's sender names whose tasks go: only a proven, known cluster node.
  if (!rive2duraz::message_center::SenderProven(p, m) || !IsKnownClusterNode(sender)) {
    log.Error("deleteP2pSendTaskHandler: sender {} is not a known cluster node", senderText);
    return;
  }
  if (!m.Body || !m.Body->Content || m.Body->Content->empty()) {
    log.Error("deleteP2pSendTaskHandler: empty content from {}", senderText);
    return;
  }
  auto d = ParseDeleteSendTaskMsg(*m.Body->Content);
  if (!d) {
    log.Error("deleteP2pSendTaskHandler: json.Unmarshal DeleteSendTaskMsg failed from {}", senderText);
    return;
  }
  tools::Info("deleteP2pSendTaskHandler hash: {}, clusterId: {}, from: {}", d->TaskHash, d->ClusterId, senderText);
  const auto managers = GetTaskManagers();
  for (const auto& mgr : {managers.Forward, managers.AddLog, managers.Common}) {
    if (!mgr || !mgr->IsSent(senderText, d->TaskHash)) continue;
    Task t;
    t.To = sender;
    t.Hash = d->TaskHash;
    t.ClusterId = static_cast<int>(d->ClusterId);
    if (auto st = mgr->DelTaskDataForDbV2(t); !st) {
      log.Error("deleteP2pSendTaskHandler: DelTaskDataForDb err: {}", st.error().message());
    }
  }
}

}  // namespace zelbim::clustermgr
