// A group's membership as the messaging database keeps it: the numbered
// change records with the highest change number, merged into a current
// member list on demand, and the member hashes (full list, push list with
// its version, and the index by score). This node only reads them, apart
// from the highest change number, which writers here keep fresh in the
// cache through `SetGroupMemChangeMaxVer`.
//
// Every function is safe to call from many tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "zelbim/imdb/group_records.h"

namespace zelbim::imdb {

inline const utils::Error& Err_Group_Mem_Change_Key_Invalid = ::utils::ErrorConstant("key信息不合法");
inline const utils::Error& Err_Group_Mem_Change_Start_Invalid = ::utils::ErrorConstant("起始查询位置不合法");
inline const utils::Error& Err_Group_Mem_Change_End_Invalid = ::utils::ErrorConstant("结束查询位置不合法");
inline const utils::Error& Err_Group_Mem_Change_No_Rec = ::utils::ErrorConstant("记录信息不存在");

// How long a highest change number read from the store is trusted: the
// writer may be another process.
inline constexpr std::chrono::seconds kGroupMemChangeMaxVerLife{30};
inline constexpr std::chrono::hours kGroupPushMemberListLife{24};
inline constexpr size_t kGroupPushMemberListEntries = 1000;

// Key builders of the records.
std::string GroupMemChangeRecKey(std::string_view groupText);     // + "_group_ch"
std::string GroupMemChangeMaxVerKey(std::string_view groupText);  // + "_max_ver"
std::string GroupMemberListKey(std::string_view groupText);       // "GROUP_MEMBER_LIST_%s"
std::string PushGroupMemberListKey(std::string_view groupText);   // "PUSH_GROUP_MEMBER_LIST_%s"
std::string GroupMemberListIndexKey(std::string_view groupText);  // "GROUP_MEMBER_LIST_INDEX_%s"
std::string PushGroupMemberListMaxVerKey(std::string_view groupText);

// An id longer than 40 bytes is Base58 text: decoded to the raw address.
AddressNet RawMemberId(std::string_view id);
// The Base58 text of the raw address, as bytes.
std::string NormaliseMemberId(std::string_view id);

utils::Result<int64_t> GetGroupMemChangeMaxVer(const IDBPtr& dbConn, const std::optional<AddressNet>& groupId);
// Writes the highest change number and refreshes the cached one.
utils::Status SetGroupMemChangeMaxVer(const IDBPtr& dbConn, const AddressNet& groupId, int64_t ver);
// The clock of the cached numbers' lifetime (tests).
void SetGroupMemClock(utils::Clock* clock);

struct GroupMemChangeRecs {
  std::vector<go_protos::GroupMember> res;
  int64_t lastIndex = 0;
  int64_t maxGsVer = 0;
};
// The members of change records startIndex..endIndex merged, later records
// replacing earlier entries, each with its state in the group.
utils::Result<GroupMemChangeRecs> GetGroupMemChangeRecs(const IDBPtr& dbConn, const std::optional<AddressNet>& groupId,
                                                        int64_t startIndex, int64_t endIndex, int64_t limitCnt);

// The full (isPush false) or push member list of a group text, with the
// entry of member addr appended from the full list when it is missing. The
// push list is cached 24 hours without any asker's entry, which each call
// adds for itself.
utils::Result<go_protos::GroupMemberList> GetGroupMember(std::string_view groupId, bool isPush, std::string_view addr);
utils::Result<go_protos::GroupMemberList> GetGroupMemberByScore(std::string_view groupId, int64_t score,
                                                                int32_t count);
utils::Result<int64_t> PushMemberMaxVer(std::string_view groupId);
// Push members plus members; errors count as nothing.
int64_t GroupMemberCount(std::string_view groupId);

}  // namespace zelbim::imdb
