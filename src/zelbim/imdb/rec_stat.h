// Receipt states: which message versions of a conversation have been
// confirmed, as lists of inclusive version ranges per receipt kind. A
// conversation's state (`ChatCmnRecStat`) is the reference; each device of
// the user keeps its own state (`ChatRecStat`) of what it has been told, and
// the difference of the two is what the device still lacks.
//
// The JSON texts are a stored format: keys in the order written below, every
// key always present, an empty list written as null.
//
// Plain values and pure functions; safe from any thread on distinct values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json_writer.h"

namespace zelbim::imdb {

// Shared by the push-data and receipt stores.
inline const utils::Error& Err_PUSH_DATA_PARAM_ERR = ::utils::ErrorConstant("param error");
inline const utils::Error& Err_PUSH_DATA_MSG_PUSH_REC_EMPTY = ::utils::ErrorConstant("msg push rec is empty");

// Receipt kinds; valid kinds are 1 to 3.
inline constexpr int8_t CHAT_REC_STAT_INVALID = 0;
inline constexpr int8_t CHAT_REC_STAT_SEND = 1;
inline constexpr int8_t CHAT_REC_STAT_READ = 2;
inline constexpr int8_t CHAT_REC_STAT_SELF = 3;
inline constexpr int8_t CHAT_REC_STAT_MAX_CNT = 4;

// The most ranges of one kind that one device difference holds.
inline constexpr int MAX_REC_STAT_PUSH_CNT = 40;

// One inclusive range; in a time list `Time` is the read time of the range.
struct RecStat {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Time = 0;
  friend bool operator==(const RecStat&, const RecStat&) = default;
};
using RecStats = std::vector<RecStat>;

// {"min","max","t"}, every key written.
void WriteRecStats(utils::JsonWriter& w, const RecStats& list);

struct ChatCmnRecStat {
  std::string UserID;
  std::string ObjID;
  RecStats SendRecs;
  RecStats ReadRecs;
  RecStats SelfRecs;
  RecStats ReadTimeRecs;
  RecStats SelfTimeRecs;

  // {"userid","objid","s_recs","r_recs","self_recs","rt_recs","st_recs"}.
  std::string Json() const;
  // Keys match without regard to letter case; unknown keys are ignored and
  // null leaves a member as it is.
  static utils::Result<ChatCmnRecStat> Parse(std::string_view json);
  friend bool operator==(const ChatCmnRecStat&, const ChatCmnRecStat&) = default;
};

struct ChatRecStat {
  std::string UserID;
  std::string FriendID;
  std::string Mid;
  RecStats SendRecs;
  RecStats ReadRecs;
  RecStats SelfRecs;

  // {"userid","friendid","mid","s_recs","r_recs","self_recs"}.
  std::string Json() const;
  static utils::Result<ChatRecStat> Parse(std::string_view json);
  friend bool operator==(const ChatRecStat&, const ChatRecStat&) = default;
};

// Adds [min, max] to a receipt list: sorts l by Max in place and returns the
// merged list, where neighbours have at least one version missing between
// them. New ranges carry time 0; two joined ranges keep the first one's time.
RecStats MergeRecStat(RecStats& l, int64_t min, int64_t max);

// Labels [min, max] with readTime in a time list (the read times when op is
// 2, the self times otherwise). Where the new range overlaps existing ones,
// the first existing range it reaches in ascending order keeps its time on
// the overlap and the new time wins over the ranges after it.
utils::Status updateChatCmnReadTime(ChatCmnRecStat* rec, int64_t min, int64_t max, int64_t readTime, int op);

// The ranges of c that d does not cover, highest first, at most
// MAX_REC_STAT_PUSH_CNT of them. d is sorted by Max descending in place.
RecStats RecStatDifference(const RecStats& c, RecStats& d);

// Splits the ranges of rs along the time ranges of t and gives each covered
// part its read time; uncovered parts keep theirs. Both come out ascending by
// Max; t is sorted in place.
RecStats AssignRecStatTimes(RecStats rs, RecStats& t);

}  // namespace zelbim::imdb
