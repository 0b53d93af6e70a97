/*
 * Runs the group operations a client starts: creation, profile update, member change, join
 * application and dissolution. The envelope is decoded and checked on the calling thread, where a
 * refusal returns false or no value; the rest runs in a pool task. That task builds the signed
 * group message, places it in the request's RawContent, calls the service and queues a record
 * whose Reach tells the outcome. One form signs with a node identity, the other with caller-given
 * keys. GroupSecrets is held by reference and must outlive the tasks.
 */
#include "zelbsdk/module/im/group_ops.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <source_location>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelbim/bean/group.h"
#include "zelbim/group/api/api.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/group_send.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/utils/utils.h"
#include "zelbsdk/module/im/internal/fields.h"

namespace zelbsdk::module::im {

namespace {

using rive2duraz::engine::Log;
namespace b58 = ::keystore::adapter::base58;
namespace gapi = ::zelbim::group::api;


// Operation codes of the member change.
enum : int32_t {
  // These numbers arrive in the client's GroupOperationTypes, so the gaps belong to the wire form
  // and no value may be renumbered.
  kAdd = 0,
  kRemove = 1,
  kSettingAdmin = 2,
  kRemoveAdmin = 3,
  kSettingOwner = 4,
  kUpdateMemberName = 7,
  kUpdateQuite = 8,
  kJoinGroup = 16,
  kAgreeApplied = 19,
  kIgnoreApplied = 20,
  kNotDisturb = 28,
  kTopping = 29,
};

std::mutex machineMu;
std::string machineId;  // guarded by machineMu
// Atomic because pool threads lower it while other threads read it.
std::atomic<int64_t> tasksRunning{0};

// Runs a group task on the pool; its end is counted however it ends.
void StartTask(std::function<void()> f) {
  // Counted before the pool gets the task, so that a waiter looking right after the start cannot
  // see zero while work is still pending.
  tasksRunning.fetch_add(1);
  ::utils::RunGuarded([f = std::move(f)] {
    // The destructor lowers the count after f has returned or thrown, so anything f queues is on
    // the queue before the count falls.
    struct Count {
      ~Count() { tasksRunning.fetch_sub(1); }
    } count;
    f();
  });
}

// Only a successful member change passes a message type; the other results go out with 0.
void Queue(const utils::P2PMessage& rec, int64_t msgType = 0) {
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, utils::ToByte(rec), msgType));
}

// Wall-clock milliseconds for the Timestamp text of finished creations and dissolutions;
// CreateTime is in seconds.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(::utils::RealClock().Now().time_since_epoch()).count();
}

using internal::B58;

// The caller's keys decoded, each failure logged with its own text.
struct Keys {
  std::string addr, pub, cur, pri;
};
::utils::Result<Keys> DecodeKeys(std::string_view nodeId, std::string_view pubKey, std::string_view curPubKey,
                                 std::string_view priKey) {
  auto d = internal::DecodeCallerKeys(pubKey, curPubKey, priKey, false, {.cur = "decode curPub: "});
  if (!d) return ::utils::Fail(d.error());
  // nodeId is Base58 text and is decoded here, while the three keys come decoded from the helper.
  // A failure there yields no keys at all.
  return Keys{b58::Decode(nodeId), std::move(d->pub), std::move(d->cur), std::move(d->pri)};
}

// The wire form of a data-model group record.
go_protos::GroupInfo WireInfo(const ::zelbim::bean::GroupInfo& info) {
  // Both records share one encoding, so the conversion is an encode followed by a decode. If the
  // encode fails an empty record comes back, which veriftyGroupInfoSign refuses because it holds
  // no key.
  go_protos::GroupInfo w;
  if (auto bytes = info.Proto(); bytes) (void)w.Unmarshal(*bytes);
  return w;
}

// The ids a and b give "a,b"; an empty list gives an empty text, with no stray comma.
std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += ids[i];
  }
  return out;
}

::utils::Result<go_protos::GroupMemberChange> ParseChange(std::string_view content, go_protos::GroupBufMsg& env) {
  auto e = utils::ParseContentProto(content);
  if (!e) {
    Log().Error("GroupMemberChange update group parse content failed:{}", e.error().message());
    return ::utils::Fail(e.error());
  }
  // env is an output and is filled before the body is decoded, so after a body error it holds the
  // envelope although no change is returned.
  env = std::move(*e);
  go_protos::GroupMemberChange change;
  // An empty body decodes to an empty change without an error; the group id checks in the callers
  // are what refuse it.
  if (auto st = change.Unmarshal(env.GetBody()); !st) {
    Log().Error("GroupMemberChange update group parse body failed:{}", st.error().message());
    return ::utils::Fail(st.error());
  }
  return change;
}

// The creation request as the client sent it, the transaction's two parts
// required.
::utils::Result<::zelbim::bean::GroupTransactions> ParseCreation(std::string_view content, go_protos::GroupBufMsg& env) {
  auto e = utils::ParseContentProto(content);
  if (!e) {
    Log().Error("create group parse content: {}", e.error().message());
    return ::utils::Fail(e.error());
  }
  env = std::move(*e);
  // The body is decoded twice: the wire record shows whether both parts are present, and the
  // data-model record is what the creation goes on with.
  go_protos::GroupTransactions wire;
  ::utils::Status st = wire.Unmarshal(env.GetBody());
  // CompleteCreation dereferences both parts without a test, so a request that lacks one has to
  // end here.
  if (st && (!wire.GroupInfo || !wire.GroupMemberList)) st = ::utils::Fail(kErrNoGroupPart);
  auto tx = st ? ::zelbim::bean::ParseGroupTransactions(env.GetBody())
               : ::utils::Result<::zelbim::bean::GroupTransactions>(::utils::Fail(st.error()));
  if (!tx) {
    Log().Error("ParseGroupInfo: {}", tx.error().message());
    return tx;
  }
  return tx;
}

// Fills the group record and member list for the creator and moves the
// group id and member ids from Base58 text to bytes; the member ids as
// Base58 text in list order.
std::vector<std::string> CompleteCreation(::zelbim::bean::GroupTransactions& tx, std::string_view addr,
                                          std::string_view edpuk, std::string_view curpuk) {
  auto& info = *tx.GroupInfo;
  auto& list = *tx.GroupMemberList;
  // The creator becomes both owner and sender, which is what later lets veriftyGroupInfoSign
  // accept a profile signed with the creator's key.
  info.Owner = info.Sender = std::string(addr);
  info.Edpuk = std::string(edpuk);
  info.CurPuk = std::string(curpuk);
  // A new group starts at version 1, in the profile and in the member list, whatever the client
  // sent.
  info.Version = 1;
  info.CreateTime = ::utils::UnixSeconds(::utils::RealClock());
  list.Sender = std::string(addr);
  list.Edpuk = std::string(edpuk);
  list.CurPuk = std::string(curpuk);
  list.Version = 1;
  // From here on the records hold the raw group id, and the callers encode it again for text. The
  // ids are decoded in place, so this function must run only once per request.
  tx.GroupId = b58::Decode(tx.GroupId);
  list.GroupId = info.GroupId = tx.GroupId;
  std::vector<std::string> ids;
  for (auto& m : list.List) {
    // Empty entries stay in the list but give no id; BuildMembers skips them in the same way.
    if (!m) continue;
    m->MemberId = b58::Decode(m->MemberId);
    m->GroupId = tx.GroupId;
    ids.push_back(B58(m->MemberId));
  }
  return ids;
}

std::vector<GroupMember> BuildMembers(const ::zelbim::bean::GroupMemberList& list) {
  std::vector<GroupMember> out;
  for (const auto& m : list.List) {
    if (!m) continue;
    GroupMember g;
    g.MemberId = m->MemberId;
    g.CurPuk = m->CurPuk;
    out.push_back(std::move(g));
  }
  return out;
}

// The creation task, shared by both identities: build, send, check, queue.
void RunCreation(std::function<GroupBuild(std::string_view envelopeText)> build, go_protos::GroupBufMsg env,
                 ::zelbim::bean::GroupTransactions tx, const std::vector<std::string>& ids) {
  // Operation and member list have to be in the envelope before its text is made, because the
  // build works from that text.
  env.Operation = std::string(GroupCmdAdd);
  env.MemberList = JoinIds(ids);
  GroupBuild b = build(groupBufMsgToBase64(env));
  // An incomplete build ends the task before anything is sent or queued.
  if (!b.status || !b.message || !b.record) return;
  utils::P2PMessage& rec = *b.record;
  tx.RawContent = GroupMessageProto(*b.message);
  auto created = gapi::CreateGroupV3(tx);
  if (!created) {
    Log().Error("CreateGroup: {}", created.error().message());
    ReconnectWhenOffline();
    rec.Reach = "false";
  } else {
    go_protos::GroupInfo info = WireInfo(*created);
    // The answer is checked while its ids are still raw, as the signature was made over raw ids
    // and the check compares raw addresses. Only then are the ids turned into Base58 and the
    // timestamp added for the client.
    if (!veriftyGroupInfoSign(info)) {
      Log().Warn("failed verifty sign");
      rec.Reach = "false";
    } else {
      const std::string group = B58(info.GetGroupId());
      info.GroupId = group;
      info.Sender = B58(info.GetSender());
      info.Owner = B58(info.GetOwner());
      info.Timestamp = std::to_string(NowMillis());
      env.Body = info.Marshal();
      rec.Message = groupBufMsgToBase64(env);
      rec.Reach = "true";
      Log().Info("创建群完成 {}", group);
    }
  }
  // Success, a failed request and a refused signature all meet here, so each sent creation queues
  // exactly one record.
  Queue(rec);
}

bool ValidChange(const go_protos::GroupMemberChange& change) {
  if (change.GroupId.empty()) {
    Log().Error("GroupMemberChange invalied group id: {}", change.GroupId);
    return false;
  }
  return true;
}

// These codes bring members in, and the group moves to a new secret version for them. Agreeing to
// an application (19) rotates, ignoring one (20) does not.
bool Rotates(int32_t code) { return code == kAdd || code == kJoinGroup || code == kAgreeApplied; }
// These codes go through KillGroupMember first and keep the current secret version.
bool Removes(int32_t code) { return code == kRemove || code == kUpdateQuite; }

void AppendIds(std::vector<std::string>& ids, const std::vector<go_protos::GroupMember>& list) {
  for (const auto& m : list) ids.push_back(m.GetMemberId());
}

}  // namespace

// Returns a copy made under the lock, so no caller holds a reference to the guarded string.
std::string MachineId() {
  std::lock_guard lock(machineMu);
  return machineId;
}

void SetMachineId(std::string id) {
  std::lock_guard lock(machineMu);
  machineId = std::move(id);
}

int64_t GroupTasksRunning() { return tasksRunning.load(); }

// The work lies in the side effect: operation name and member list are written into env. The
// callers in this file use just that and drop the returned encoding.
std::string buildGroupMemberChangeMsgBody(const go_protos::GroupMemberChange& change, go_protos::GroupBufMsg& env) {
  std::vector<std::string> ids;
  // A dissolution sets its operation beforehand and keeps it, whatever the type code says.
  if (env.Operation != GroupCmdDissolve) {
    switch (change.GroupOperationTypes) {
      case kAdd:
      case kJoinGroup:
        env.Operation = std::string(GroupCmdMemberAdd);
        break;
      case kRemove:
      case kUpdateQuite:
        env.Operation = std::string(GroupCmdMemberRemove);
        break;
      case kSettingOwner:
        // The new owner leads the list: operation member A with changed members B and C gives
        // "A,B,C".
        if (change.OperationMember) ids.push_back(change.OperationMember->GetMemberId());
        [[fallthrough]];
      case kSettingAdmin:
      case kRemoveAdmin:
      case kUpdateMemberName:
      case kNotDisturb:
      case kTopping:
        env.Operation = std::string(GroupCmdMemberUpdate);
        break;
      case kAgreeApplied:
        env.Operation = std::string(GroupCmdMemberJoinAdd);
        break;
      case kIgnoreApplied:
        env.Operation = std::string(GroupCmdApplyJoin);
        break;
      // An unknown code leaves the client's own operation in place.
      default:
        break;
    }
  }
  AppendIds(ids, change.ChangeList);
  env.MemberList = JoinIds(ids);
  return env.Marshal();
}

// Returns the Base58 group id as soon as the task is started; whether the service accepted the
// group shows only in the queued record.
std::optional<std::string> CreateGroupV3WithApi2(GroupSecrets& secrets, std::string_view nodeId,
                                                   std::string_view pubKey, std::string_view curPubKey,
                                                   std::string_view priKey, std::string_view content) {
  Log().Write(0, std::source_location::current(), "CreateGroupV3 ============= 1");
  auto keys = DecodeKeys(nodeId, pubKey, curPubKey, priKey);
  if (!keys) return std::nullopt;
  go_protos::GroupBufMsg env;
  auto tx = ParseCreation(content, env);
  if (!tx) return std::nullopt;
  // Must come before the profile is encoded, since the signature has to cover the owner, version
  // and raw ids that are set here.
  const std::vector<std::string> ids = CompleteCreation(*tx, keys->addr, keys->pub, keys->cur);
  // A sign the client sent would be signed over and fail every check.
  tx->GroupInfo->Sign.clear();
  auto bytes = tx->GroupInfo->Proto();
  if (!bytes) {
    Log().Error("proto group info err: {}", bytes.error().message());
    return std::nullopt;
  }
  auto sig = ::keystore::v1::crypto::Ed25519Sign(keys->pri, *bytes);
  if (!sig) {
    Log().Error("sign error: {}", sig.error().message());
    return std::nullopt;
  }
  tx->GroupInfo->Sign = *sig;

  const std::string group = B58(tx->GroupId);
  // The first secret is stored before anything is sent and stays whatever
  // the service answers.
  const std::string pwd = generateNewPwd("");
  // A failed save stops the creation, because the build in the task is asked for version 1 of this
  // secret.
  if (auto st = secrets.SaveAppVerGS(group, 1, pwd, true); !st) {
    Log().Error("save error {}", st.error().message());
    return std::nullopt;
  }
  std::vector<GroupMember> members = BuildMembers(*tx->GroupMemberList);
  // The key texts are views into the caller's memory and the task runs after this function has
  // returned, so they are copied into strings. The members are taken from tx before it moves into
  // the task.
  auto build = [&secrets, nodeId = std::string(nodeId), pub = std::string(pubKey), cur = std::string(curPubKey),
                pri = std::string(priKey), group, members = std::move(members)](std::string_view text) {
    return getSendGroupMsgBodyWithApi2(secrets, nodeId, pub, cur, pri, text, group, config::MsgTypeCreateGroup,
                                       MachineId(), members, 1);
  };
  StartTask([build = std::move(build), env = std::move(env), tx = std::move(*tx), ids]() mutable {
    RunCreation(build, std::move(env), std::move(tx), ids);
  });
  return group;
}

::utils::Status signGroupInfoWithApi(go_protos::GroupInfo& info, const GroupNode& node) {
  // From here Sign stays empty until the node has signed, and also after an error return.
  info.Sign.reset();
  auto sig = node.Sign(info.Marshal());
  if (!sig) return ::utils::Fail(sig.error());
  info.Sign = *sig;
  return {};
}

// The task shares ownership of the node, so the caller may drop its pointer at once. Unlike the
// form with caller-given keys, this one stores no first secret and hands the build no members.
std::optional<std::string> CreateGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  Log().Write(0, std::source_location::current(), "CreateGroupV3 ============= 1");
  auto id = info->Identity();
  if (!id) {
    Log().Error("sign error: {}", id.error().message());
    return std::nullopt;
  }
  go_protos::GroupBufMsg env;
  auto tx = ParseCreation(content, env);
  if (!tx) return std::nullopt;
  const std::string cpuk(reinterpret_cast<const char*>(id->CPuk.data()), id->CPuk.size());
  const std::vector<std::string> ids = CompleteCreation(*tx, id->Id, id->EPuk, cpuk);
  tx->GroupInfo->Sign.clear();
  // The node signs the wire form, but only the signature goes back into the data-model record that
  // is sent. Both must therefore encode to the same bytes.
  go_protos::GroupInfo wire = WireInfo(*tx->GroupInfo);
  if (auto st = signGroupInfoWithApi(wire, *info); !st) {
    Log().Error("sign error: {}", st.error().message());
    return std::nullopt;
  }
  tx->GroupInfo->Sign = wire.GetSign();
  const std::string group = B58(tx->GroupId);
  auto build = [info, group](std::string_view text) {
    return getSendGroupMsgBodyWithApi(*info, text, group, config::MsgTypeCreateGroup, MachineId());
  };
  StartTask([build = std::move(build), env = std::move(env), tx = std::move(*tx), ids]() mutable {
    RunCreation(build, std::move(env), std::move(tx), ids);
  });
  return group;
}

bool UpdateGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  go_protos::GroupBufMsg env;
  auto change = ParseChange(content, env);
  if (!change) return false;
  // The build addresses the group by the id inside GroupInfo, so that one is required here; the
  // other changes rely on the id of the change itself.
  if (!change->GroupInfo || change->GroupInfo->GetGroupId().empty()) {
    Log().Error("GroupMemberChange invalied group id: {}", change->GroupId);
    return false;
  }
  StartTask([info, env = std::move(env), change = std::move(*change)]() mutable {
    // The client sends the version it holds and the request carries the next one: 4 goes out as 5.
    change.GroupInfo->Version += 1;
    env.Operation = std::string(GroupCmdUpdate);
    GroupBuild b = getSendGroupMsgBodyWithApi(*info, groupBufMsgToBase64(env), change.GroupInfo->GetGroupId(),
                                              config::MsgTypeUpdateGroup, MachineId());
    if (!b.status || !b.message || !b.record) return;
    utils::P2PMessage& rec = *b.record;
    // RawContent carries the signed message only for the service call. The client's own value is
    // kept and put back before the change returns in the queued envelope.
    const auto clientRaw = change.RawContent;
    change.RawContent = GroupMessageProto(*b.message);
    if (auto st = gapi::UpdateGroupV3(change); !st) {
      Log().Error("UpdateGroup err: {}", st.error().message());
      rec.Reach = "false";
      Queue(rec);
      return;
    }
    Log().Info("------update groupInfo rqVersion:{}", change.GroupInfo->Version);
    change.RawContent = clientRaw;
    env.Body = change.Marshal();
    rec.Message = groupBufMsgToBase64(env);
    rec.Reach = "true";
    Queue(rec);
  });
  return true;
}

// Password rule and stored secret are checked before the task starts. In the task the order
// matters: rotate the secret, announce a removal, build the message under the resulting version,
// then ask the service. True means only that the task was started.
bool groupMemberChangeV3WithApiV2(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                                  std::string_view curPubKey, std::string_view priKey, std::string_view content) {
  go_protos::GroupBufMsg env;
  auto change = ParseChange(content, env);
  if (!change || !ValidChange(*change)) return false;
  // An absent list becomes an empty one, so that the code below and the task can dereference it.
  if (!change->GroupMemberList) change->GroupMemberList.Emplace();
  auto& list = *change->GroupMemberList;
  if (!list.GetPasswd().empty()) {
    // A password change may only concern the acting identity. The client
    // writes member ids as Base58 text; raw addresses are taken too.
    bool self = false;
    if (!list.List.empty()) {
      const std::string& first = list.List.front().GetMemberId();
      // An empty nodeId matches nothing, and an empty member list leaves self false, so both are
      // refused when a password is set.
      self = !nodeId.empty() && (first == nodeId || B58(first) == nodeId);
    }
    if (!self) {
      Log().Error("params error: only myself");
      return false;
    }
  }
  const std::string gid = change->GroupId;
  // Version 0 means that no secret is held for this group; the lookup is then skipped and gs stays
  // empty.
  int64_t v = secrets.getGroupChacheMaxVerGsDB(gid);
  std::string gs;
  if (v != 0) {
    auto held = secrets.GetAppVerGS(gid, v);
    // A held version whose secret cannot be read refuses the change instead of going on with an
    // empty secret.
    if (!held) return false;
    gs = *held;
  }
  StartTask([&secrets, nodeId = std::string(nodeId), pub = std::string(pubKey), cur = std::string(curPubKey),
             pri = std::string(priKey), env = std::move(env), change = std::move(*change), gid, v,
             gs]() mutable {
    // The raw address serves the removal request and the password cache, while the secrets are
    // looked up by the Base58 text in gid.
    const std::string group = b58::Decode(gid);
    auto& list = *change.GroupMemberList;
    list.Version += 1;
    const int32_t code = change.GroupOperationTypes;
    if (Rotates(code)) {
      // Every rotation from v reuses the stored v + 1 until the highest
      // version moves.
      if (auto next = secrets.NextSecret(gid, v, gs); !next) {
        Log().Error("save error {}", next.error().message());
        return;
      }
      // The request and the message now name the new version. With version 3 held, adding a member
      // uses 4, while renaming one stays at 3; with none held, the first rotation gives 1.
      v += 1;
    }
    std::vector<GroupMember> members;
    if (Removes(code)) {
      go_protos::GroupMemberModel kill;
      kill.GId = group;
      kill.NewVer = v;
      for (const auto& m : list.List) kill.DelCurPubKeys.push_back(m.GetCurPuk());
      // The removal has to be accepted before the group message is built; on an error the task
      // ends and no change is sent.
      if (auto st = gapi::KillGroupMember(kill); !st) {
        Log().Error("update group KillGroupMember member:{}", st.error().message());
        return;
      }
    } else {
      // Only changes that remove nobody hand the build a member list; for a removal it stays
      // empty.
      members = goMemberListToBean(list.List);
    }
    // Set after the possible rotation, so that the list names the version the message is built
    // under.
    list.GsVer = v;
    (void)buildGroupMemberChangeMsgBody(change, env);
    // Taken only now, because the call above has just written the operation and the member list
    // into env.
    const std::string text = groupBufMsgToBase64(env);
    GroupBuild b = getSendGroupMsgBodyWithApi2(secrets, nodeId, pub, cur, pri, text, gid,
                                               config::MsgTypeGroupMemberChange, "", members, v);
    if (!b.status || !b.message || !b.record) return;
    utils::P2PMessage& rec = *b.record;
    change.RawContent = GroupMessageProto(*b.message);
    auto resp = gapi::GroupMemberChangeV3(change);
    if (!resp) {
      Log().Info("update group member:{}", resp.error().message());
      // The record goes out with Reach as the build left it, as in the two refusals below.
      Queue(rec);
      return;
    }
    // The mismatch has its own branch only for its log line; the client gets the same record as
    // for any other refusal.
    if (resp->Code == kCodeGroupVersionMismatch) {
      Log().Error("====== 版本号不正确 ===");
      Queue(rec);
      return;
    }
    // Only the service's success codes count; any other refusal keeps the
    // password and reports failure.
    if (resp->Code != 0 && resp->Code != 200) {
      Log().Info("update group member:{} {}", resp->Code, resp->Msg);
      Queue(rec);
      return;
    }
    rec.Reach = "true";
    rec.Message = text;
    Queue(rec, config::MsgTypeGroupMemberChange);
    // The cache works on raw addresses, hence group and not gid.
    RemoveGroupPasswd(group);
  });
  return true;
}

bool ApplyJoinGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> node) {
  auto e = utils::ParseContentProto(content);
  if (!e) {
    Log().Error("ApplyJoinGroup update group parse content failed:{}", e.error().message());
    return false;
  }
  go_protos::ApplyJoinGroupList list;
  if (auto st = list.Unmarshal(e->GetBody()); !st) {
    Log().Error("ApplyJoinGroup update group parse body failed:{}", st.error().message());
    return false;
  }
  if (list.GroupId.empty()) {
    Log().Error("ApplyJoinGroup invalied group id: {}", list.GroupId);
    return false;
  }
  StartTask([node, env = std::move(*e), list = std::move(list)]() mutable {
    // Whatever type the client sent, the application goes to the service with 0.
    list.ApplyType = 0;
    env.Operation = std::string(GroupCmdApplyJoin);
    const std::string text = groupBufMsgToBase64(env);
    GroupBuild b = getSendGroupMsgBodyV2(*node, text, list.GroupId, MsgTypeGroupMsg, config::MsgTypeGroupApplyJoin,
                                         MachineId());
    if (!b.record) return;  // made in every case but a missing identity
    utils::P2PMessage& rec = *b.record;
    // A build that fails after the record was made, as with an empty body, is reported to the
    // client as "false".
    if (!b.status || !b.message) {
      rec.Reach = "false";
      Queue(rec);
      return;
    }
    list.RawContent = GroupMessageProto(*b.message);
    auto st = gapi::ApplyJoinGroupV3(list);
    // Message needs no change here, since the build has already put the envelope text into the
    // record.
    rec.Reach = st ? "true" : "false";
    if (!st) ReconnectWhenOffline();
    Queue(rec);
  });
  return true;
}

namespace {

// The dissolution task after the build: send, then the result.
void FinishDissolution(GroupBuild b, go_protos::GroupMemberChange change, go_protos::GroupBufMsg env) {
  if (!b.status || !b.message || !b.record) return;
  utils::P2PMessage& rec = *b.record;
  change.RawContent = GroupMessageProto(*b.message);
  if (auto st = gapi::DissolveGroupV3(change); !st) {
    Log().Info("update group member:{}", st.error().message());
    rec.Reach = "false";
    Queue(rec);
    return;
  }
  rec.Reach = "true";
  // Stamped once the service has accepted, so the time reaches the client in the queued envelope
  // but was not part of the request.
  change.Timestamp = std::to_string(NowMillis());
  env.Body = change.Marshal();
  rec.Message = groupBufMsgToBase64(env);
  Queue(rec);
  // GroupId is still Base58 text at this point and the cache wants the raw address. A refused
  // dissolution returns earlier and keeps the password.
  RemoveGroupPasswd(b58::Decode(change.GroupId));
}

// Steps shared by both dissolutions before the build; the envelope text.
std::string PrepareDissolution(go_protos::GroupMemberChange& change, go_protos::GroupBufMsg& env) {
  // The profile is optional in a dissolution; when present it goes out one version higher.
  if (change.GroupInfo) change.GroupInfo->Version += 1;
  // Must precede the next call, which would otherwise pick the operation from the type code: code
  // 0 would turn the dissolution into a member addition.
  env.Operation = std::string(GroupCmdDissolve);
  (void)buildGroupMemberChangeMsgBody(change, env);
  return groupBufMsgToBase64(env);
}

}  // namespace

bool DissolveGroupV3WithApi2(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                             std::string_view curPubKey, std::string_view priKey, std::string_view content) {
  go_protos::GroupBufMsg env;
  auto change = ParseChange(content, env);
  if (!change || !ValidChange(*change)) return false;
  // The highest held version is used as it is, or 0 when none is held; a dissolution does not
  // rotate the secret.
  const int64_t n = secrets.getGroupChacheMaxVerGsDB(change->GroupId);
  StartTask([&secrets, nodeId = std::string(nodeId), pub = std::string(pubKey), cur = std::string(curPubKey),
             pri = std::string(priKey), env = std::move(env), change = std::move(*change), n]() mutable {
    const std::string text = PrepareDissolution(change, env);
    // The member list is empty, as no new secret version is handed out.
    GroupBuild b = getSendGroupMsgBodyWithApi2(secrets, nodeId, pub, cur, pri, text, change.GroupId,
                                               config::MsgTypeGroupMemberChange, MachineId(), {}, n);
    FinishDissolution(std::move(b), std::move(change), std::move(env));
  });
  return true;
}

bool DissolveGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  go_protos::GroupBufMsg env;
  auto change = ParseChange(content, env);
  if (!change || !ValidChange(*change)) return false;
  StartTask([info, env = std::move(env), change = std::move(*change)]() mutable {
    const std::string text = PrepareDissolution(change, env);
    // Passes the dissolve type, whereas the form with caller-given keys passes the member-change
    // type.
    GroupBuild b = getSendGroupMsgBodyWithApi(*info, text, change.GroupId, config::MsgTypeDissolveGroup, MachineId());
    FinishDissolution(std::move(b), std::move(change), std::move(env));
  });
  return true;
}

}  // namespace zelbsdk::module::im
