#include "zelbim/clustermgr/task.h"

#include <atomic>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "zelbim/protos/checksums.h"

namespace zelbim::clustermgr {

void Task::BuildHash() {
  if (LogIndex == 0) {
    Hash = go_protos::NewUuidText();
    return;
  }
  Hash = fmt::format("{}_{}_{}", keystore::adapter::base58::Encode(To), ClusterId, LogIndex);
}

namespace {
std::atomic<std::shared_ptr<TaskManagerInfo>>& Transfer() {
  static auto* t = new std::atomic<std::shared_ptr<TaskManagerInfo>>();
  return *t;
}
}  // namespace

void SetTaskManagerTransfer(std::shared_ptr<TaskManagerInfo> m) { Transfer().store(std::move(m)); }
std::shared_ptr<TaskManagerInfo> TaskManagerTransfer() { return Transfer().load(); }

}  // namespace zelbim::clustermgr
