// Key prefixes, key builders and named limits of the messaging database.
// Records of every kind share one store per virtual cluster, so each family
// has its own prefix; keys are plain byte joins, with no separator or length
// prefix. These bytes are a stored format.
//
// Constants and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbim::imconfig {

using namespace std::string_view_literals;

// addr: a raw 32-byte address; conv: the conversation address of two users.
inline constexpr std::string_view DBKEYPRE_userinfo = "\x01"sv;               // + addr
inline constexpr std::string_view DBKEY_user_msg_new = "\x65"sv;              // + conv, sorted set
inline constexpr std::string_view DBKEYPRE_addr_data_new = "\x65"sv;          // + addr + type, hash
inline constexpr std::string_view DBKEYPRE_addr_data_new_version = "\x66"sv;  // + Base58 addr + type
inline constexpr std::string_view DBKEYPRE_groupinfo = "\x08"sv;              // + group address
inline constexpr std::string_view DBKEYPRE_user_proxy = "\x14"sv;             // + addr, hash
inline constexpr std::string_view DBKEY_user_msg_index = "\x18"sv;            // + machine id + conv
inline constexpr std::string_view DBKEY_user_msg_copy_index = "\xf2"sv;       // + machine id + conv
inline constexpr std::string_view DBKEY_user_msg_content = "\x19"sv;          // + conv, hash
inline constexpr std::string_view DBKEY_user_msg_ver = "msg_ver"sv;           // + conv
inline constexpr std::string_view DBKEY_user_msg_min_ver = "msg_min_ver"sv;   // + conv [+ machine id]
inline constexpr std::string_view DBKEY_sync_msg_apply_index = "\x1a\x19"sv;  // + conv
inline constexpr std::string_view DBKEY_ScanLoginQr = "\x23"sv;               // alone, set
inline constexpr std::string_view DBKEY_SetChamberData = "\x24"sv;            // + node + "ms"
inline constexpr std::string_view DBKEY_SetChamberMemberData = "\x25"sv;      // + node + "mm"
inline constexpr std::string_view DBKEY_OperatesData = "\x26"sv;              // + node + "op"
inline constexpr std::string_view DBKEY_ChamberVersionAll = "\x27"sv;         // + node + "chamberVerAll"
inline constexpr std::string_view DBKEY_GroupApplyJoin = "\x28"sv;            // + group address, set
inline constexpr std::string_view DBKEY_BindNodeDomain = "\x2a"sv;            // + domain + decimal version
inline constexpr std::string_view DBKEY_UserBindNodeDomain = "\x2b"sv;        // + node + 8-byte BE version
inline constexpr std::string_view DBKEY_DelFileMsg = "\x31"sv;                // + "delfile", hash

// Followed by a user's raw address: the common-record key of friend wakes.
inline constexpr std::string_view UserAddrFriends = "UserAddrFriends"sv;
inline constexpr std::string_view ToBeUploadDataKey = "ToBeUploadData"sv;
inline constexpr int32_t ToBeUploadDataCmdFriend = 1;

// "ToBeUploadData:<address text>:<cmd>", the hash of a user's pending uploads.
std::string BuildToBeUploadDataKey(std::string_view addr_text, int32_t cmd);

// Builders over the conversation of from and to; either order gives one key.
std::string BuildDBKeyUserMsgIndexNew(std::string_view from, std::string_view to);
std::string BuildUserMsgContentKey(std::string_view from, std::string_view to);
std::string BuildUserMsgVerKey(std::string_view from, std::string_view to);
std::string BuildUserMsgMinVerKey(std::string_view from, std::string_view to);
std::string BuildUserMsgPushMinVerKey(std::string_view from, std::string_view to, std::string_view machine_id);
std::string BuildUserApplyMsgContentKey(std::string_view from, std::string_view to);

// Named limits.
inline constexpr int NickName_max_length = 16;
inline constexpr int Page_count = 100;
inline constexpr int64_t Msg_expire = 2592000;  // 30 days in seconds
inline constexpr int Msg_MAX_limit = 1000;
inline constexpr int Max_Group_Member_Len = 10000;
inline constexpr int64_t CloudDelTimeDuration = 604800;  // 7 days in seconds
inline constexpr int ERROR_GROUP_ERR = 400;
inline constexpr int ERROR_GROUP_MAX_LEN = 50001;
inline constexpr int ERROR_GROUP_VER = 50002;
inline constexpr int MSG_PULL_TASK_CNT = 10;
inline constexpr int MSG_DEFAULT_PUSH_CNT = 40;
inline constexpr int64_t BROKER_DATA_MAX_SIZE = 4194304;  // 4 MiB
inline constexpr int64_t VIRTUAL_CLUSTER_CNT = 1000;
inline constexpr int CLUSTER_PUSH_NODE_SEQ_MAX_DIFF_CNT = 500;

}  // namespace zelbim::imconfig
