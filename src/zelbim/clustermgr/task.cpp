#include "zelbim/clustermgr/task.h"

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

}  // namespace zelbim::clustermgr
