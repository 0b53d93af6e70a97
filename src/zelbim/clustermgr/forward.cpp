/*
 * Builds the envelope of a forwarded request and the JSON confirming a task, and tests senders
 * against the cluster manager's raft nodes, which are looked up by Base58 text, so raw address
 * bytes are encoded first.
 */
#include "zelbim/clustermgr/forward.h"

#include "keystore/adapter/base58/base58.h"
#include "utils/json_writer.h"
#include "zelbim/clustermgr/cluster_manager.h"

namespace zelbim::clustermgr {

go_protos::ForwardMsg NewForwardMsg(int64_t vid, std::string message, std::string taskHash) {
  go_protos::ForwardMsg f;
  f.Vid = vid;
  f.Message = std::move(message);
  f.TaskHash = std::move(taskHash);
  return f;
}

std::string DeleteSendTaskMsgJson(std::string_view taskHash, int64_t clusterId, int64_t createTime) {
  utils::JsonWriter w;
  w.BeginObject().Key("TaskHash").String(taskHash).Key("ClusterId").Int(clusterId);
  // Only 0 drops the field: a negative time such as -1 is still written.
  if (createTime != 0) w.Key("CreateTime").Int(createTime);
  w.EndObject();
  return w.Take();
}

bool IsKnownClusterNode(std::string_view sender) {
  if (sender.empty()) return false;
  return IsKnownClusterNodeText(keystore::adapter::base58::Encode(sender));
}

bool IsKnownClusterNodeText(std::string_view senderText) {
  if (senderText.empty()) return false;
  const auto m = GetClusterManager();
  return m && m->IsRaftNode(senderText);
}

}  // namespace zelbim::clustermgr
