/*
 * Keeps the last registered area in one process-wide atomic slot, which GetArea reads while
 * registration may still be waiting.
 */
#include "socialfi_server/socialfi/client.h"

#include <atomic>

#include "rive2duraz/area.h"

namespace socialfi {
namespace {

std::atomic<std::shared_ptr<rive2duraz::Area>>& held() {
  static auto* const a = new std::atomic<std::shared_ptr<rive2duraz::Area>>();  // lives for the process
  return *a;
}

}  // namespace

std::shared_ptr<rive2duraz::Area> GetArea() { return held().load(); }

bool RegisterIMClient(const std::shared_ptr<rive2duraz::Area>& area) {
  if (!area) return false;
  // Stored before the wait and left there when the wait returns false.
  held().store(area);
  return area->WaitAutonomyFinish(area->Stop());
}

}  // namespace socialfi
