/*
 * Checks the resolver interface's counts and text size, then the resolve check against dispatcher
 * code placed at the address ending in 05. The second test deploys new code over the same stores
 * as it goes, so each group of checks depends on the deployment just before it.
 */
#include "zelb_chain/evm/precompiled/ens/ens.h"

#include <gtest/gtest.h>

#include "zelb_chain/evm/precompiled/contracts_testing.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"

namespace zelb_chain::evm::precompiled::ens {
namespace {

using testing::Answer;
using testing::Dispatcher;
using testing::EvmAddr;
using testing::Sel;
using testing::Vec;

TEST(NameResolver, Interface) {
  testing::ExpectIds(ResolverAbi(), "resolver");
  EXPECT_EQ(ResolverAbi().Methods.size(), 24u);
  EXPECT_EQ(ResolverAbi().Events.size(), 9u);
  EXPECT_TRUE(ResolverAbi().Methods.contains("_delAddr0"));
  EXPECT_EQ(kResolverAbiText.size(), 8477u);
}

TEST(NameResolver, CheckDomainResolve) {
  storage::testing::ChainStores stores;
  const std::string from = EvmAddr(0xA1).B58String();
  const AddressCoin resolver = EvmAddr(0x05);
  EXPECT_FALSE(CheckDomainResolve(stores.Stores(), from, "a.im", "IMdestination", 1));  // no resolver yet

  testing::Deploy(stores.Stores(), resolver, Dispatcher({{Sel("f1cb7e06"), Vec("resolver_answer")}}));
  EXPECT_EQ(getDomainResolver(stores.Stores(), from, "a.im", 10), "IMdestination");
  // The row with 2^64 + 3 passes the range test because its low 64 bits are 3, while 11 is refused
  // although the contract would give the matching text. The last two rows show that a prefix of
  // the answer and an empty destination do not match.
  struct Case {
    const char* dst;
    BigInt coinType;
    bool want;
  } cases[] = {
      {"IMdestination", 10, true},
      {"IMdestination", 0, true},
      {"IMdestination", 11, false},  // not asked
      {"IMdestination", (BigInt(1) << 64) + 3, true},
      {"IMdestinatio", 10, false},
      {"", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coinType.str() + " " + c.dst);
    EXPECT_EQ(CheckDomainResolve(stores.Stores(), from, "a.im", c.dst, c.coinType), c.want);
  }

  // An empty answer never resolves, not even to an empty destination.
  testing::Deploy(stores.Stores(), resolver, Dispatcher({{Sel("f1cb7e06"), Vec("empty_bytes_answer")}}));
  EXPECT_EQ(getDomainResolver(stores.Stores(), from, "a.im", 10), "");
  EXPECT_FALSE(CheckDomainResolve(stores.Stores(), from, "a.im", "", 10));
  // With the last field true the call reverts, so the matching answer text must be ignored.
  testing::Deploy(stores.Stores(), resolver, Dispatcher({{Sel("f1cb7e06"), Vec("resolver_answer"), "", true}}));
  EXPECT_FALSE(CheckDomainResolve(stores.Stores(), from, "a.im", "IMdestination", 10));
}

}  // namespace
}  // namespace zelb_chain::evm::precompiled::ens
