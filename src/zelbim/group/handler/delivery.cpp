#include "zelbim/group/handler/delivery.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "zelbim/bean/machine.h"
#include "zelbim/bean/tables.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/push_notice.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_push.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/rec_stat_store.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::group::handler {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;

constexpr int32_t kStateRead = 2;

// Asks for the device's next messages; a device without a push record gets
// one starting at startAt() first.
template <typename StartAt>
utils::Result<std::vector<imdb::GroupNewUserMessage>> NeedPush(const std::string& groupText, const std::string& addr,
                                                               const std::string& machineId, bool sys,
                                                               StartAt startAt) {
  auto data = imdb::GetNeedPushData(groupText, addr, machineId, sys);
  if (!data && data.error() == imdb::Err_PUSH_DATA_MSG_PUSH_REC_EMPTY) {
    (void)imdb::SetGroupPushDataMinValue(groupText, addr, machineId, startAt(), sys, true);
    data = imdb::GetNeedPushData(groupText, addr, machineId, sys);
  }
  return data;
}

}  // namespace

void DeliverOnline(GroupRegistry& reg, GroupMsgManager& m, const GroupMsgMemberMachineProxy& device) {
  const std::string& groupText = m.groupText;
  const std::string& addr = device.MachineProxy.Addr;
  const std::string& machineId = device.MachineProxy.MachineId;

  auto sys = NeedPush(groupText, addr, machineId, true, [&] {
    const int64_t min = imdb::NewGroupMsgModel(groupText)->GetMinIndexKey(groupText, addr, true).value_or(0);
    if (min > 0) return min;
    // No member minimum is written on this node: without one the device
    // would never get a message, so it starts 40 behind the latest.
    const int64_t back = static_cast<int64_t>(m.LatestMsg().sysSeq) - imdb::GROUP_MSG_MAX_SIGLE_PUSH_CNT;
    return back <= 0 ? int64_t{1} : back;
  });
  if (!sys) return;
  if (!sys->empty()) {
    // Normal messages follow in a later pass.
    BuildSendMsg2(reg, groupText, addr, machineId, *sys, {}, true);
    return;
  }

  auto normal = NeedPush(groupText, addr, machineId, false, [&] {
    const int64_t min = static_cast<int64_t>(m.LatestMsg().seq) - imdb::GROUP_MSG_MAX_SIGLE_PUSH_CNT;
    return min <= 0 ? int64_t{1} : min;
  });
  if (!normal) {
    log::Log().Error("GetNeedPushData err: {}", normal.error().message());
    return;
  }

  std::vector<go_protos::GroupMsgState> states;
  for (const bool flag : {true, false}) {
    const std::string conv = fmt::format("{}-{}", groupText, flag ? "true" : "false");
    auto rec = imdb::GetChatRecStat(addr, conv, machineId);
    if (!rec || !*rec) continue;
    for (const imdb::RecStat& r : (*rec)->ReadRecs) {
      go_protos::GroupMsgState s;
      s.UserId = addr;
      s.MachineId = machineId;
      s.GroupId = groupText;
      s.Min = r.Min;
      s.Max = r.Max;
      s.State = kStateRead;
      s.Time = r.Time;
      s.IsSys = flag;
      states.push_back(std::move(s));
    }
  }
  if (!normal->empty() || !states.empty()) BuildSendMsg2(reg, groupText, addr, machineId, *normal, states, false);
}

void RecordDelivered(const std::string& addr, const std::string& machineId, const msgpool::Bundle& b) {
  const std::string member = rive2duraz::nodestore::address::B58String(addr);
  for (const bool sys : {true, false}) {
    std::map<std::string, std::vector<int64_t>> byGroup;
    for (const auto& t : sys ? b.sysMessages : b.groupMessages) byGroup[t.group].push_back(t.version);
    for (auto& [group, seqs] : byGroup) {
      if (auto st = imdb::MarkGroupPushDelivered(group, member, machineId, sys, std::move(seqs)); !st) {
        log::Log().Error("MarkGroupPushDelivered group: {}, addr: {}, err: {}", group, member, st.error().message());
      }
    }
  }
}

void BuildSendMsg2(GroupRegistry& reg, const std::string& groupId, const std::string& addr,
                   const std::string& machineId, const std::vector<imdb::GroupNewUserMessage>& sortSendMsg,
                   const std::vector<go_protos::GroupMsgState>& readMsg, bool isSys) {
  const AddressNet rawGroup = AddressFromB58String(groupId);
  auto found = reg.GetGroupMsgManager(rawGroup);
  if (!found || !*found) {
    log::Log().Error("GetGroupMsgManager 获取群为空 groupAddr:{}", groupId);
    return;
  }
  GroupMsgManager& m = **found;
  const AddressNet rawAddr = AddressFromB58String(addr);
  go_protos::GroupMemDevRec versions;
  if (auto rec = imdb::GetGroupMemRec(m.dbConn, rawGroup, rawAddr, machineId)) versions = *rec;

  go_protos::GroupEntity entity;
  go_protos::GroupInfo info = m.GroupInfo();
  const int64_t profileVersion = info.GetVersion();
  info.GroupId = groupId;
  const auto view = m.Members();
  const auto member = view->map.find(addr);
  if (member != view->map.end() && static_cast<int32_t>(member->second.GetMemberStatus()) > 1) {
    info.TalkConfigMember.clear();
    info.TalkBannedMember.clear();
  }
  bool included = false;
  bool withInfo = false;
  if (info.GetStatus() == "3" && MemberText(info.GetOwner()) == addr) {
    entity.ActionType = 1;
    info.InGroup = false;
    included = true;
  }
  if (versions.GetGroupVer() < profileVersion) withInfo = included = true;
  if (view->hasList && versions.GetGroupMemVer() < view->list.GetVersion()) {
    withInfo = included = true;
    auto list = imdb::GetGroupMember(groupId, true, addr);
    if (list) {
      list->Version = view->list.GetVersion();
      entity.GroupMemberList = std::move(*list);
    } else {
      log::Log().Error("imdb.GetGroupMember groupId: {}, err: {}", groupId, list.error().message());
    }
  }

  go_protos::MessageData data;
  bool joinPending = false;
  for (const auto& msg : sortSendMsg) {
    if (!msg.UserMessage) continue;
    data.GroupMessageList.push_back(bean::ParseGoUserMessage(*msg.UserMessage));
    const std::string& cmd = msg.UserMessage->Cmd;
    if (cmd == "GroupCmdApplyJoin" || cmd == "GroupCmdMemberJoinAdd") joinPending = true;
  }
  if (joinPending) {
    go_protos::ApplyJoinGroupList join;
    join.GroupId = groupId;
    const std::string key = std::string(imconfig::DBKEY_GroupApplyJoin) + rawGroup;
    if (auto members = m.dbConn->SMembers(key)) {
      for (const std::string& raw : *members) {
        go_protos::GroupMember gm;
        if (auto st = gm.Unmarshal(raw); !st) {
          log::Log().Error("BuildSendMsg2 join member err: {}", st.error().message());
          continue;
        }
        join.JoinGroupList.push_back(std::move(gm));
      }
    }
    entity.JoinGroupList = std::move(join);
    withInfo = included = true;
  }
  if (included) {
    if (withInfo) {
      info.InGroup = view->map.contains(addr);
      entity.GroupInfo = std::move(info);
    } else {
      // The pool files entities under their profile's group id and drops
      // one without: the dissolution notice carries the id and status only.
      go_protos::GroupInfo id;
      id.GroupId = groupId;
      id.Status = info.GetStatus();
      entity.GroupInfo = std::move(id);
    }
    data.GroupEntity.push_back(std::move(entity));
  }
  data.GroupMsgStateList = readMsg;
  if (auto st = reg.Pool().PushMsgData(rawAddr, machineId, groupId, &data, isSys); !st) {
    log::Log().Error("msgpool.PushMsgData err:{}", st.error().message());
  }
}

void GroupMsgMemberMachineProxy::pushNotice(GroupRegistry& reg, uint32_t nowHash, int64_t sendTime) const {
  const std::string& addr = MachineProxy.Addr;
  const std::string& machineId = MachineProxy.MachineId;
  const std::string key = fmt::format("{}-{}-{}", GroupId, addr, machineId);
  utils::ExpireCache& sent = reg.NoticeCache();
  if (sent.Get(key)) return;
  if (imdb::NewGroupMsgModel(GroupId)->IsMemberDisturb(GroupId, addr)) return;
  bean::PushMsg notice;
  notice.Count = 1;
  notice.MsgType = 1;
  notice.Addr = addr;
  notice.Hash = nowHash;
  notice.MachineId = machineId;
  notice.SendTime = sendTime;
  notice.Caller = GroupId;
  tools::Info("移动-推送 {}-{} 发送群消息", addr, machineId);
  // Marked before the post, so a notice racing this one is not sent twice.
  sent.Add(key, true);
  imdb::db::PushMsg(notice);
}

int GroupMsgMemberMachineProxy::SendMsg(GroupRegistry& reg, bool /*dbFind*/) const {
  if (!reg.IsPusher(AddressFromB58String(GroupId))) return 0;
  const std::string& addr = MachineProxy.Addr;
  const std::string& machineId = MachineProxy.MachineId;
  auto model = imdb::NewGroupMsgModel(GroupId);
  auto scores = model->MachineGetScoreDesc(GroupId, addr, machineId, maxPushMsgSize);
  if (!scores) {
    // Not "nothing stored": the caller would forget the range.
    log::Log().Error("设备群消息查询错误err:{}", scores.error().message());
    return 0;
  }
  if (scores->empty()) return -1;
  auto msgs = model->MachineGetMsg(GroupId, *scores);
  if (msgs.size() != scores->size()) {
    log::Log().Error("设备群消息查询数量不一致 gId: {}, addr: {}, score: {}, msg: {}", GroupId, addr, scores->size(),
                     msgs.size());
  }
  tools::Info("SendMsg group: {}, addr: {}, machine: {}, count: {}", GroupId, addr, machineId, msgs.size());
  BuildSendMsg2(reg, GroupId, addr, machineId, msgs, {}, false);
  return 0;
}

namespace {
struct RemoveMembers {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<GroupRemoveMember>> map;  // guarded by mu
};
RemoveMembers& GroupRemoveMemberMap() {
  static auto* m = new RemoveMembers();
  return *m;
}
}  // namespace

std::shared_ptr<GroupRemoveMember> NewGroupRemoveMember(const go_protos::DeviceProxy& msg) {
  const std::string key = msg.Addr + msg.MachineId + "GroupRemoveMemberMap";
  auto& all = GroupRemoveMemberMap();
  std::lock_guard lock(all.mu);
  auto& slot = all.map[key];
  if (!slot) slot = std::make_shared<GroupRemoveMember>(msg);
  return slot;
}

void GroupRemoveMember::Run(GroupRegistry& reg) {
  const std::string& addr = proxyMsg.Addr;
  const std::string& machineId = proxyMsg.MachineId;
  if (!bean::IsOnline(bean::DeviceIsOnline(addr, machineId))) return;
  auto model = imdb::NewGroupMsgModel("localNode__");
  auto recs = model->LoadAllGroupRemoveMemberMachine(addr, machineId);
  if (!recs) return;
  for (const imdb::OfflineMemberMessage& rec : *recs) {
    GroupMsgMemberMachineProxy device;
    device.ReadMsgSeq = rec.StartSeq;
    device.EndMsgSeq = rec.EndSeq;
    device.GroupId = rec.GroupId;
    device.MachineProxy.Addr = rec.MemberId;
    device.MachineProxy.MachineId = rec.MachineId;
    if (device.SendMsg(reg, true) == -1) {
      (void)model->RemoveGroupRemoveMemberMachine(rec.MemberId, rec.MachineId, rec.GroupId);
    }
  }
}

}  // namespace zelbim::group::handler
