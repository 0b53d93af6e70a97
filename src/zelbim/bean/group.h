// The service's in-memory forms of a group's profile, member list and
// creation or update transaction, with their conversions to the wire
// records. Each conversion carries its own set of fields (peers rely on
// which fields survive which road), so they are written out field by field.
//
// Plain values and pure functions: a record is safe to share once no one
// writes it; the domain list is shared with the wire form it came from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelbim/protos/group_info.pb.h"
#include "utils/error.h"

namespace zelbim::bean {

inline const utils::Error& kErrGroupInfoNil = ::utils::ErrorConstant("GroupInfo is nil");
inline const utils::Error& kErrParseGroupInfoNil = ::utils::ErrorConstant(" group info is nil");
inline const utils::Error& kErrGroupTransactionsNil = ::utils::ErrorConstant("GroupTransactions is nil");
inline const utils::Error& kErrParseGroupTransactionsNil = ::utils::ErrorConstant(" ParseGroupTransactions is nil");

// Absent input (no byte string at all) differs from empty bytes.
using MaybeBytes = std::optional<std::string_view>;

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
  int32_t LimitsOfAuthority = 0;

  bool operator==(const GroupConfig&) const = default;
};

struct GroupInfo {
  std::string GroupId;  // address bytes
  std::string Sender;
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
  std::string Content;
  int64_t CreateTime = 0;
  bean::GroupConfig GroupConfig;
  std::string Timestamp;
  std::string Status;
  std::shared_ptr<go_protos::BindDomainList> DomainList;  // null when absent
  bool IsOfficial = false;
  bool InGroup = false;
  std::string TopMessage;

  // The wire profile, encoded; always succeeds for a record.
  utils::Result<std::string> Proto() const;
};

using GroupMember_Member_Status = int32_t;

struct UserDomain {
  std::string Domain;
  int64_t Level = 0;
};

struct GroupMember {
  std::string GroupId;  // address bytes
  std::string MemberId;
  GroupMember_Member_Status MemberStatus = 0;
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
};

struct GroupMemberList {
  std::string GroupId;  // address bytes
  int64_t Version = 0;
  std::string Sender;
  std::string Edpuk;
  std::string CurPuk;
  std::string Sign;
  std::vector<std::shared_ptr<GroupMember>> List;
  int64_t JoinGroupStatus = 0;
  std::string Passwd;
  int64_t GsVer = 0;
};

struct GroupTransactions {
  std::string GroupId;  // address bytes
  std::shared_ptr<bean::GroupInfo> GroupInfo;
  std::shared_ptr<bean::GroupMemberList> GroupMemberList;
  std::string RawContent;
  std::string Types;
  std::string AddrData;

  // Encoded wire transaction. A missing profile or member list is written
  // as an empty one, so the wire form always carries both.
  utils::Result<std::string> Proto() const;
};

// The same for a possibly absent record: kErrGroupInfoNil /
// kErrGroupTransactionsNil without one.
utils::Result<std::string> Proto(const GroupInfo* info);
utils::Result<std::string> Proto(const GroupTransactions* tx);

utils::Result<GroupInfo> ParseGroupInfo(MaybeBytes data);
// Nothing and no error for absent input.
utils::Result<std::optional<GroupMemberList>> ParseGroupMemberList(MaybeBytes data);
// Bytes without a profile or member list give empty ones in their place
// (the profile still takes the transaction's group id).
utils::Result<GroupTransactions> ParseGroupTransactions(MaybeBytes data);

}  // namespace zelbim::bean
