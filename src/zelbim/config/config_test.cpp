#include "zelbim/config/config.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace zelbim::config {
namespace {

TEST(ConfigTest, DefaultsAndDerivedSettings) {
  Settings s;
  s.PushUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(Configure(s));
  const Settings& got = Get();
  EXPECT_FALSE(Configure(Settings{}));  // fixed once read
  EXPECT_EQ(got.PushUrl, "http://127.0.0.1:1");
  EXPECT_EQ(got.KeystoreFileAbsPath, "conf/wallet.bin");
  EXPECT_EQ(got.KeystoreFileAbsPathOld, "conf/keystore.key");
  // SHA-256 of "zelb" (sha256sum).
  EXPECT_EQ(utils::HexEncode(got.AreaName), "ebf0ac11c0c935f5888999a846c65e1f6f8e566775390822b437aa7871eecaf3");
  EXPECT_NE(got.NetType, "release");
  EXPECT_TRUE(got.CloudUrl.empty());
  EXPECT_TRUE(got.ZelbCenterHost.empty());
  EXPECT_FALSE(got.BackupRun);
  EXPECT_TRUE(got.ForbiddenArea.empty());
  EXPECT_EQ(got.HttpTimeout, std::chrono::seconds(10));
  EXPECT_EQ(&Get(), &got);
}

}  // namespace
}  // namespace zelbim::config
