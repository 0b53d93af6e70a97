#include "zelbsdk/exp/funcs/handler/group_records.h"

#include <functional>
#include <initializer_list>
#include <string_view>

#include "protort/forms.h"
#include "protort/wire.h"
#include "utils/hex.h"
#include "zelbsdk/exp/funcs/handler/internal/json_fields.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using namespace internal;  // NOLINT: the record helpers
using protort::Json;
using ::utils::JsonWriter;

// The members a group profile and its answer form share: written between
// their own, read along with them.
template <typename G>
void PutProfile(JsonWriter& w, const G& g) {
  PutText(w, "owner", g.Owner);
  PutText(w, "nick_name", g.NickName);
  PutText(w, "img", g.Img);
  PutText(w, "announcement", g.Announcement);
  PutText(w, "notices", g.Notices);
  PutText(w, "qr_code", g.QrCode);
  PutText(w, "edpuk", g.Edpuk);
  PutText(w, "cur_puk", g.CurPuk);
  PutText(w, "sign", g.Sign);
  PutInt(w, "version", g.Version);
}
template <typename G>
::utils::Status ReadProfile(const protort::Json& j, int depth, std::string_view r, G& g,
                            std::initializer_list<Field> own) {
  std::vector<Field> fields = {Text(r, "owner", g.Owner),
                               Text(r, "nick_name", g.NickName),
                               Text(r, "img", g.Img),
                               Text(r, "announcement", g.Announcement),
                               Text(r, "notices", g.Notices),
                               Text(r, "qr_code", g.QrCode),
                               Text(r, "edpuk", g.Edpuk),
                               Text(r, "cur_puk", g.CurPuk),
                               Text(r, "sign", g.Sign),
                               Int(r, "version", g.Version),
                               Int(r, "create_time", g.CreateTime),
                               Record("groupConfig", g.GroupConfig)};
  fields.insert(fields.end(), own.begin(), own.end());
  return ReadFields(j, depth, r, std::span<const Field>(fields));
}

}  // namespace

// UserDomain
void UserDomain::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutText(w, "domain", Domain);
  PutInt(w, "level", Level);
  PutInt(w, "version", Version);
  PutText(w, "owner", Owner);
  PutInt(w, "type", Type);
  PutText(w, "bind_node", BindNode);
  w.EndObject();
}
::utils::Status UserDomain::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "UserDomain";
  return ReadFields(j, depth, r,
                    {Text(r, "domain", Domain), Int(r, "level", Level), Int(r, "version", Version),
                     Text(r, "owner", Owner), Int(r, "type", Type), Text(r, "bind_node", BindNode)});
}
std::string UserDomain::Json() const { return ToJson(*this); }

// GroupMember
void GroupMember::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutText(w, "member_id", MemberId);
  PutInt(w, "member_status", MemberStatus);
  PutText(w, "member_img", MemberImg);
  PutText(w, "nick_name", NickName);
  PutText(w, "member_edpuk", MemberEdpuk);
  PutText(w, "encrypt_token", EncryptToken);
  PutInt(w, "create_time", CreateTime);
  PutText(w, "cur_puk", CurPuk);
  PutText(w, "msg_content", MsgContent);
  PutText(w, "addr_data_content", AddrDataContent);
  PutBool(w, "not_disturb", NotDisturb);
  PutBool(w, "topping", Topping);
  PutList(w, "domain_list", DomainList);
  PutText(w, "inviteId", InviteId);
  PutText(w, "gIsEditNice", GIsEditNice);
  w.EndObject();
}
::utils::Status GroupMember::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupMember";
  return ReadFields(j, depth, r,
                    {Text(r, "member_id", MemberId), Int(r, "member_status", MemberStatus),
                     Text(r, "member_img", MemberImg), Text(r, "nick_name", NickName),
                     Text(r, "member_edpuk", MemberEdpuk), Text(r, "encrypt_token", EncryptToken),
                     Int(r, "create_time", CreateTime), Text(r, "cur_puk", CurPuk),
                     Text(r, "msg_content", MsgContent), Text(r, "addr_data_content", AddrDataContent),
                     Bool(r, "not_disturb", NotDisturb), Bool(r, "topping", Topping),
                     List(r, "domain_list", DomainList), Text(r, "inviteId", InviteId),
                     Text(r, "gIsEditNice", GIsEditNice)});
}
std::string GroupMember::Json() const { return ToJson(*this); }

// GroupConfig
void GroupConfig::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutInt(w, "isRename", IsRename);
  PutInt(w, "isAstrict", IsAstrict);
  PutInt(w, "isAllChat", IsAllChat);
  PutInt(w, "isQrAllow", IsQrAllow);
  PutInt(w, "isApplied", IsApplied);
  PutInt(w, "num", Num);
  PutInt(w, "adminNum", AdminNum);
  PutInt(w, "mbrChat", MbrChat);
  PutText(w, "groupId", GroupId);
  PutInt(w, "version", Version);
  w.EndObject();
}
::utils::Status GroupConfig::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupConfig";
  return ReadFields(j, depth, r,
                    {Int(r, "isRename", IsRename), Int(r, "isAstrict", IsAstrict), Int(r, "isAllChat", IsAllChat),
                     Int(r, "isQrAllow", IsQrAllow), Int(r, "isApplied", IsApplied), Int(r, "num", Num),
                     Int(r, "adminNum", AdminNum), Int(r, "mbrChat", MbrChat), Text(r, "groupId", GroupId),
                     Int(r, "version", Version)});
}
std::string GroupConfig::Json() const { return ToJson(*this); }

// GroupInfo
void GroupInfo::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutProfile(w, *this);
  PutInt(w, "create_time", CreateTime);
  PutRecord(w, "groupConfig", GroupConfig);
  PutText(w, "timestamp", Timestamp);
  PutText(w, "status", Status);
  w.EndObject();
}
::utils::Status GroupInfo::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupInfo";
  return ReadProfile(j, depth, r, *this, {Text(r, "timestamp", Timestamp), Text(r, "status", Status)});
}
std::string GroupInfo::Json() const { return ToJson(*this); }

// GroupMemberList
void GroupMemberList::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutInt(w, "version", Version);
  PutText(w, "sender", Sender);
  PutText(w, "edpuk", Edpuk);
  PutText(w, "cur_puk", CurPuk);
  PutText(w, "sign", Sign);
  PutList(w, "list", List);
  PutInt(w, "join_group_status", JoinGroupStatus);
  PutText(w, "passwd", Passwd);
  w.EndObject();
}
::utils::Status GroupMemberList::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupMemberList";
  return ReadFields(j, depth, r,
                    {Int(r, "version", Version), Text(r, "sender", Sender), Text(r, "edpuk", Edpuk),
                     Text(r, "cur_puk", CurPuk), Text(r, "sign", Sign), handler::List(r, "list", List),
                     Int(r, "join_group_status", JoinGroupStatus), Text(r, "passwd", Passwd)});
}
std::string GroupMemberList::Json() const { return ToJson(*this); }

// GroupMemberChange
void GroupMemberChange::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutText(w, "group_id", GroupId);
  PutInt(w, "group_operation_types", GroupOperationTypes);
  PutRecord(w, "operationMember", OperationMember);
  PutRecord(w, "group_info", GroupInfo);
  PutRecord(w, "group_member_list", GroupMemberList);
  PutList(w, "change_list", ChangeList);
  PutBytes(w, "raw_content", RawContent);
  PutText(w, "types", Types);
  PutText(w, "timestamp", Timestamp);
  PutText(w, "addrData", AddrData);
  w.EndObject();
}
::utils::Status GroupMemberChange::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupMemberChange";
  return ReadFields(j, depth, r,
                    {Text(r, "group_id", GroupId), Int(r, "group_operation_types", GroupOperationTypes),
                     Record("operationMember", OperationMember), Record("group_info", GroupInfo),
                     Record("group_member_list", GroupMemberList), List(r, "change_list", ChangeList),
                     Bytes(r, "raw_content", RawContent), Text(r, "types", Types), Text(r, "timestamp", Timestamp),
                     Text(r, "addrData", AddrData)});
}
std::string GroupMemberChange::Json() const { return ToJson(*this); }

// ApplyJoinGroupParam
void ApplyJoinGroupParam::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutText(w, "group_id", GroupId);
  PutList(w, "join_group_list", JoinGroupList);
  PutInt(w, "apply_type", ApplyType);
  PutInt(w, "version", Version);
  PutBytes(w, "rawContent", RawContent);
  w.EndObject();
}
::utils::Status ApplyJoinGroupParam::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "ApplyJoinGroupParam";
  return ReadFields(j, depth, r,
                    {Text(r, "group_id", GroupId), List(r, "join_group_list", JoinGroupList),
                     Int(r, "apply_type", ApplyType), Int(r, "version", Version), Bytes(r, "rawContent", RawContent)});
}
std::string ApplyJoinGroupParam::Json() const { return ToJson(*this); }

// GroupInfoApi
void GroupInfoApi::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  PutText(w, "group_id", GroupId);
  PutText(w, "sender", Sender);
  PutProfile(w, *this);
  PutText(w, "content", Content);
  PutInt(w, "create_time", CreateTime);
  PutRecord(w, "groupConfig", GroupConfig);
  w.EndObject();
}
::utils::Status GroupInfoApi::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupInfoApi";
  return ReadProfile(j, depth, r, *this,
                     {Text(r, "group_id", GroupId), Text(r, "sender", Sender), Text(r, "content", Content)});
}
std::string GroupInfoApi::Json() const { return ToJson(*this); }

GroupInfoApi GroupInfoUnMarshal(const go_proto::GroupInfo& info) {
  GroupInfoApi out;
  out.GroupId = info.GetGroupId();
  out.Sender = info.GetSender();
  out.Owner = info.GetOwner();
  out.NickName = info.GetNickName();
  out.Img = info.GetImg();
  out.Announcement = info.GetAnnouncement();
  out.Notices = info.GetNotices();
  out.QrCode = info.GetQrCode();
  out.Edpuk = ::utils::HexEncode(info.GetEdpuk());
  out.CurPuk = ::utils::HexEncode(info.GetCurPuk());
  out.Sign = info.GetSign();
  out.Version = info.Version;
  out.Content = info.GetContent();
  out.CreateTime = info.CreateTime;
  return out;
}

ApplyJoinGroupParam ApplyJoinGroupUnmarshal(const go_proto::ApplyJoinGroupList& list) {
  ApplyJoinGroupParam out;
  out.GroupId = list.GroupId;
  out.ApplyType = list.ApplyType;
  out.Version = list.Version;
  out.JoinGroupList.reserve(list.JoinGroupList.size());
  for (const auto& m : list.JoinGroupList) {
    GroupMember g;
    g.MemberId = m.GetMemberId();
    g.MemberStatus = static_cast<int32_t>(m.MemberStatus);
    g.MemberImg = m.GetMemberImg();
    g.NickName = m.GetNickName();
    g.MemberEdpuk = m.GetMemberEdpuk();
    g.EncryptToken = m.GetEncryptToken();
    g.CreateTime = m.CreateTime;
    g.CurPuk = m.GetCurPuk();
    g.MsgContent = m.GetMsgContent();
    g.AddrDataContent = m.GetAddrDataContent();
    g.NotDisturb = m.NotDisturb;
    g.Topping = m.Topping;
    g.InviteId = m.InviteId;
    g.GIsEditNice = m.GIsEditNice;
    for (const auto& d : m.DomainList) {
      g.DomainList.push_back(UserDomain{d.Domain, d.Level, d.Version, d.Owner, d.Type, d.BindNode});
    }
    out.JoinGroupList.push_back(std::move(g));
  }
  return out;
}

}  // namespace zelbsdk::exp::funcs::handler
