/*
 * Checks the reward schedule, the start-up completion, the list checks and the constant tables
 * against literal values. Init completes the settings once per process, so the tests that read
 * Settings() share one installed struct, built from the defaults; other lists under test are
 * passed to the checking functions directly. The one start that must fail runs in a child process.
 */
#include "zelb_chain/config/config.h"

#include <gtest/gtest.h>

#include <set>

#include "utils/hex.h"

namespace zelb_chain::config {
namespace {

TEST(ChainConfig, RewardBands) {
  // Several heights sit on the two sides of a band edge: 3 * 31,104,000 = 93,312,000 is the first
  // height of the third band, 93,311,999 the last of the second.
  struct Case {
    uint64_t height;
    uint64_t want;
  } cases[] = {
      {0, 810'000'000},          {31'103'999, 810'000'000}, {31'104'000, 710'000'000},
      {93'311'999, 710'000'000}, {93'312'000, 300'000'000}, {528'767'999, 20'000'000},
      {528'768'000, 10'000'000}, {964'223'999, 10'000'000}, {964'224'000, 0},
      {UINT64_MAX, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ClacRewardForBlockHeightFun(c.height), c.want) << c.height;
}

TEST(ChainConfig, InitFillsComputedValues) {
  Init();
  EXPECT_EQ(ERROR_deposit_witness.message(), "deposit shoud be:100000000000000");
  EXPECT_EQ(ERROR_deposit_free_gas.message(), "deposit shoud be:5000000000");
  EXPECT_EQ(ERROR_name_deposit.message(), "Domain name deposit is required at least1");
  EXPECT_EQ(Settings().AreaName.size(), 32u);
  EXPECT_EQ(Settings().DB_path, "wallet/data");
  EXPECT_EQ(Settings().DB_path_temp, "wallet/temp");
  EXPECT_EQ(Settings().SQLITE3DB_path, "conf/sqlite3.db");
  EXPECT_EQ(Settings().Store_temp, "store/temp");
  EXPECT_EQ(Settings().TxRateMap.at(Wallet_tx_type_pay).N, "TIMETOKEN_Tx");
  // A fifth of the burst: 8,000,000 / 5.
  EXPECT_EQ(Settings().ReqLimiterMap.at("sendtoaddress").Limit, 1'600'000u);
  EXPECT_EQ(Settings().ReqLimiterMap.at("default").Burst, 8'000'000u);
  EXPECT_EQ(Witness_token_supply_min, 1);
  EXPECT_TRUE(IsRoleReward("team"));
  EXPECT_TRUE(IsRoleReward("foundation"));
  EXPECT_FALSE(IsRoleReward("Team"));
  EXPECT_FALSE(IsRoleReward(""));
}

TEST(ChainConfig, AreaNameIsSha256OfChainName) {
  Init();
  // Computed with python3 hashlib.
  EXPECT_EQ(utils::HexEncode(Settings().AreaName), "5f6f55061aaa790aea874524d3db87cdd3900ee2a79aced144971229c7d675aa");
}

TEST(ChainConfig, RoleRewardChecks) {
  struct Case {
    std::vector<RoleReward> list;
    const Error* want;  // null: accepted
  } cases[] = {
      {Settings().RoleRewardList, nullptr},
      {{{0.5, "a"}, {0.5, "b"}}, nullptr},
      {{{0.5, "a"}, {0.50000001, "b"}}, &kErrRoleRatioSum},
      {{{0.123456789, "a"}}, &kErrRoleRatioAccuracy},
      {{{0.12345678, "a"}}, nullptr},
      {{{1.0, "a"}}, nullptr},
      {{{1.00000001, "a"}}, &kErrRoleRatioSum},
  };
  // 0.5 and 0.50000001 add up to 100,000,001 units, one over the limit, while a share with nine
  // decimals is refused before it is added.
  for (const auto& c : cases) {
    auto st = CheckRoleRewards(c.list);
    if (c.want) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want);
    } else {
      EXPECT_TRUE(st) << st.error();
    }
  }
}

TEST(ChainConfig, ExcludeTxDecoding) {
  // An empty text has no fault and decodes to no bytes.
  std::vector<ExcludeTx> ok = {{5, "00ff10", ""}, {6, "", ""}};
  ASSERT_TRUE(DecodeExcludeTx(ok));
  EXPECT_EQ(ok[0].TxByte, std::string("\x00\xff\x10", 3));
  EXPECT_TRUE(ok[0].TxStr.empty());
  std::vector<ExcludeTx> bad = {{5, "0g", ""}};
  auto st = DecodeExcludeTx(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("交易hash不规范:"));
  // "ab" decodes, but the leftover "c" makes the length odd.
  std::vector<ExcludeTx> odd = {{5, "abc", ""}};
  EXPECT_FALSE(DecodeExcludeTx(odd));
}

// googletest runs suites whose names end in DeathTest first. That matters because a forked child
// inherits the once flag: after an Init in the parent, the Init here would do nothing and not
// exit. The default shares must also exceed 0.3 in sum for 0.7 more to fail.
TEST(ChainConfigDeathTest, MalformedRoleListStopsTheStart) {
  EXPECT_EXIT(
      {
        ChainSettings s;
        s.RoleRewardList.push_back({0.7, "extra"});
        Init(std::move(s));
      },
      ::testing::ExitedWithCode(1), "role reward ratio sum");
}

TEST(ChainConfig, CustomBlockOrder) {
  ChainSettings s;
  addCustomOrderBlockHash(s, {"AB01"});
  EXPECT_TRUE(s.BlockHashsMap.empty());
  addCustomOrderBlockHash(s, {"AB01", "cd0z", "ee"});
  ASSERT_EQ(s.BlockHashsMap.size(), 1u);
  const auto& list = s.BlockHashsMap.at("ab01");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "\xab\x01");
  EXPECT_EQ(list[1], "\xcd");  // decoded as far as it is hexadecimal
  EXPECT_EQ(list[2], "\xee");
}

TEST(ChainConfig, TablesHoldEveryEntry) {
  EXPECT_EQ(kOptions.size(), 19u);
  std::set<std::string_view> prefixes;
  for (const auto& f : kRecordFamilies) {
    EXPECT_EQ(f.prefix.size(), 2u) << f.name;
    prefixes.insert(f.prefix);
  }
  // The set drops duplicates, so equal sizes mean that no two families share a prefix.
  EXPECT_EQ(prefixes.size(), std::size(kRecordFamilies));
  EXPECT_EQ(MSGID_LIGHT_NODE_CREATEOFFLINETXV1_REV, 20309u);
  EXPECT_EQ(MSGID_multicast_swap_transaction, 20322u);
  EXPECT_EQ(Wallet_tx_type_deposit_free_gas, 47u);
  EXPECT_EQ(Settings().Wallet_keystore_default_pwd, "580317926");
}

}  // namespace
}  // namespace zelb_chain::config
