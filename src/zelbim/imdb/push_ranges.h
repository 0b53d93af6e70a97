// Which message numbers a device still lacks: the push records of single
// and group chats keep the ranges a device holds, and both pushes pick the
// next numbers to send the same way, newest first, a batch at a time.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zelbim::imdb {

struct MsgRangeRec {
  int64_t Min = 0;
  int64_t Max = 0;
  friend bool operator==(const MsgRangeRec&, const MsgRangeRec&) = default;
};

// The numbers Lo to Hi, both included.
struct SeqSpan {
  int64_t Lo = 0;
  int64_t Hi = 0;
  friend bool operator==(const SeqSpan&, const SeqSpan&) = default;
};

// A device that holds no range: the newest batch numbers up to latest, none
// below pushMin (only latest itself when pushMin is above it).
SeqSpan NewestSpan(int64_t latest, int64_t pushMin, int64_t batch);

// A device that holds ranges: the gaps below latest that no range covers,
// the newest gap first, batch numbers at the most and none below pushMin;
// the walk ends at the first gap that reaches pushMin. Numbers left over
// after the last range come from below it, down to tailFloor (at least 1).
std::vector<SeqSpan> GapSpans(std::vector<MsgRangeRec> ranges, int64_t latest, int64_t pushMin, int64_t batch,
                              int64_t tailFloor);

}  // namespace zelbim::imdb
