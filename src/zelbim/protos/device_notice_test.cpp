#include "zelbim/protos/device_notice.h"

#include <gtest/gtest.h>

namespace go_protos {
namespace {

TEST(DeviceNotice, Keys) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(AuthLoginNoticeKey("U", "m1"), "P2pNoticeTypeAuthLoginUm1");
  EXPECT_EQ(DevProxyNoticeKey("U", "m1", uuid, false), "Um1" + uuid);
  EXPECT_EQ(DevProxyNoticeKey("U", "m1", uuid, true), "Um1GetDeviceProxyList" + uuid);
  EXPECT_EQ(DevDataNoticeKey("U", "m1", 12), "devUm112");
  EXPECT_EQ(DevDataNoticeKey("U", "m1", -1), "devUm1-1");
}

TEST(DeviceNotice, TempMachineId) {
  struct Case {
    const char* machine_id;
    bool want;
  } cases[] = {
      {"", false},
      {"_temp", false},
      {"_tempx", false},
      {"x_temp", true},
      {"ab_temp", true},
      {"machine-1_temp_9", true},
      {"_temp_temp", true},
      {"x_tem", false},
      {"x_TEMP", false},
      {"xtemp", false},
      {"m1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine_id);
    EXPECT_EQ(IsTempMachineId(c.machine_id), c.want);
  }
}

TEST(DeviceNotice, CleanupKeep) {
  struct Case {
    const char* machine_id;
    bool ok;
    std::set<std::string> keep;
  } cases[] = {
      {R"({"m1":1,"m2":true})", true, {"m1", "m2"}},
      {"{}", true, {}},
      {"", false, {}},
      {"m1", false, {}},
      {R"({"m1":1)", false, {}},
      {R"(["m1"])", false, {}},
      {"null", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine_id);
    DeviceProxy p;
    p.Version = kDeviceCleanupVersion;
    p.MachineId = c.machine_id;
    ASSERT_TRUE(IsDeviceCleanup(p));
    auto got = DeviceCleanupKeep(p);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.keep);
    } else {
      EXPECT_TRUE(got.error() == kErrDeviceCleanupJson);
    }
  }
}

}  // namespace
}  // namespace go_protos
