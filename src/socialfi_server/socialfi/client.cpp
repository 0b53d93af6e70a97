#include "socialfi_server/socialfi/client.h"

#include <atomic>

#include "rive2duraz/area.h"

namespace socialfi {
namespace {

std::atomic<std::shared_ptr<rive2duraz::Area>>& held() {
  static std::atomic<std::shared_ptr<rive2duraz::Area>> a;
  return a;
}

}  // namespace

std::shared_ptr<rive2duraz::Area> GetArea() { return held().load(); }

bool RegisterIMClient(const std::shared_ptr<rive2duraz::Area>& area) {
  if (!area) return false;
  held().store(area);
  return area->WaitAutonomyFinish(area->Stop());
}

}  // namespace socialfi
