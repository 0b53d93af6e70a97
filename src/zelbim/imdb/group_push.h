// Group push records: per device of a group member and per stream, which
// sequences the device is to receive and which it already has, and the
// selection of the next batch (at most 40) to push to it, cutting back a
// record that claims more than the group holds.
//
// Safe to call from many tasks; the writes of one group's records run under
// its stripe of the package key locker.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/key_locker.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/imdb/push_ranges.h"
#include "zelbim/imdb/rec_stat.h"

namespace zelbim::imdb {

// Err_PUSH_DATA_PARAM_ERR and Err_PUSH_DATA_MSG_PUSH_REC_EMPTY: rec_stat.h.
inline const utils::Error& Err_PUSH_DATA_MIN_VERSION_ERR = ::utils::ErrorConstant("msg push rec min version err");

inline constexpr int64_t GROUP_MSG_MAX_SIGLE_PUSH_CNT = 40;
inline constexpr int64_t CORRECTION_PUSH_RANGE_VALUE = 200;
// Skips the correction; nothing sets it.
inline std::atomic<bool> TestSwitcher{false};

// The messaging database's key locker of users and groups (1,000 stripes).
utils::KeyLocker& PackageKeyLocker();

struct MsgPushRec {
  std::string GroupID;
  std::string Addr;
  std::string Mid;
  int64_t PushMin = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  std::optional<std::vector<MsgRangeRec>> Ranges;  // null on the wire when never set
  friend bool operator==(const MsgPushRec&, const MsgPushRec&) = default;
};
std::string MsgPushRecJson(const MsgPushRec& rec);
utils::Result<MsgPushRec> ParseMsgPushRec(std::string_view json);

// "g_chat_%s_%s_%s" or "g_sys_%s_%s_%s" of group, member and machine.
std::string GroupPushRecKey(std::string_view groupText, std::string_view memberText, std::string_view machineId,
                            bool sys);

utils::Status SetGroupPushDataMinValue(std::string_view groupText, std::string_view memberText,
                                       std::string_view machineId, int64_t minSeq, bool sys, bool lock);
// The next messages to push to the device; empty without an error when
// nothing is to be pushed.
utils::Result<std::vector<GroupNewUserMessage>> GetNeedPushData(std::string_view groupText,
                                                                std::string_view memberText,
                                                                std::string_view machineId, bool sys);

// Records what a device has answered for: on the system stream "max"
// follows the sequences delivered without a gap from where the stream
// starts for the device, on the normal stream the delivered sequences join
// the ranges. Without it a pusher would offer the same batch forever.
utils::Status MarkGroupPushDelivered(std::string_view groupText, std::string_view memberText,
                                     std::string_view machineId, bool sys, std::vector<int64_t> seqs);

}  // namespace zelbim::imdb
