#include "utils/time_token.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace utils {
namespace {

TEST(TimeTokenTest, ProcessTableLimitsNothing) {
  for (bool wait : {false, true}) {
    EXPECT_TRUE(GetTimeToken("", wait));
    EXPECT_TRUE(GetTimeToken("transfer", wait));
  }
}

TEST(TimeTokenTest, TokensOfAClassAreTakenOneByOne) {
  TimeTokenTable table;
  auto chan = std::make_shared<TokenChan>(2);
  table.Set("tx", chan);
  EXPECT_TRUE(chan->TryPut());
  EXPECT_TRUE(chan->TryPut());
  EXPECT_FALSE(chan->TryPut());  // full
  EXPECT_TRUE(table.Get("tx", false));
  EXPECT_TRUE(table.Get("tx", false));
  EXPECT_FALSE(table.Get("tx", false));
  EXPECT_TRUE(table.Get("other", false));
}

TEST(TimeTokenTest, WaitingCallerGetsTheNextToken) {
  TimeTokenTable table;
  auto chan = std::make_shared<TokenChan>(1);
  table.Set("tx", chan);
  std::jthread giver([&] { chan->TryPut(); });
  EXPECT_TRUE(table.Get("tx", true));
  EXPECT_FALSE(table.Get("tx", false));
}

}  // namespace
}  // namespace utils
