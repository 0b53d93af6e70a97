#include "zelbsdk/module/base/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keystore/v2/wallet_testing.h"
#include "zelbsdk/config/config.h"

namespace zelbsdk::module::base {
namespace {

TEST(ClientQueue, TheHundredAndFirstProducerWaitsForTheReader) {
  for (int i = 0; i < 100; ++i) PutCH(utils::NewChMsg(config::ChMsgSin, std::to_string(i)));
  EXPECT_EQ(CH().Size(), 100u);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    PutCH(utils::NewChMsgWithMsgType(config::ChMsgPush, "100", config::MsgTypeCollect));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "the queue was full";
  auto first = CH().Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Msg, "0");
  producer.join();
  EXPECT_TRUE(done);
  for (int i = 1; i <= 100; ++i) {
    auto m = CH().Pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Msg, std::to_string(i)) << "first in, first out";
  }
  EXPECT_EQ(CH().Size(), 0u);
}

TEST(KeystoreInUse, FoundOrTheProcessStops) {
  ::keystore::v2::testing::TempDir dir;
  ::keystore::v2::testing::CountingStretch stretch;
  auto k = keystore::NewKstore(dir.File("wallet.bin"), "ZELB", "p", "i", stretch.stretch);
  ASSERT_TRUE(k);
  KStore = *k;
  EXPECT_TRUE(GetKeystoreUse());
  KStore.reset();
  EXPECT_EXIT(GetKeystoreUse(), ::testing::ExitedWithCode(1), "GetKeystoreUse err: ");
}

}  // namespace
}  // namespace zelbsdk::module::base
