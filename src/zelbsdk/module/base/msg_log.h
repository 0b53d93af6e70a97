// The client-message log in the local store: results pushed to the client
// that must survive a restart. Indexes 1 to 10 are fixed slots given by
// callers; 11 onwards are handed out by a counter kept in the store.
//
// Safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "utils/ledis/ledis.h"
#include "utils/thread_annotations.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::module::base {

inline constexpr int64_t kMsgFixedSlots = 10;

class ClientMsgLog {
 public:
  // store: the store to use at each call; null while none is open.
  explicit ClientMsgLog(std::function<::utils::ledis::DB*()> store) : store_(std::move(store)) {}

  // The next log index: one past the stored counter, never below 11.
  int64_t NextKey();
  // Adds one item; index 0 takes the next index. While not everything is
  // read, collect and chamber items past the fixed slots are held back.
  void Add(const utils::CHMsg& ch, int64_t index);
  // Marks the log as read through and moves the held-back items in.
  void UpdateIsAllRead(bool read, std::span<const std::string> method);
  // For callers that want new collect and chamber items held back.
  void ClearIsAllRead();
  bool IsAllRead();

 private:
  std::function<::utils::ledis::DB*()> store_;
  ::utils::Mutex syncMsgNextKeyLock;
  int64_t nextMsgKey GUARDED_BY(syncMsgNextKeyLock) = 0;
  ::utils::Mutex lockAddMsgToLocalDb;
  bool isAllRead GUARDED_BY(lockAddMsgToLocalDb) = true;
};

// The process's log over the SDK's store.
ClientMsgLog& MsgLog();
int64_t getMsgNextKey();
void AddMsgToLocalDb(const utils::CHMsg& ch, int64_t index);
void UpdateIsAllRead(bool read, std::span<const std::string> method = {});

}  // namespace zelbsdk::module::base
