// Test helper: a registry of its own on a fake clock, with passes on demand,
// deliveries in the pass's own task, its own notice cache, and the cluster
// manager's answer (the only fake) switchable.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/group/handler/testing/manual_ticks.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/tools/expire_cache.h"

namespace zelbim::group::handler::testing {

struct RegistryEnv {
  explicit RegistryEnv(bool pusherRole = false) : notices(std::chrono::seconds(60), 1000, &clock) {
    pusher = pusherRole;
    clock.Advance(std::chrono::seconds(1700000000));
    msgpool::SetPusherCheck([this](std::string_view) { return pusher.load(); });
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
    msgpool::SetPusherCheck(nullptr);
  }

  rive2duraz::engine::testing::FakeClock clock;
  tools::ExpireCache notices;
  std::atomic<bool> pusher{false};
  std::shared_ptr<ManualTicks> ticks = std::make_shared<ManualTicks>();
  std::shared_ptr<ManualTicks> sweepTicks = std::make_shared<ManualTicks>();
  std::shared_ptr<GroupRegistry> reg;
};

}  // namespace zelbim::group::handler::testing
