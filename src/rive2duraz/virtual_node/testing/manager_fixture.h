// A virtual-node manager for tests: own address A(0), an area latch the test
// sets, a hand-moved clock and waits where one second lasts `second`.
#pragma once

#include <memory>
#include <stop_token>

#include "rive2duraz/virtual_node/testing/fixtures.h"
#include "rive2duraz/virtual_node/vnode_manager.h"

namespace rive2duraz::virtual_node::testing {

struct ManagerFixture {
  explicit ManagerFixture(std::chrono::nanoseconds second = std::chrono::milliseconds(1))
      : m(std::make_unique<VnodeManager>(A(0), area.get_token(), latch, Timing{&clock, second})) {}

  FakeMonoClock clock;
  std::shared_ptr<AutonomyLatch> latch = std::make_shared<AutonomyLatch>();
  std::stop_source area;
  std::unique_ptr<VnodeManager> m;
};

}  // namespace rive2duraz::virtual_node::testing
