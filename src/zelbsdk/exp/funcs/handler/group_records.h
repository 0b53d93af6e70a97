// The front's own JSON records of group data on the local interface, and the
// two conversions the result dispatcher uses: `GroupInfoUnMarshal` (a client
// group profile that came back from a group creation) and
// `ApplyJoinGroupUnmarshal` (a client join-application list).
//
// Written as JSON with empty values left out; read with keys matched without
// regard to letter case, missing keys leaving fields empty. Text fields carry
// the client records' byte strings unchanged. Plain values: one owner per
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protort/json_read.h"
#include "utils/error.h"
#include "utils/json_writer.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace zelbsdk::exp::funcs::handler {

// What every front record offers.
#define ZELB_FRONT_RECORD(T)                                            \
  void WriteJson(::utils::JsonWriter& w) const;                         \
  ::utils::Status ReadJson(const ::protort::Json& j, int depth);        \
  std::string Json() const;                                             \
  friend bool operator==(const T&, const T&) = default

struct UserDomain {
  std::string Domain;
  int64_t Level = 0;
  int64_t Version = 0;
  std::string Owner;
  int64_t Type = 0;
  std::string BindNode;
  ZELB_FRONT_RECORD(UserDomain);
};

struct GroupMember {
  std::string MemberId;
  int32_t MemberStatus = 0;
  std::string MemberImg;
  std::string NickName;
  std::string MemberEdpuk;
  std::string EncryptToken;
  int64_t CreateTime = 0;
  std::string CurPuk;
  std::string MsgContent;
  std::string AddrDataContent;
  bool NotDisturb = false;
  bool Topping = false;
  std::vector<UserDomain> DomainList;
  std::string InviteId;
  std::string GIsEditNice;
  ZELB_FRONT_RECORD(GroupMember);
};

struct GroupConfig {
  int32_t IsRename = 0;
  int32_t IsAstrict = 0;
  int32_t IsAllChat = 0;
  int32_t IsQrAllow = 0;
  int32_t IsApplied = 0;
  int32_t Num = 0;
  int32_t AdminNum = 0;
  int32_t MbrChat = 0;
  std::string GroupId;
  int64_t Version = 0;
  ZELB_FRONT_RECORD(GroupConfig);
};

struct GroupInfo {
  std::string Owner;
  std::string NickName;
  std::string Img;
  std::string Announcement;
  std::string Notices;
  std::string QrCode;
  std::string Edpuk;
  std::string CurPuk;
  std::string Sign;
  int64_t Version = 0;
  int64_t CreateTime = 0;
  std::optional<handler::GroupConfig> GroupConfig;
  std::string Timestamp;
  std::string Status;
  ZELB_FRONT_RECORD(GroupInfo);
};

struct GroupMemberList {
  int64_t Version = 0;
  std::string Sender;
  std::string Edpuk;
  std::string CurPuk;
  std::string Sign;
  std::vector<GroupMember> List;
  int64_t JoinGroupStatus = 0;
  std::string Passwd;  // a group secret: never printed
  ZELB_FRONT_RECORD(GroupMemberList);
};

struct GroupMemberChange {
  std::string GroupId;
  int32_t GroupOperationTypes = 0;
  std::optional<handler::GroupMember> OperationMember;
  std::optional<handler::GroupInfo> GroupInfo;
  std::optional<handler::GroupMemberList> GroupMemberList;
  std::vector<GroupMember> ChangeList;
  std::string RawContent;  // bytes; standard Base64 in JSON
  std::string Types;
  std::string Timestamp;
  std::string AddrData;
  ZELB_FRONT_RECORD(GroupMemberChange);
};

struct ApplyJoinGroupParam {
  std::string GroupId;
  std::vector<GroupMember> JoinGroupList;
  int64_t ApplyType = 0;
  int64_t Version = 0;
  std::string RawContent;  // bytes; standard Base64 in JSON
  ZELB_FRONT_RECORD(ApplyJoinGroupParam);
};

// Answers only.
struct GroupInfoApi {
  std::string GroupId;
  std::string Sender;
  std::string Owner;
  std::string NickName;
  std::string Img;
  std::string Announcement;
  std::string Notices;
  std::string QrCode;
  std::string Edpuk;   // lower-case hex
  std::string CurPuk;  // lower-case hex
  std::string Sign;
  int64_t Version = 0;
  std::string Content;
  int64_t CreateTime = 0;
  std::optional<handler::GroupConfig> GroupConfig;  // never filled
  ZELB_FRONT_RECORD(GroupInfoApi);
};

#undef ZELB_FRONT_RECORD

GroupInfoApi GroupInfoUnMarshal(const go_proto::GroupInfo& info);
ApplyJoinGroupParam ApplyJoinGroupUnmarshal(const go_proto::ApplyJoinGroupList& list);

}  // namespace zelbsdk::exp::funcs::handler
