// The chain host's shipped settings: every test of this binary runs with
// the key-store password they carry, as a host started from them does, and
// without one the witness keys stay locked.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "zelb_chain/config/config.h"

namespace zelb_chain::config {
namespace shipped_settings_test {
namespace {

std::string ShippedPassword() {
  std::ifstream in(std::string(ZELB_SOURCE_DIR) + "/conf/chain_host.json");
  if (!in) return {};
  const auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() ? j.value("pwd", std::string()) : std::string();
}

class ShippedPasswordEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SettingsForTests().Wallet_keystore_default_pwd = ShippedPassword(); }
};

[[maybe_unused]] const ::testing::Environment* const kShippedPasswordEnvironment =
    ::testing::AddGlobalTestEnvironment(new ShippedPasswordEnvironment);

TEST(ChainShippedSettings, CarryTheKeyStorePassword) {
  EXPECT_FALSE(ShippedPassword().empty());
  EXPECT_EQ(Settings().Wallet_keystore_default_pwd, ShippedPassword());
}

TEST(ChainShippedSettings, NoPasswordLeavesTheWitnessKeysLocked) {
  const std::string saved = Settings().Wallet_keystore_default_pwd;
  SettingsForTests().Wallet_keystore_default_pwd.clear();
  auto unset = WitnessKeystorePassword();
  SettingsForTests().Wallet_keystore_default_pwd = saved;
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error(), kErrKeystorePwdUnset);
  EXPECT_NE(unset.error().message().find("\"pwd\""), std::string::npos);
  ASSERT_TRUE(WitnessKeystorePassword().has_value());
  EXPECT_EQ(*WitnessKeystorePassword(), saved);
}

}  // namespace
}  // namespace shipped_settings_test
}  // namespace zelb_chain::config
