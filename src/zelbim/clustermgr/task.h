// One task of a cluster's task pump, as the messaging service hands it on.
//
// A plain value; not safe to change from two threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace zelbim::clustermgr {

struct Task {
  std::string To;  // receiver address, raw bytes
  int MsgId = 0;
  std::string Data;
  std::string Hash;
  int ClusterId = 0;
  int64_t LogIndex = 0;  // 0: not from the cluster log
  int64_t Round = 0;

  // "<Base58 of To>_<ClusterId>_<LogIndex>", so a replayed log entry keeps
  // its hash; a fresh random UUID text when the task has no log index.
  void BuildHash();
};

}  // namespace zelbim::clustermgr
