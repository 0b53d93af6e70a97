// Test helper: a registry of its own on a fake clock, with passes on demand,
// deliveries in the pass's own task, its own notice cache, and the cluster
// manager's answer (the only fake) switchable.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "utils/expire_cache.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/group/handler/testing/manual_ticks.h"
#include "zelbim/msgpool/msg_pool.h"

namespace zelbim::group::handler::testing {

// This node is the pusher of every group while the flag is set.
class PusherByFlag final : public clustermgr::testing::FakeClusterManager {
 public:
  explicit PusherByFlag(const std::atomic<bool>& flag) : flag_(flag) {}
  std::optional<clustermgr::DbCluster> Cluster(int64_t) const override {
    clustermgr::DbCluster c;
    c.inCluster = true;
    c.sortNodes = {flag_.load() ? SelfId() : std::string("other")};
    return c;
  }

 private:
  const std::atomic<bool>& flag_;
};

struct RegistryEnv {
  explicit RegistryEnv(bool pusherRole = false) : notices(std::chrono::seconds(60), 1000, &clock) {
    pusher = pusherRole;
    clock.Advance(std::chrono::seconds(1700000000));
    cluster = std::make_shared<PusherByFlag>(pusher);
    clustermgr::SetClusterManager(cluster);
    GroupRegistry::Options o;
    o.clock = &clock;
    o.ticks = ticks;
    o.sweepTicks = sweepTicks;
    o.spawn = [](std::function<void()> f) { f(); };
    o.noticeCache = &notices;
    reg = GroupRegistry::New(std::move(o));
  }
  ~RegistryEnv() {
    ticks->Close();
    sweepTicks->Close();
    EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return ticks->Loops() == 0; }));
    clustermgr::SetClusterManager(nullptr);
  }

  rive2duraz::engine::testing::FakeClock clock;
  utils::ExpireCache notices;
  std::atomic<bool> pusher{false};
  std::shared_ptr<PusherByFlag> cluster;
  std::shared_ptr<ManualTicks> ticks = std::make_shared<ManualTicks>();
  std::shared_ptr<ManualTicks> sweepTicks = std::make_shared<ManualTicks>();
  std::shared_ptr<GroupRegistry> reg;
};

}  // namespace zelbim::group::handler::testing
