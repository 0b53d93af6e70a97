// The per-group records of the messaging database that are neither messages
// nor member lists: a group's profile and its dissolution, the registry of
// official groups and its announce to the cluster, the two talk lists, a
// member device's group version record, a user's state in each group, and
// the set of message hashes already seen.
//
// Every function is safe to call from many tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/msg_ids.h"

namespace zelbim::imdb {

using rive2duraz::nodestore::address::AddressNet;
using IDBPtr = std::shared_ptr<db::IDB>;

inline const utils::Error& Err_Rec_Param_Invalid = ::utils::ErrorConstant("参数错误");
inline const utils::Error& Err_Rec_Not_Exist = ::utils::ErrorConstant("记录信息不存在");
inline const utils::Error& Err_UGS_User_Id_Invalid = ::utils::ErrorConstant("用户id不合法");
inline const utils::Error& Err_UGS_No_Rec = ::utils::ErrorConstant("记录信息不存在");
inline const utils::Error& Err_Group_Mem_DB_Invalid = ::utils::ErrorConstant("数据库尚未初始化");

inline constexpr std::string_view OfficialGroupIdKey = "OfficialGroupIdKey";
inline constexpr std::string_view kAllNodesDB = "allNodes__";
inline constexpr std::string_view kUserGroupStatePrefix = "user_group_state";
using msgid::MSGID_imnew_save_official_group_id;  // the announce
inline constexpr std::chrono::seconds kOfficialIdAnnounceWait{10};

using UserGroupState = int64_t;
inline constexpr UserGroupState USER_GROUP_STATE_INVALID = 0;
inline constexpr UserGroupState USER_GROUP_STATE_JOIN = 1;
inline constexpr UserGroupState USER_GROUP_STATE_LEAVE = 2;
inline constexpr UserGroupState USER_GROUP_STATE_MAX_COUNT = 3;

struct GroupStateRes {
  AddressNet GroupId;
  UserGroupState State = USER_GROUP_STATE_INVALID;
};

// The profile key: the group-info prefix and the raw group address.
std::string GroupInfoKey(const AddressNet& group);

// The stored profile of a group from its own database; empty when absent.
utils::Result<std::string> GetGroupInfo_DB(const AddressNet& addr);
// Version + 1 and status "3", stored in dbConn; an unknown group is stored
// with version 1.
utils::Status DissolveGroupDB(const IDBPtr& dbConn, const AddressNet& addr);

// False the first time a hash is offered, true while it is remembered.
bool IsDelMsgAndStore(std::string_view msgHash);
// How long a seen hash is remembered: far beyond any resend of a message.
inline constexpr std::chrono::hours kSeenHashRetention{72};
// The seen-hash set's clock (tests); the real one by default.
void SetSeenHashClock(utils::Clock* clock);
size_t SeenHashCount();

utils::Result<int64_t> SetOfficialGroupId(std::string_view groupId);
utils::Result<std::vector<std::string>> GetOfficialGroupId();

// A known node of the messaging cluster, as the cluster manager lists it.
using clustermgr::RaftNode;
using clustermgr::RaftNodeState;
using clustermgr::RaftNodeState_AllReady;
using clustermgr::RaftNodeState_Initialized;
using clustermgr::RaftNodeState_Offline;
using clustermgr::RaftNodeState_Online;
using clustermgr::RaftNodeState_Service;

// What the official-id announce needs of the cluster manager and the
// overlay area; the service installs the real one when both exist.
class OfficialIdAnnounceLinks {
 public:
  virtual ~OfficialIdAnnounceLinks() = default;
  // The cluster manager's nodes in its order; nothing without a manager.
  virtual std::optional<std::vector<RaftNode>> RaftNodes() = 0;
  // This node's proxy node.
  virtual AddressNet OwnProxyId() = 0;
  // The area's routed request that waits for its reply up to timeout.
  virtual utils::Result<std::optional<std::string>> SendP2pMsgProxyWaitRequest(
      uint64_t msgId, const AddressNet& to, const std::optional<AddressNet>& toProxy, const AddressNet& fromProxy,
      std::string_view content, std::chrono::milliseconds timeout) = 0;
};
// Null: no area yet, so the announce fails as "node offline".
void SetOfficialIdAnnounceLinks(std::shared_ptr<OfficialIdAnnounceLinks> links);
// Whether a node (Base58 text) is one of the cluster manager's raft nodes;
// false without a cluster manager.
bool IsKnownClusterNode(std::string_view senderText);
// Sends the group id as 23011 to the first cluster node that is not
// offline and waits for the answer; failures are only logged.
void PushOfficialGroupId(std::string_view groupId);
// The announce's answer limit (a setting, kOfficialIdAnnounceWait by
// default; tests lower it).
void SetOfficialIdAnnounceWait(std::chrono::milliseconds wait);

std::vector<go_protos::GroupTalk> GetGroupForbiddenMemberList(std::string_view groupId);
std::vector<go_protos::GroupTalk> GetGroupDisableSendMsgMemberList(std::string_view groupId);

utils::Result<go_protos::GroupMemDevRec> GetGroupMemRec(const IDBPtr& dbConn,
                                                        const std::optional<AddressNet>& groupId,
                                                        const std::optional<AddressNet>& memId, std::string_view mid);
utils::Result<std::vector<GroupStateRes>> GetUserGroupState(const IDBPtr& dbConn,
                                                            const std::optional<AddressNet>& userId);
// A stored state is cached 30 days; an absent one is not, so a later join
// is seen at once.
utils::Result<int64_t> GetSingleUserGroupState(const IDBPtr& dbConn, std::string_view userId,
                                               std::string_view strGroupID);

}  // namespace zelbim::imdb
