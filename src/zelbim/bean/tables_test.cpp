#include "zelbim/bean/tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelbim::bean {
namespace {

TEST(DeviceTableTest, DeviceIsOnline) {
  auto devices = std::make_shared<DeviceMap>();
  go_protos::DeviceProxy on;
  on.MachineId = "on";
  on.IsOnline = true;
  on.ProxyId = "p";
  go_protos::DeviceProxy off;
  off.MachineId = "off";
  (*devices)["on"] = on;
  (*devices)["off"] = off;
  AllDeviceProxyData().Put("userA", devices);

  struct Case {
    const char* addr;
    const char* machine;
    bool present;
    bool online;
  };
  const Case cases[] = {
      {"userA", "on", true, true},
      {"userA", "off", true, false},
      {"userA", "gone", false, false},
      {"nobody", "on", false, false},
  };
  for (const Case& c : cases) {
    auto rec = DeviceIsOnline(c.addr, c.machine);
    EXPECT_EQ(rec.has_value(), c.present) << c.addr << " " << c.machine;
    EXPECT_EQ(IsOnline(rec), c.online) << c.addr << " " << c.machine;
    if (rec) {
      EXPECT_EQ(rec->MachineId, c.machine);
    }
  }
  AllDeviceProxyData().Erase("userA");
  EXPECT_FALSE(DeviceIsOnline("userA", "on"));
}

TEST(DeviceTableTest, LookupsWaitForAChangeUnderTheStripe) {
  auto devices = std::make_shared<DeviceMap>();
  AllDeviceProxyData().Put("userB", devices);
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto rec = DeviceIsOnline("userB", "m");
        // A record is either absent or complete: both fields change together.
        if (rec) {
          EXPECT_EQ(rec->IsOnline, rec->Version % 2 == 1);
        }
      }
    });
  }
  for (int v = 0; v < 2000; ++v) {
    std::lock_guard stripe(AllDeviceProxyDataLock().Lock("userB"), std::adopt_lock);
    auto& rec = (*devices)["m"];
    rec.MachineId = "m";
    rec.Version = v;
    rec.IsOnline = v % 2 == 1;
  }
  stop = true;
  for (auto& t : readers) t.join();
  AllDeviceProxyData().Erase("userB");
}

TEST(DeviceTableTest, RecencyOrder) {
  DeviceTable t;
  for (const char* u : {"u1", "u2", "u3"}) t.Put(u, std::make_shared<DeviceMap>());
  EXPECT_EQ(t.Oldest(2), (std::vector<std::string>{"u1", "u2"}));
  ASSERT_NE(t.Find("u1"), nullptr);  // a hit counts as use
  EXPECT_EQ(t.Oldest(5), (std::vector<std::string>{"u2", "u3", "u1"}));
  t.Put("u2", std::make_shared<DeviceMap>());
  EXPECT_EQ(t.Oldest(1), (std::vector<std::string>{"u3"}));
  t.Erase("u3");
  t.Erase("absent");
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(t.Oldest(5), (std::vector<std::string>{"u1", "u2"}));
  t.Put("u4", nullptr);  // nothing to enter
  EXPECT_EQ(t.Find("u4"), nullptr);
}

TEST(BackupSwitchTest, LaterTypeReplaces) {
  SetBackupFile("k", BackupMsg);
  EXPECT_EQ(UserBackupFileConfig().Get("k"), 1);
  SetBackupFile("k", BackupKV);
  EXPECT_EQ(UserBackupFileConfig().Get("k"), 2);
  EXPECT_FALSE(UserBackupFileConfig().GetAndHave("absent"));
}

}  // namespace
}  // namespace zelbim::bean
