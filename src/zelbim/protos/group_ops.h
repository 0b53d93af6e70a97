// Shared rules of the group records: the group operation codes carried as a
// plain int32, the operation texts of the command envelope, the two address
// forms of group records, the group-send reply index, and the check that
// keeps a profile whose member list is missing as it was received.
//
// Pure functions and constant tables; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/protos/group_info.pb.h"

namespace go_protos {

// Codes of group_operation_types (the client records' GroupOperationTypes).
enum GroupOperationTypes : int32_t {
  ADD = 0,
  REMOVE = 1,
  SETTING_ADMIN = 2,
  REMOVE_ADMIN = 3,
  SETTING_OWNER = 4,
  UPDATE_GROUP_NAME = 5,
  UPDATE_GROUP_IMG = 6,
  UPDATE_MEMBER_NAME = 7,
  UPDATE_QUITE = 8,
  UPDATE_GROUP_NOTICE = 9,
  CHANGE_MBR_CHAT = 10,
  CHANGE_IS_ASTRICT = 11,
  CHANGE_IS_ALL_CHAT = 12,
  CHANGE_IS_RENAME = 13,
  CHANGE_NUM = 14,
  GROUP_DISSOLVE = 15,
  JOIN_GROUP = 16,
  CHANGE_IS_APPLIED = 17,
  SEND_APPLIED = 18,
  AGREE_APPLIED = 19,
  IGNORE_APPLIED = 20,
  ADD_FRIEND_SUCCESS = 21,
  SEND_AUDIO = 22,
  END_AUDIO = 23,
  SEND_VIDEO = 24,
  END_VIDEO = 25,
  DEL_ALL_MEMBER_CHAT = 26,
  UPDATE_MEMBER_INFO = 27,
  NOT_DISTURB = 28,
  TOPPING = 29,
  UPDATE_MEMBER_NAME_ALL = 30,
  UPDATE_GROUP_DOMAIN = 31,
};

// Name of a code 0-31; nullopt for any other number.
std::optional<std::string_view> GroupOperationName(int32_t code);

// Values of the envelope's operation field.
inline constexpr std::string_view kGroupCmdAdd = "GroupCmdAdd";
inline constexpr std::string_view kGroupCmdUpdate = "GroupCmdUpdate";
inline constexpr std::string_view kGroupCmdDissolve = "GroupCmdDissolve";
inline constexpr std::string_view kGroupCmdApplyJoin = "GroupCmdApplyJoin";
inline constexpr std::string_view kGroupCmdMemberAdd = "GroupCmdMemberAdd";
inline constexpr std::string_view kGroupCmdMemberRemove = "GroupCmdMemberRemove";
inline constexpr std::string_view kGroupCmdMemberUpdate = "GroupCmdMemberUpdate";
inline constexpr std::string_view kGroupCmdMemberJoinAdd = "GroupCmdMemberJoinAdd";

// The operation text a member change with this code writes into the
// envelope; nullopt for codes that leave the text as it came.
std::optional<std::string_view> GroupOperationText(int32_t code);

// A status of exactly "3" marks a dissolved group.
inline constexpr std::string_view kGroupStatusDissolved = "3";
bool IsGroupDissolved(const GroupInfo& info);

inline const utils::Error& kErrGroupAddressBase58 = ::utils::ErrorConstant("group address: illegal base58 text");

// Address fields hold the raw address or the bytes of its Base58 text;
// values longer than 40 bytes are the text form.
inline constexpr size_t kMaxRawAddressField = 40;
utils::Result<std::string> AddressFromField(std::string_view field);

inline const utils::Error& kErrMalformedGroupSendReply = ::utils::ErrorConstant("group send: malformed reply: body shorter than 8 bytes");

// Index that a successful group send reply carries: 8 bytes little-endian.
// A shorter body is a malformed reply, not index 0.
utils::Result<uint64_t> GroupSendReplyIndex(std::string_view body);

inline const utils::Error& kErrGroupMemberListMissing = ::utils::ErrorConstant("group: member list missing");

// A profile arriving without its member list is incomplete, not dissolved:
// the profile is left as received and the missing list is reported.
utils::Status CheckGroupMemberList(const GroupMemberList* list);

}  // namespace go_protos
