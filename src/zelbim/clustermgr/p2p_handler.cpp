#include "zelbim/clustermgr/p2p_handler.h"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/constants.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/raft_cluster_manager.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/tools/debug_log.h"

#include "utils/thread_annotations.h"

namespace zelbim::clustermgr {

namespace {
// A JSON integer of at most 18 digits, no leading zero, no "-0", as the
// whole of text; none otherwise.
std::optional<int64_t> ParseWrittenInt(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1) || (negative && text[0] == '0')) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The forms DeleteSendTaskMsgJson writes, read without building a document:
// {"TaskHash":"<printable ASCII, no quote or backslash>","ClusterId":<int>}
// with ,"CreateTime":<int> before the brace or not, each <int> as
// ParseWrittenInt reads it. Anything else goes to the full parse, so both
// read every input alike.
std::optional<DeleteSendTaskMsg> ParseWrittenForm(std::string_view json) {
  constexpr std::string_view kHead = R"({"TaskHash":")", kMid = R"(","ClusterId":)", kTime = R"(,"CreateTime":)";
  if (!json.starts_with(kHead) || !json.ends_with('}')) return std::nullopt;
  json.remove_prefix(kHead.size());
  json.remove_suffix(1);
  const std::size_t quote = json.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view hash = json.substr(0, quote);
  for (const char c : hash) {
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
  }
  std::string_view id = json.substr(quote);
  if (!id.starts_with(kMid)) return std::nullopt;
  id.remove_prefix(kMid.size());
  int64_t createTime = 0;
  if (const std::size_t comma = id.find(','); comma != std::string_view::npos) {
    std::string_view time = id.substr(comma);
    if (!time.starts_with(kTime)) return std::nullopt;
    time.remove_prefix(kTime.size());
    const auto t = ParseWrittenInt(time);
    if (!t) return std::nullopt;
    createTime = *t;
    id = id.substr(0, comma);
  }
  const auto cluster = ParseWrittenInt(id);
  if (!cluster) return std::nullopt;
  return DeleteSendTaskMsg{std::string(hash), *cluster, createTime};
}

// An optional integer member of a 24023 body: absent or null reads as 0;
// false when present as anything but an integer.
bool ReadIntMember(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
}  // namespace

std::optional<DeleteSendTaskMsg> ParseDeleteSendTaskMsg(std::string_view json) {
  // One per confirmed entry on a master: the written form skips the document.
  if (auto d = ParseWrittenForm(json)) return d;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DeleteSendTaskMsg d;
  auto hash = j.find("TaskHash");
  if (hash == j.end() || !hash->is_string()) return std::nullopt;
  d.TaskHash = hash->get<std::string>();
  if (!ReadIntMember(j, "ClusterId", d.ClusterId) || !ReadIntMember(j, "CreateTime", d.CreateTime)) {
    return std::nullopt;
  }
  return d;
}

void deleteP2pSendTaskHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                              rive2duraz::message_center::Message& m) {
  auto& log = rive2duraz::engine::Log();
  const std::string& sender = m.Head.GetSender();
  const std::string senderText = sender.empty() ? std::string() : rive2duraz::nodestore::address::B58String(sender);
  // The head's sender names whose tasks go: only a proven, known cluster node.
  if (!rive2duraz::message_center::SenderProven(p, m) || !IsKnownClusterNodeText(senderText)) {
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
    t.CreateTime = d->CreateTime;
    if (auto st = mgr->DelTaskDataForDbV2(t, senderText); !st) {
      log.Error("deleteP2pSendTaskHandler: DelTaskDataForDb err: {}", st.error().message());
    }
  }
}

namespace {
struct ApplyHolder {
  utils::Mutex mu;
  std::shared_ptr<const std::function<void(const go_protos::Log&)>> apply GUARDED_BY(mu);
};
ApplyHolder& Apply() {
  static auto* h = new ApplyHolder;
  return *h;
}

// One entry of a cluster at a time from store to applied: handlers run side
// by side, so without it a resent copy of an entry still being applied would
// be confirmed as held, the master would send the next entry, and that one
// could be applied first (a group's text before the group exists).
std::mutex& MemberLane(int64_t vid) {
  static auto* lanes = new std::array<std::mutex, CLUSTER_CNT + 1>;  // lives for the process
  return (*lanes)[vid >= 1 && vid <= CLUSTER_CNT ? vid : 0];
}
void FollowRoundMaster(const RaftClusterManager& m, int64_t vid, int64_t round, const std::string& master) {
  if (GetClusterRoundMasterWithFileStore(vid, round) != m.SelfId()) return;
  auto& log = rive2duraz::engine::Log();
  log.Error("transferLogHandler: round {} of {} was this node's, its entries now come from {}: recorded as its",
            round, vid, master);
  if (auto st = SaveClusterRoundMasterWithFileStore(vid, round, master); !st) {
    log.Error("transferLogHandler: record of round {} of {} failed: {}", round, vid, st.error().message());
  }
}
}  // namespace

void SetMemberApply(std::function<void(const go_protos::Log& entry)> apply) {
  auto made = apply ? std::make_shared<const std::function<void(const go_protos::Log&)>>(std::move(apply)) : nullptr;
  utils::MutexLock l(Apply().mu);
  Apply().apply = std::move(made);
}

std::optional<TransferLogResult> HandleTransferLog(const rive2duraz::engine::Packet& p,
                                                   const rive2duraz::message_center::Message& m) {
  auto& log = rive2duraz::engine::Log();
  const std::string& sender = m.Head.GetSender();
  const std::string senderText = sender.empty() ? std::string() : rive2duraz::nodestore::address::B58String(sender);
  if (!rive2duraz::message_center::SenderProven(p, m) || !IsKnownClusterNodeText(senderText)) {
    log.Error("transferLogHandler: sender {} is not a known cluster node", senderText);
    return std::nullopt;
  }
  if (!m.Body || !m.Body->Content || m.Body->Content->empty()) {
    log.Error("transferLogHandler: empty content from {}", senderText);
    return std::nullopt;
  }
  go_protos::TransferLogMsg t;
  if (auto st = t.Unmarshal(*m.Body->Content); !st || !t.Log) {
    log.Error("transferLogHandler: proto.Unmarshal TransferLogMsg failed from {}", senderText);
    return std::nullopt;
  }
  const go_protos::Log& entry = *t.Log;
  const int64_t vid = entry.VirtualNode;
  auto manager = std::dynamic_pointer_cast<RaftClusterManager>(GetClusterManager());
  DbClusterRecord* c = manager ? manager->Record(vid) : nullptr;
  if (!c) {
    log.Error("transferLogHandler: no cluster {} from {}", vid, senderText);
    return std::nullopt;
  }
  // Only the master this node knows appends to its log; an entry that
  // comes before its master's announcement is sent again later.
  if (!c->isMaster(senderText)) {
    log.Error("transferLogHandler: {} is not the master of {} (master {}), entry {} not taken", senderText, vid,
              c->MasterNodeId(), entry.Index);
    return std::nullopt;
  }
  std::lock_guard lane(MemberLane(vid));
  const std::string encoded = entry.Marshal();
  auto added = MemberAddLog(entry, encoded);
  if (added && added->what == MemberAppend::kDiverged) {
    // This node's tail from here is another history (a master that died
    // before replicating, the other side of a split): it goes, the requests
    // this node took as master re-forwarded, and the master's entry takes
    // its place.
    log.Error("transferLogHandler: entry {} of {} held with round {}, master {} sends round {}: diverged", entry.Index,
              vid, added->heldRound, senderText, entry.Round);
    if (auto st = manager->RepairLogAfter(vid, senderText, entry.Index - 1); !st) {
      // Unconfirmed: the master sends it again.
      log.Error("transferLogHandler: repair of {} after {} failed: {}", vid, entry.Index - 1, st.error().message());
      return std::nullopt;
    }
    added = MemberAddLog(entry, encoded);
  }
  if (!added) {
    // Unconfirmed: the master sends it again.
    log.Error("transferLogHandler: store of {} - {} failed: {}", vid, entry.Index, added.error().message());
    return std::nullopt;
  }
  TransferLogResult r{t.Hash, vid, t.CreateTime, false, false};
  switch (added->what) {
    case MemberAppend::kStored: {
      r.stored = true;
      // The first entry of a round: if this node recorded that round as its
      // own, the master's history of the round number replaced this node's
      // (both sides of a split took it), and the record must follow, or a
      // later master change would re-forward these entries as this node's
      // requests and ask about the round as its master.
      if (entry.Round != c->logRound.load()) FollowRoundMaster(*manager, vid, entry.Round, senderText);
      c->SetLogProgress(entry.Index, entry.Round);
      std::shared_ptr<const std::function<void(const go_protos::Log&)>> apply;
      {
        utils::MutexLock l(Apply().mu);
        apply = Apply().apply;
      }
      if (apply) (*apply)(entry);
      break;
    }
    case MemberAppend::kHad:
      break;
    case MemberAppend::kDiverged:
      // Still another entry there after the repair: sent again later.
      log.Error("transferLogHandler: entry {} of {} still diverges after the repair", entry.Index, vid);
      return std::nullopt;
    case MemberAppend::kGap:
      r.gap = true;
      log.Error("transferLogHandler: gap in {}: entry {} after last {}, left to the catch-up", vid, entry.Index,
                added->last);
      break;
  }
  tools::Info("transferLogHandler vid: {}, index: {}, round: {}, stored: {}, from: {}", vid, entry.Index, entry.Round,
              r.stored, senderText);
  return r;
}

void transferLogHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                        rive2duraz::message_center::Message& m) {
  auto r = HandleTransferLog(p, m);
  if (!r) return;
  (void)ConfirmForwardedTask(imconfig::GetArea(), m.Head.GetSender(), r->hash, r->clusterId, r->createTime);
}

}  // namespace zelbim::clustermgr
