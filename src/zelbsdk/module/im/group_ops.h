// The group operations the front starts: creation and update of a group,
// member changes with the move to a new group secret, join applications and
// dissolution. Each entry checks its request in the caller's task and
// returns at once; one pool task per accepted request sends it through the
// messaging request API and puts the outcome on the client queue `CH`. A
// refused request starts nothing and queues nothing.
//
// Safe from any thread: tasks share only the group secrets (which lock
// themselves), the client queue and the machine id, which is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>

#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/module/im/group_message.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im {

inline constexpr std::string_view GroupCmdAdd = "GroupCmdAdd";
inline constexpr std::string_view GroupCmdUpdate = "GroupCmdUpdate";
inline constexpr std::string_view GroupCmdDissolve = "GroupCmdDissolve";
inline constexpr std::string_view GroupCmdApplyJoin = "GroupCmdApplyJoin";
inline constexpr std::string_view GroupCmdMemberAdd = "GroupCmdMemberAdd";
inline constexpr std::string_view GroupCmdMemberRemove = "GroupCmdMemberRemove";
inline constexpr std::string_view GroupCmdMemberUpdate = "GroupCmdMemberUpdate";
inline constexpr std::string_view GroupCmdMemberJoinAdd = "GroupCmdMemberJoinAdd";

// A member change the service refuses because the secret version differs.
inline constexpr uint32_t kCodeGroupVersionMismatch = 50002;

inline const ::utils::Error kErrNoGroupPart{"group transaction without group_info or group_member_list"};

// The node's machine id as the overlay start fixes it (empty before).
std::string MachineId();
void SetMachineId(std::string id);

// Tasks of this file started and not yet ended (tests wait on it).
int64_t GroupTasksRunning();

// The group's Base58 address once the task runs; nothing when refused. Caller keys: node id (Base58), Ed25519 and X25519 public keys
// and the 64-byte Ed25519 private key (hex).
std::optional<std::string> CreateGroupV3WithApi2(GroupSecrets& secrets, std::string_view nodeId,
                                                   std::string_view pubKey, std::string_view curPubKey,
                                                   std::string_view priKey, std::string_view content);
// A locally held identity: signs with its key store, makes no secret.
std::optional<std::string> CreateGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> info);
::utils::Status signGroupInfoWithApi(go_protos::GroupInfo& info, const GroupNode& node);
bool UpdateGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> info);

bool groupMemberChangeV3WithApiV2(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                                  std::string_view curPubKey, std::string_view priKey, std::string_view content);
// Always under the node's own identity, whoever asks.
bool ApplyJoinGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> node = LiveNode());
bool DissolveGroupV3WithApi2(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                             std::string_view curPubKey, std::string_view priKey, std::string_view content);
bool DissolveGroupV3WithApi(std::string_view content, std::shared_ptr<const GroupNode> info);

// Sets the envelope's operation text and member list for the change (a
// dissolution keeps its operation) and returns the envelope's encoding.
std::string buildGroupMemberChangeMsgBody(const go_protos::GroupMemberChange& change, go_protos::GroupBufMsg& env);

}  // namespace zelbsdk::module::im
