// Single-chat push data: which messages of a conversation one device of the
// receiving user still lacks. A device's push record (the version ranges
// pushed to it) is stored as JSON under "single_chat_<user>_<friend>_<machine>"
// in the user's database; a record that claims more than the conversation
// holds is cut back and stored. At most 40 messages per call, newest first,
// never below the device's push minimum. Versions are the senders' stamps,
// so they are compared, never counted: the batch and the push window count
// messages.
//
// Safe from any thread; the repair runs under the user's stripe of the
// package key lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/imdb/push_ranges.h"
#include "zelbim/imdb/rec_stat_store.h"
#include "zelbim/imdb/single_chat.h"

namespace zelbim::imdb {

inline constexpr int kPushDataBatch = 40;

struct MsgSingleChatPushRec {
  std::string UserID;
  std::string FriendID;
  std::string Mid;
  int64_t Min = 0;
  int64_t Max = 0;
  std::vector<MsgRangeRec> Ranges;

  // {"userid","friendid","mid","min","max","ranges"}; no ranges: null.
  std::string Json() const;
  // Null ranges are left out.
  static utils::Result<MsgSingleChatPushRec> Parse(std::string_view json);
  friend bool operator==(const MsgSingleChatPushRec&, const MsgSingleChatPushRec&) = default;
};

std::string BuildSingleChatPushRecKey(std::string_view userID, std::string_view friendID,
                                      std::string_view machineId);

// userID and friendID are Base58 address texts.
utils::Result<std::vector<MsgIndex>> GetChatNeedPushData(std::string_view userID, std::string_view friendID,
                                                         std::string_view machineId, const DBSource& dbs = {});
// The collection step over a record already read.
utils::Result<std::vector<MsgIndex>> getSingleChatPushMsgs(const MsgSingleChatPushRec* rec, std::string_view userID,
                                                           std::string_view friendID, std::string_view machineId,
                                                           int64_t pushMin, int64_t latest,
                                                           const DBSource& dbs = {});
utils::Status DelChatPushRec(std::string_view userID, std::string_view friendID, std::string_view machineId,
                             const DBSource& dbs = {});

}  // namespace zelbim::imdb
