// The group request API: creating, changing, dissolving and querying
// groups, sending and confirming group messages, checking and removing
// members, for this node's user. GetGroupInfoMsg goes straight to a server
// node of the group's cluster; the others are business requests through
// the god node whose envelope names the group in `to` and has no `from`.
//
// Every operation blocks its caller until the answer or its wait and keeps
// no state: safe from any number of tasks. Each writes
// "api ttl <Name>: <seconds> s" at the error level on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/bean/group.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/msg_ids.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::group::api {

using namespace zelbim::msgid;  // the service's message ids

inline const utils::Error& kErrGroupInfoConvert = ::utils::ErrorConstant(" 转换群信息失败 ");
// A code-200 answer of SendGroupMsgV3 whose body holds no 8-byte index.
inline const utils::Error& kErrGroupMsgIndexShort = ::utils::ErrorConstant("group message index is not 8 bytes");
// CreateGroupV3 caught a failure of its own and reported it.
inline const utils::Error& kErrCreateGroupFailed = ::utils::ErrorConstant("create group failed");

// The group's profile (none: the service holds no such group). request is
// the caller's encoded data-model GroupInfo.
utils::Result<std::optional<bean::GroupInfo>> GetGroupInfoMsg(std::string_view groupAddr, std::string_view request);

// The operations below read the answer's RespBase where they return no
// record: code 0 is success (CreateGroupV3 and KillGroupMember also take
// 200, which the service uses for them), an empty answer too, any other code
// is an error with its msg, and an answer that does not decode is an error.
// ApplyJoinGroupV3 and DissolveGroupV3 do not read the answer: only a
// request that was not delivered is an error.
// The profile the transaction itself carries.
utils::Result<bean::GroupInfo> CreateGroupV3(const bean::GroupTransactions& tx);
utils::Status UpdateGroupV3(const go_protos::GroupMemberChange& change);
// The answer as given; a refusal is left for the caller to read.
utils::Result<go_protos::RespBase> GroupMemberChangeV3(const go_protos::GroupMemberChange& change);
utils::Status ApplyJoinGroupV3(const go_protos::ApplyJoinGroupList& list);
// The message's index: code 200 with the body as 8 little-endian bytes.
utils::Result<int64_t> SendGroupMsgV3(const bean::UserMessage& msg);
utils::Result<go_protos::RespBase> RecvGroupMsgV3(const go_protos::GroupMessageRecv& recv);
utils::Status DissolveGroupV3(const go_protos::GroupMemberChange& change);
utils::Status KillGroupMember(const go_protos::GroupMemberModel& model);
utils::Result<go_protos::RespBase> CheckGroupMemberRetPwd(const go_protos::GroupMemberModel& model);

// Tests: runs inside CreateGroupV3 before its send (null: nothing).
void SetCreateGroupProbe(std::function<void()> probe);

}  // namespace zelbim::group::api
