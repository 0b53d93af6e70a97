/*
 * Sets the chain prefix several times in one process and checks the stored prefix and the contract
 * address built from it.
 */
#include "zelb_chain/evm/precompiled/reward_contract.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_chain/config/reward.h"

namespace zelb_chain::evm::precompiled {
namespace {

TEST(EvmRewardContractTest, PrefixAndAddress) {
  struct Case {
    const char* pre;
    const char* want_pre;
    const char* want;
  };
  for (const Case& c : {Case{"IM", "IM", "494d00000000000000000000000000000000000000011caa03eb02"},
                        Case{"", "IM", "494d00000000000000000000000000000000000000011caa03eb02"},
                        Case{"ABCDE", "ABCDE", "414243444500000000000000000000000000000000000000018f9a9d4505"},
                        Case{"im", "im", nullptr}}) {
    InitRewardContractToLight(c.pre);
    EXPECT_EQ(config::ChainAddrPre(), c.want_pre);
    if (c.want) {
      EXPECT_EQ(utils::HexEncode(RewardContract().Bytes()), c.want) << c.pre;
    }
  }
  // Kept as configured, not upper-cased.
  EXPECT_EQ(RewardContract().Bytes().substr(0, 2), "im");
  // 2 bytes of prefix, 20 of address and 5 more; in the cases above the last byte equals the
  // prefix length.
  EXPECT_EQ(RewardContract().Bytes().size(), 27u);
  // The prefix is process-wide, so a later test in this process would otherwise see "im".
  InitRewardContractToLight("IM");
}

}  // namespace
}  // namespace zelb_chain::evm::precompiled
