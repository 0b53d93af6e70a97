#include "host/im_consumers.h"

#include <memory>
#include <mutex>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"
#include "utils/key_locker.h"
#include "utils/lru_cache.h"
#include "zelbim/bean/group.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/common_map/func_map.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/user_store.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/msg_pusher.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/protos/usermessage.pb.h"

namespace overlay_host {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::BuildAddr;
using rive2duraz::nodestore::address::B58String;
using namespace zelbim::msgid;

constexpr size_t kAddrLen = 32;

// Profile and group checks read before they write: one writer per key.
utils::KeyLocker& WriteLocks() {
  static auto* const l = new utils::KeyLocker(256);  // lives for the process
  return *l;
}

utils::Result<go_protos::GlobalBusinessReq> Request(const ConsumerParam& p) {
  go_protos::GlobalBusinessReq req;
  if (!p.Message || !p.Message->Body || !p.Message->Body->Content) return utils::Fail(kErrBadRequest);
  if (auto st = req.Unmarshal(*p.Message->Body->Content); !st) return utils::Fail(st.error());
  return req;
}

int64_t ClusterOf(const std::string& addr) { return zelbim::bean::GetVirtualClusterIdByAddr(B58String(addr)); }

// A group message signed in the wire record's signing form by its sender.
utils::Result<zelbim::bean::UserMessage> SignedGroupText(std::string_view data) {
  go_protos::UserMessage wire;
  if (auto st = wire.Unmarshal(data); !st) return utils::Fail(st.error());
  auto u = zelbim::bean::ParseUserMessage(data);
  if (!u) return utils::Fail(u.error());
  if (u->From.size() != kAddrLen || u->EDPuk.size() != kAddrLen || !go_protos::VerifyUserMessage(wire) ||
      BuildAddr(u->EDPuk) != u->From) {
    return utils::Fail(kErrNotSigned);
  }
  return u;
}

// The group's manager, so that its push loop delivers what was appended.
void WakeGroup(const std::string& group) {
  if (auto m = zelbim::group::handler::GetGroupMsgManager(group); !m) {
    Log().Error("consumer: group {} has no manager: {}", B58String(group), m.error().message());
  }
}

// The last records whose signature verified, byte for byte. A private send
// runs once in the sender's cluster and once in the receiver's, each
// checking the same bytes; the second run takes the first's verification
// (the check is a function of the bytes alone) instead of paying for it
// again on the way to the receiver's push.
utils::RecentKeys& Verified() {
  static auto* const v = new utils::RecentKeys(16);  // lives for the process
  return *v;
}

// A user message whose own key signs it; owner is the address the key must
// build.
utils::Result<zelbim::bean::UserMessage> SignedUserMessage(std::string_view data, bool ownerIsTo) {
  auto u = zelbim::bean::ParseUserMessage(data);
  if (!u) return utils::Fail(u.error());
  const std::string& owner = ownerIsTo ? u->To : u->From;
  if (owner.size() != kAddrLen || u->EDPuk.size() != kAddrLen || u->GetFromAddr() != owner) {
    return utils::Fail(kErrNotSigned);
  }
  if (!Verified().Contains(std::string(data))) {
    if (!u->Verify_UserMsg()) return utils::Fail(kErrNotSigned);
    Verified().Note(std::string(data));
  }
  return u;
}

std::string Resp(uint32_t code, std::string msg = "", std::string body = "") {
  go_protos::RespBase r;
  r.Code = code;
  if (!msg.empty()) r.Msg = std::move(msg);
  if (!body.empty()) r.Body = std::move(body);
  return r.Marshal();
}

Answer Refused(uint64_t msgId, uint64_t replyId, const utils::Error& e) {
  Log().Info("consumer {}: refused: {}", msgId, e.message());
  return {replyId, Resp(kRefused, e.message())};
}

utils::Status StoreProfile(const zelbim::bean::UserMessage& u, std::string_view record) {
  auto db = zelbim::imdb::db::GetDB(B58String(u.To));
  if (!db) return utils::Fail(kErrNoStore);
  std::lock_guard lock(WriteLocks().Lock("profile" + u.To), std::adopt_lock);
  auto stored = zelbim::imdb::db::GetUserInfo(*db, u.To);
  if (!stored) return utils::Fail(stored.error());
  if (*stored && !(*stored)->empty()) {
    auto old = zelbim::bean::ParseUserMessage(**stored);
    if (old && old->Version > u.Version) return utils::Fail(kErrOlderProfile);
  }
  std::string key(zelbim::imconfig::DBKEYPRE_userinfo);
  key += u.To;
  return db->Set(key, record);
}

// The group's profile and members as created. A repeat of the stored
// profile changes nothing: its member list carries no signature, so whoever
// holds the signed profile must not change the members with it.
utils::Result<bool> StoreGroup(const go_protos::GroupTransactions& tx) {
  const go_protos::GroupInfo& info = *tx.GroupInfo;
  const std::string& group = info.GetGroupId();
  const std::string groupText = B58String(group);
  auto db = zelbim::imdb::db::GetDB(groupText);
  if (!db) return utils::Fail(kErrNoStore);
  std::lock_guard lock(WriteLocks().Lock("group" + group), std::adopt_lock);
  auto stored = zelbim::imdb::GetGroupInfo_DB(group);
  if (!stored) return utils::Fail(stored.error());
  const std::string profile = info.Marshal();
  if (!stored->empty()) {
    if (*stored != profile) return utils::Fail(kErrGroupExists);
    return false;
  }
  // Members first: the profile marks the group as made, so a creation that
  // fails half way can be repeated in full.
  // The members are also the group's first member change: its push loop
  // takes the members from the change records, each with its state.
  go_protos::GroupMemberList change;
  change.GroupId = group;
  if (tx.GroupMemberList) {
    const std::string members = zelbim::imdb::GroupMemberListKey(groupText);
    for (const auto& member : tx.GroupMemberList->List) {
      const std::string id = zelbim::imdb::RawMemberId(member.GetMemberId());
      if (id.size() != kAddrLen) continue;
      if (auto st = db->HSet(members, id, member.Marshal()); !st) return utils::Fail(st.error());
      const std::string memberText = B58String(id);
      auto memberDb = zelbim::imdb::db::GetDB(memberText);
      if (!memberDb) return utils::Fail(kErrNoStore);
      if (auto st = memberDb->HSet(std::string(zelbim::imdb::kUserGroupStatePrefix) + memberText, groupText,
                                   utils::Int64ToBytes(static_cast<int64_t>(member.MemberStatus)));
          !st) {
        return utils::Fail(st.error());
      }
      go_protos::GroupMember& m = change.List.emplace_back(member);
      m.MemberId = id;
      m.GroupId = group;
    }
  }
  if (auto st = db->HSet(zelbim::imdb::GroupMemChangeRecKey(groupText), utils::Int64ToBytes(1), change.Marshal()); !st) {
    return utils::Fail(st.error());
  }
  if (auto st = zelbim::imdb::SetGroupMemChangeMaxVer(db, group, 1); !st) return utils::Fail(st.error());
  if (auto st = db->Set(zelbim::imdb::GroupInfoKey(group), profile); !st) return utils::Fail(st.error());
  return true;
}

bool IsMember(std::string_view group, std::string_view member) {
  auto db = zelbim::imdb::db::GetDB(B58String(std::string(group)));
  if (!db) return false;
  auto v = db->HGet(zelbim::imdb::GroupMemberListKey(B58String(std::string(group))), member);
  return v && *v;
}

}  // namespace

Answer ConsumeProfile(const ConsumerParam& p) {
  auto req = Request(p);
  if (!req) return Refused(MSGID_imnew_upload_userinfo, kProfileReplyId, req.error());
  auto u = SignedUserMessage(req->GetData(), true);
  if (!u) return Refused(MSGID_imnew_upload_userinfo, kProfileReplyId, u.error());
  // The record may name no sender, or only its owner.
  if (!u->From.empty() && u->From != u->To) return Refused(MSGID_imnew_upload_userinfo, kProfileReplyId, kErrNotSigned);
  if (auto st = StoreProfile(*u, req->GetData()); !st) {
    return Refused(MSGID_imnew_upload_userinfo, kProfileReplyId, st.error());
  }
  Log().Info("consumer {}: stored profile of {}", MSGID_imnew_upload_userinfo, B58String(u->To));
  return {kProfileReplyId, Resp(0)};
}

Answer ConsumeSend(const ConsumerParam& p) {
  auto req = Request(p);
  auto u = req ? SignedUserMessage(req->GetData(), false) : utils::Result<zelbim::bean::UserMessage>(utils::Fail(req.error()));
  if (u && u->To.size() != kAddrLen) u = utils::Fail(kErrBadRequest);
  // Only the run in the sender's cluster answers: the signed sender's, else
  // the envelope's (by which the request was routed).
  bool senderHere = true;
  if (u) {
    senderHere = ClusterOf(u->From) == p.Vid;
  } else if (req && req->From) {
    senderHere = ClusterOf(*req->From) == p.Vid;
  }
  auto refused = [senderHere](const utils::Error& e) {
    Log().Info("consumer {}: refused: {}", MSGID_imnew_send_msg, e.message());
    return senderHere ? Answer{kSendReplyId, std::string(e.message())} : Answer{};
  };
  if (!u) return refused(u.error());
  const bool receiverHere = ClusterOf(u->To) == p.Vid;
  std::vector<std::string> parties;
  if (senderHere) parties.push_back(u->From);
  if (receiverHere && u->To != u->From) parties.push_back(u->To);
  for (const std::string& party : parties) {
    auto db = zelbim::imdb::db::GetDB(B58String(party));
    if (!db) return refused(kErrNoStore);
    zelbim::bean::UserMessage copy = *u;  // saving stamps the record
    auto saved = zelbim::imdb::SaveUserMsgNew(*db, copy);
    // A repeat of a stored message is stored already.
    if (!saved && saved.error() != zelbim::imdb::kErrMsgHashExist) return refused(saved.error());
  }
  Log().Info("consumer {}: stored {} -> {} from machine \"{}\" in cluster {}", MSGID_imnew_send_msg,
             B58String(u->From), B58String(u->To), u->MachineId, p.Vid);
  // The receiver's pusher pushes, master or member: the push gates itself.
  if (receiverHere) {
    if (auto st = zelbim::imdb::GetMsgPusher(u->From, u->To, u->To)->SendMsg(); !st) {
      Log().Error("consumer {}: push to {} failed: {}", MSGID_imnew_send_msg, B58String(u->To), st.error().message());
    }
  }
  if (!senderHere) return {};
  return {kSendReplyId, std::string(kSendStored)};
}

Answer ConsumeCreateGroup(const ConsumerParam& p) {
  constexpr uint64_t id = MSGID_imnew_create_group_transaction3;
  auto req = Request(p);
  if (!req) return Refused(id, kGroupReplyId, req.error());
  // The service's reading first: what it refuses is refused here too.
  if (auto tx = zelbim::bean::ParseGroupTransactions(req->GetData()); !tx) return Refused(id, kGroupReplyId, tx.error());
  go_protos::GroupTransactions tx;
  if (auto st = tx.Unmarshal(req->GetData()); !st) return Refused(id, kGroupReplyId, st.error());
  // The group is the one its signed profile names; the request names it too.
  if (!tx.GroupInfo || tx.GroupInfo->GetGroupId().size() != kAddrLen ||
      (!tx.GetGroupId().empty() && tx.GetGroupId() != tx.GroupInfo->GetGroupId())) {
    return Refused(id, kGroupReplyId, kErrBadRequest);
  }
  const go_protos::GroupInfo& info = *tx.GroupInfo;
  // A profile signs itself with the key it carries: that key must be the
  // owner's or the sender's.
  const std::string signer = info.GetEdpuk().size() == kAddrLen ? BuildAddr(info.GetEdpuk()) : std::string();
  if (!go_protos::VerifyGroupInfo(info) || (signer != info.GetOwner() && signer != info.GetSender())) {
    return Refused(id, kGroupReplyId, kErrNotSigned);
  }
  // The creation's own group message: the profile's signer to the group.
  std::optional<zelbim::bean::UserMessage> first;
  if (!tx.GetRawContent().empty()) {
    auto u = SignedGroupText(tx.GetRawContent());
    if (!u) return Refused(id, kGroupReplyId, u.error());
    if (u->From != signer || u->To != info.GetGroupId()) return Refused(id, kGroupReplyId, kErrNotSigned);
    first = std::move(*u);
  }
  auto created = StoreGroup(tx);
  if (!created) return Refused(id, kGroupReplyId, created.error());
  const std::string& group = info.GetGroupId();
  // A repeated creation appends nothing again.
  if (*created && first) {
    auto model = zelbim::imdb::NewGroupMsgModel(B58String(group));
    if (!model) return Refused(id, kGroupReplyId, kErrNoStore);
    if (auto seqs = model->AddGroupNewMsg(*first, false); !seqs) return Refused(id, kGroupReplyId, seqs.error());
  }
  Log().Info("consumer {}: stored group {}", id, B58String(group));
  WakeGroup(group);
  return {kGroupReplyId, Resp(0)};
}

Answer ConsumeGroupMsg(const ConsumerParam& p) {
  constexpr uint64_t id = MSGID_IMNEW_send_group_msg_v3;
  auto req = Request(p);
  if (!req) return Refused(id, kGroupReplyId, req.error());
  auto u = SignedGroupText(req->GetData());
  if (!u) return Refused(id, kGroupReplyId, u.error());
  if (u->To.size() != kAddrLen || (!u->GroupId.empty() && u->GroupId != B58String(u->To))) {
    return Refused(id, kGroupReplyId, kErrBadRequest);
  }
  auto stored = zelbim::imdb::GetGroupInfo_DB(u->To);
  if (!stored || stored->empty()) return Refused(id, kGroupReplyId, kErrNoGroup);
  if (!IsMember(u->To, u->From)) return Refused(id, kGroupReplyId, kErrNotMember);
  auto model = zelbim::imdb::NewGroupMsgModel(B58String(u->To));
  if (!model) return Refused(id, kGroupReplyId, kErrNoStore);
  auto seqs = model->AddGroupNewMsg(*u, false);
  if (!seqs) return Refused(id, kGroupReplyId, seqs.error());
  Log().Info("consumer {}: stored group text {} of {}", id, seqs->seq, B58String(u->To));
  WakeGroup(u->To);
  return {kGroupReplyId, Resp(kGroupMsgStored, "", utils::Int64ToBytes(seqs->seq))};
}

Answer ConsumeReceipt(const ConsumerParam& p) {
  constexpr uint64_t id = MSGID_imnew_set_msg_receipt_new;
  constexpr uint64_t reply = MSGID_imnew_set_msg_receipt_new_recv;
  auto req = Request(p);
  if (!req) return Refused(id, reply, req.error());
  go_protos::UserMessageRecv recv;
  if (auto st = recv.Unmarshal(req->GetData()); !st) return Refused(id, reply, st.error());
  const std::string& from = req->From ? *req->From : recv.GetFrom();
  if (from.size() != kAddrLen) return Refused(id, reply, kErrBadRequest);
  if (ClusterOf(from) != p.Vid) return {};
  Log().Info("consumer {}: receipt of {} for {} messages", id, B58String(from), recv.UserMessageList.size());
  return {reply, Resp(0, "ok")};
}

Consumer ConsumerOf(uint64_t msgId) {
  switch (msgId) {
    case MSGID_imnew_upload_userinfo:
      return ConsumeProfile;
    case MSGID_imnew_send_msg:
      return ConsumeSend;
    case MSGID_imnew_create_group_transaction3:
      return ConsumeCreateGroup;
    case MSGID_IMNEW_send_group_msg_v3:
      return ConsumeGroupMsg;
    case MSGID_imnew_set_msg_receipt_new:
      return ConsumeReceipt;
    default:
      return nullptr;
  }
}

bool RegisterConsumers(ReplySender reply) {
  auto shared = std::make_shared<const ReplySender>(std::move(reply));
  bool all = true;
  for (uint64_t id : {MSGID_imnew_upload_userinfo, MSGID_imnew_send_msg, MSGID_imnew_create_group_transaction3,
                      MSGID_IMNEW_send_group_msg_v3, MSGID_imnew_set_msg_receipt_new}) {
    Consumer consume = ConsumerOf(id);
    all &= zelbim::common_map::AddFunc(
        static_cast<int64_t>(id), [consume, shared, id](zelbim::common_map::Controller*,
                                                         const zelbim::common_map::Packet&, const ConsumerParam& p) {
          const Answer a = consume(p);
          if (a.replyId == 0 || !p.Message || !p.Master) return;
          if (auto st = (*shared)(*p.Message, a.replyId, a.content); !st) {
            Log().Error("consumer {}: reply failed: {}", id, st.error().message());
          }
        });
  }
  return all;
}

}  // namespace overlay_host
