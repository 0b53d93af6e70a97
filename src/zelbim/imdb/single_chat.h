// The single-chat message store. A conversation of two users is keyed by
// their conversation address C (both directions share it); all its records
// live in the database the caller hands in:
//   0x65 + C          sorted set: version -> SHA3-256 digest of the content
//   0x19 + C          hash: digest -> the message's record encoding
//   0x19 + C "exist"  hash: digest -> 0x01, kept through deletes
//   "msg_ver" + C, "msg_min_ver" + C [+ machine id]: 8-byte counters
//   0x1a 0x19 + C     the pending application message, JSON {"Score","Member"}
//   0x18 + M + C, 0xf2 + M + C: a device's index and copy index (read only)
//
// Database operations are atomic one by one; saves of one conversation are
// serialised here, so a digest is stored once. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/rec_stat_store.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::imdb {

// (version, content digest).
using MsgIndex = utils::ledis::ScorePair;

inline constexpr std::size_t kMaxMsgContent = 1048576;
inline constexpr int64_t kFirstMsgVersion = 10001;
inline constexpr int64_t kMsgPushWindow = 10000;
inline constexpr int maxMsgLen = 2000;
inline constexpr std::string_view kApplyMsgCmd = "11";
inline constexpr std::string_view kDelKeepApplyCmd = "-1";

inline const utils::Error& kErrContentTooMax = ::utils::ErrorConstant("content length is too max");
inline const utils::Error& kErrMsgHashExist = ::utils::ErrorConstant("msgHash is exist");

// Checks the size, then addMsgNew.
utils::Result<MsgIndex> SaveUserMsgNew(db::IDB& db, bean::UserMessage& msg);
// Sets the message's push minimum (in its Ext) and stores it unless its
// digest was stored in the conversation before.
utils::Result<MsgIndex> addMsgNew(db::IDB& db, bean::UserMessage& msg);

// The next version: 10,001 when nothing is stored (or on a read error).
int64_t GetSingleMsgIndex(db::IDB& db, std::string_view from, std::string_view to);
utils::Status SetSingleMsgIndex(db::IDB& db, std::string_view from, std::string_view to, int64_t version);
int64_t GetSingleMsgMinIndex(db::IDB& db, std::string_view from, std::string_view to);
utils::Status SetSingleMsgMinIndex(db::IDB& db, std::string_view from, std::string_view to, int64_t version);
// A device without its own minimum takes the conversation's, which is stored.
int64_t GetSingleMsgPushMinIndex(db::IDB& db, std::string_view from, std::string_view to,
                                 std::string_view machineId);
// Stores the larger of version and the conversation minimum.
utils::Status SetSingleMsgPushMinIndex(db::IDB& db, std::string_view from, std::string_view to, int64_t version,
                                       std::string_view machineId);

// Removes the messages of versions [start, end] from the index, and the
// contents too when start is 0. With cmd "-1" the newest message of the
// range survives when it is an application message. The "exist" marks stay.
void DelMsgNew(db::IDB& db, std::string_view from, std::string_view to, int64_t start, int64_t end,
               std::string_view cmd);
utils::Status AddApplyMsg(db::IDB& db, std::string_view from, std::string_view to, const MsgIndex& entry);
utils::Status DelApplyMsg(db::IDB& db, std::string_view from, std::string_view to);

// The device's index, newest first, at most maxMsgLen entries.
utils::Result<std::vector<MsgIndex>> GetAddrMachineMsgNewIndex(db::IDB& db, std::string_view from,
                                                               std::string_view to, std::string_view machineId);
// Empties the device's index.
utils::Status ClearAddrMachineMsgNewIndex(db::IDB& db, std::string_view from, std::string_view to,
                                          std::string_view machineId);
utils::Result<int64_t> GetAddrMachineMsgNewCopyIndex(db::IDB& db, std::string_view from, std::string_view to,
                                                     std::string_view machineId);
// (copy index, whether it differs from the newest version); (0, false)
// when the conversation holds nothing.
std::pair<int64_t, bool> CheckAddrMachineMsgIsCopy(db::IDB& db, std::string_view from, std::string_view to,
                                                  std::string_view machineId);

// The stored encoding; nothing when absent.
utils::Result<std::optional<std::string>> GetUserMessageByMember(db::IDB& db, std::string_view from,
                                                                 std::string_view to, std::string_view digest);
utils::Status DelUserMessageByMember(db::IDB& db, std::string_view from, std::string_view to,
                                     std::span<const std::string> digests);

// The user-record store's read of a user's address data: the encoded
// NewUserMessageListBase of the items the query asks for.
using GetAddrData1Func =
    std::function<utils::Result<std::string>(db::IDB&, const go_protos::NewUserMessageBase& query)>;

// The user's friend items newer than deviceVersion (checked signatures
// only), LocalVersion the highest version among the items read; nothing
// when the address data cannot be read or decoded.
std::optional<go_protos::NewAddressDataList> GetFriendListByVer(db::IDB& db, std::string_view addr,
                                                               int64_t deviceVersion,
                                                               const GetAddrData1Func& getAddrData1);

// Entries of versions [start, end] of the conversation, newest first, from
// the database of from's Base58 text.
utils::Result<std::vector<MsgIndex>> GetChatMsgList(std::string_view from, std::string_view to, int64_t start,
                                                    int64_t end, int count, int offset, const DBSource& dbs = {});

}  // namespace zelbim::imdb
