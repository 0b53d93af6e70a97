#include "zelbstorage/areaspace/handles.h"

#include <gtest/gtest.h>

namespace zelbstorage::areaspace {
namespace {

TEST(Handles, UnsetAtStartAndConnectedOnlyWithAnArea) {
  EXPECT_EQ(Area(), nullptr);
  EXPECT_FALSE(KeyStore());
  EXPECT_FALSE(Connected());
  // A key store alone does not connect the client.
  SetKeyStore([] { return std::shared_ptr<keystore::v2::Keystore>(); });
  EXPECT_TRUE(KeyStore());
  EXPECT_FALSE(Connected());
  SetKeyStore(nullptr);
  std::lock_guard lock(TaskCenter().Lock);
  EXPECT_EQ(TaskCenter().Num, 0);
  EXPECT_TRUE(TaskCenter().Tasks.empty());
}

}  // namespace
}  // namespace zelbstorage::areaspace
