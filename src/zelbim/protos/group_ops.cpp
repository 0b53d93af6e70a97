#include "zelbim/protos/group_ops.h"

#include <array>

#include "keystore/adapter/base58/base58.h"

namespace go_protos {
namespace {

constexpr std::array<std::string_view, 32> kOperationNames = {
    "ADD",
    "REMOVE",
    "SETTING_ADMIN",
    "REMOVE_ADMIN",
    "SETTING_OWNER",
    "UPDATE_GROUP_NAME",
    "UPDATE_GROUP_IMG",
    "UPDATE_MEMBER_NAME",
    "UPDATE_QUITE",
    "UPDATE_GROUP_NOTICE",
    "CHANGE_MBR_CHAT",
    "CHANGE_IS_ASTRICT",
    "CHANGE_IS_ALL_CHAT",
    "CHANGE_IS_RENAME",
    "CHANGE_NUM",
    "GROUP_DISSOLVE",
    "JOIN_GROUP",
    "CHANGE_IS_APPLIED",
    "SEND_APPLIED",
    "AGREE_APPLIED",
    "IGNORE_APPLIED",
    "ADD_FRIEND_SUCCESS",
    "SEND_AUDIO",
    "END_AUDIO",
    "SEND_VIDEO",
    "END_VIDEO",
    "DEL_ALL_MEMBER_CHAT",
    "UPDATE_MEMBER_INFO",
    "NOT_DISTURB",
    "TOPPING",
    "UPDATE_MEMBER_NAME_ALL",
    "UPDATE_GROUP_DOMAIN",
};

}  // namespace

std::optional<std::string_view> GroupOperationName(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(kOperationNames.size())) return std::nullopt;
  return kOperationNames[static_cast<size_t>(code)];
}

std::optional<std::string_view> GroupOperationText(int32_t code) {
  switch (code) {
    case ADD:
    case JOIN_GROUP:
      return kGroupCmdMemberAdd;
    case REMOVE:
    case UPDATE_QUITE:
      return kGroupCmdMemberRemove;
    case SETTING_ADMIN:
    case REMOVE_ADMIN:
    case SETTING_OWNER:
    case UPDATE_MEMBER_NAME:
    case NOT_DISTURB:
    case TOPPING:
      return kGroupCmdMemberUpdate;
    case AGREE_APPLIED:
      return kGroupCmdMemberJoinAdd;
    case IGNORE_APPLIED:
      return kGroupCmdApplyJoin;
    default:
      return std::nullopt;
  }
}

bool IsGroupDissolved(const GroupInfo& info) { return info.Status == kGroupStatusDissolved; }

utils::Result<std::string> AddressFromField(std::string_view field) {
  if (field.size() <= kMaxRawAddressField) return std::string(field);
  std::string raw = keystore::adapter::base58::Decode(field);
  if (raw.empty()) return std::unexpected(kErrGroupAddressBase58);
  return raw;
}

utils::Result<uint64_t> GroupSendReplyIndex(std::string_view body) {
  if (body.size() < 8) return std::unexpected(kErrMalformedGroupSendReply);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(body[static_cast<size_t>(i)]);
  return v;
}

utils::Status CheckGroupMemberList(const GroupMemberList* list) {
  if (list == nullptr) return std::unexpected(kErrGroupMemberListMissing);
  return {};
}

}  // namespace go_protos
