#include "host/im_consumers.h"

#include <memory>
#include <mutex>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"
#include "zelbim/bean/group.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/user_store.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/tools/key_locker.h"

namespace overlay_host {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::BuildAddr;
using rive2duraz::nodestore::address::B58String;
using namespace zelbim::msgid;

constexpr size_t kAddrLen = 32;

// Profile and group checks read before they write: one writer per key.
zelbim::tools::KeyLocker& WriteLocks() {
  static auto* const l = new zelbim::tools::KeyLocker(256);  // lives for the process
  return *l;
}

utils::Result<go_protos::GlobalBusinessReq> Request(const Message& m) {
  go_protos::GlobalBusinessReq req;
  if (!m.Body || !m.Body->Content) return utils::Fail(kErrBadRequest);
  if (auto st = req.Unmarshal(*m.Body->Content); !st) return utils::Fail(st.error());
  return req;
}

// A user message whose own key signs it; owner is the address the key must
// build.
utils::Result<zelbim::bean::UserMessage> SignedUserMessage(std::string_view data, bool ownerIsTo) {
  auto u = zelbim::bean::ParseUserMessage(data);
  if (!u) return utils::Fail(u.error());
  const std::string& owner = ownerIsTo ? u->To : u->From;
  if (owner.size() != kAddrLen || u->EDPuk.size() != kAddrLen || !u->Verify_UserMsg() || u->GetFromAddr() != owner) {
    return utils::Fail(kErrNotSigned);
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
utils::Status StoreGroup(const go_protos::GroupTransactions& tx) {
  const go_protos::GroupInfo& info = *tx.GroupInfo;
  const std::string& group = info.GetGroupId();
  const std::string groupText = B58String(group);
  auto db = zelbim::imdb::db::GetDB(groupText);
  if (!db) return utils::Fail(kErrNoStore);
  std::lock_guard lock(WriteLocks().Lock("group" + group), std::adopt_lock);
  auto stored = zelbim::imdb::GetGroupInfo_DB(group);
  if (!stored) return utils::Fail(stored.error());
  const std::string profile = info.Marshal();
  if (!stored->empty()) return *stored == profile ? utils::Status() : utils::Status(utils::Fail(kErrGroupExists));
  // Members first: the profile marks the group as made, so a creation that
  // fails half way can be repeated in full.
  if (tx.GroupMemberList) {
    const std::string members = zelbim::imdb::GroupMemberListKey(groupText);
    for (const auto& member : tx.GroupMemberList->List) {
      const std::string id = zelbim::imdb::RawMemberId(member.GetMemberId());
      if (id.size() != kAddrLen) continue;
      if (auto st = db->HSet(members, id, member.Marshal()); !st) return utils::Fail(st.error());
    }
  }
  return db->Set(zelbim::imdb::GroupInfoKey(group), profile);
}

bool IsMember(std::string_view group, std::string_view member) {
  auto db = zelbim::imdb::db::GetDB(B58String(std::string(group)));
  if (!db) return false;
  auto v = db->HGet(zelbim::imdb::GroupMemberListKey(B58String(std::string(group))), member);
  return v && *v;
}

}  // namespace

Answer ConsumeProfile(const Message& m) {
  auto req = Request(m);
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

Answer ConsumeSend(const Message& m) {
  auto refused = [](const utils::Error& e) {
    Log().Info("consumer {}: refused: {}", MSGID_imnew_send_msg, e.message());
    return Answer{kSendReplyId, std::string(e.message())};
  };
  auto req = Request(m);
  if (!req) return refused(req.error());
  auto u = SignedUserMessage(req->GetData(), false);
  if (!u) return refused(u.error());
  if (u->To.size() != kAddrLen) return refused(kErrBadRequest);
  auto db = zelbim::imdb::db::GetDB(B58String(u->From));
  if (!db) return refused(kErrNoStore);
  auto saved = zelbim::imdb::SaveUserMsgNew(*db, *u);
  // A repeat of a stored message is stored already.
  if (!saved && saved.error() != zelbim::imdb::kErrMsgHashExist) return refused(saved.error());
  Log().Info("consumer {}: stored {} -> {}", MSGID_imnew_send_msg, B58String(u->From), B58String(u->To));
  return {kSendReplyId, std::string(kSendStored)};
}

Answer ConsumeCreateGroup(const Message& m) {
  constexpr uint64_t id = MSGID_imnew_create_group_transaction3;
  auto req = Request(m);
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
  if (auto st = StoreGroup(tx); !st) return Refused(id, kGroupReplyId, st.error());
  Log().Info("consumer {}: stored group {}", id, B58String(info.GetGroupId()));
  return {kGroupReplyId, Resp(0)};
}

Answer ConsumeGroupMsg(const Message& m) {
  constexpr uint64_t id = MSGID_IMNEW_send_group_msg_v3;
  auto req = Request(m);
  if (!req) return Refused(id, kGroupReplyId, req.error());
  go_protos::UserMessage wire;
  if (auto st = wire.Unmarshal(req->GetData()); !st) return Refused(id, kGroupReplyId, st.error());
  auto u = zelbim::bean::ParseUserMessage(req->GetData());
  if (!u) return Refused(id, kGroupReplyId, u.error());
  // Group texts are signed in the wire record's signing form.
  if (u->From.size() != kAddrLen || u->EDPuk.size() != kAddrLen || !go_protos::VerifyUserMessage(wire) ||
      BuildAddr(u->EDPuk) != u->From) {
    return Refused(id, kGroupReplyId, kErrNotSigned);
  }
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
  return {kGroupReplyId, Resp(kGroupMsgStored, "", utils::Int64ToBytes(seqs->seq))};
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
    default:
      return nullptr;
  }
}

bool RegisterConsumers(ReplySender reply) {
  auto shared = std::make_shared<const ReplySender>(std::move(reply));
  bool all = true;
  for (uint64_t id : {MSGID_imnew_upload_userinfo, MSGID_imnew_send_msg, MSGID_imnew_create_group_transaction3,
                      MSGID_IMNEW_send_group_msg_v3}) {
    Consumer consume = ConsumerOf(id);
    all &= zelbim::chat::common::RegisterPipelineFunc(
        id, [consume, shared](zelbim::chat::common::Controller*, const zelbim::chat::common::Packet&, Message& m) {
          const Answer a = consume(m);
          if (auto st = (*shared)(m, a.replyId, a.content); !st) {
            Log().Error("consumer {}: reply failed: {}", m.Body ? m.Body->MessageId : 0, st.error().message());
          }
        });
  }
  return all;
}

}  // namespace overlay_host
