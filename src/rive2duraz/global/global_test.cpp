#include "rive2duraz/global/global.h"

#include <gtest/gtest.h>

#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/nodestore/idinfo.h"

namespace rive2duraz::global {
namespace {

using keystore::adapter::NetKeys;

// A key store that knows one password and may hold no network address yet.
class FakeKeys final : public keystore::adapter::testutil::StubKeystore {
 public:
  bool hasNetAddr = false;
  int creates = 0;
  std::string createdWith;

  utils::Result<NetKeys> GetNetAddr(std::string_view pwd) override {
    if (!hasNetAddr) return utils::Fail(keystore::adapter::kErrAddressEmpty);
    if (pwd != "secret") return utils::Fail("password fail");
    return NetKeys{std::string(64, 'k'), std::string(32, 'p')};
  }
  utils::Result<NetKeys> CreateNetAddr(std::string_view a, std::string_view b) override {
    ++creates;
    createdWith = std::string(a) + "|" + std::string(b);
    hasNetAddr = true;
    return NetKeys{std::string(64, 'n'), std::string(32, 'q')};
  }
};

TEST(NetKeyPair, CreatedWhenTheKeyStoreHasNone) {
  FakeKeys keys;
  auto got = NetKeyPair(keys, "secret");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->puk, std::string(32, 'q'));
  EXPECT_EQ(keys.creates, 1);
  EXPECT_EQ(keys.createdWith, "secret|secret");

  auto again = NetKeyPair(keys, "secret");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->puk, std::string(32, 'p'));
  EXPECT_EQ(keys.creates, 1);
}

TEST(NetKeyPair, OtherFailuresCreateNothing) {
  FakeKeys keys;
  keys.hasNetAddr = true;
  auto got = NetKeyPair(keys, "wrong");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "password fail");
  EXPECT_EQ(keys.creates, 0);
}

TEST(NewGlobal, NamesTheEngineByTheNetworkAddress) {
  FakeKeys keys;
  auto g = NewGlobal(keys, "secret");
  ASSERT_TRUE(g) << g.error();
  // The key store had none, so the created key names the engine.
  EXPECT_EQ((*g)->GetEngine().GetName(), nodestore::B58String(nodestore::BuildAddr(std::string(32, 'q'))));
  EXPECT_EQ(keys.creates, 1);

  auto again = NewGlobal(keys, "secret");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetEngine().GetName(), nodestore::B58String(nodestore::BuildAddr(std::string(32, 'p'))));
  EXPECT_EQ(keys.creates, 1);

  auto wrong = NewGlobal(keys, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "password fail");
}

TEST(Global, AreaRegistry) {
  Global g("node");
  const std::string a(32, 'a'), b(32, 'b');
  EXPECT_FALSE(g.CheckOrAddAreaInfo(a));
  EXPECT_TRUE(g.CheckOrAddAreaInfo(a));
  EXPECT_FALSE(g.CheckOrAddAreaInfo(b));
  g.RemoveAreaInfo(a);
  EXPECT_FALSE(g.CheckOrAddAreaInfo(a));
  EXPECT_TRUE(g.CheckOrAddAreaInfo(b));
}

TEST(Global, EngineAndListenerHosts) {
  Global g("5Hb7node");
  EXPECT_EQ(g.GetEngine().GetName(), "5Hb7node");
  EXPECT_EQ(g.GetTcpHost(), (std::pair<std::string, uint16_t>("", 0)));
  g.UpdateListeners([](ListenerState& l) {
    l.Addr = "1.2.3.4";
    l.Port = 19960;
    l.WsPort = 19962;
    l.WssPort = 19963;
    l.StartTCP = true;
  });
  EXPECT_EQ(g.GetTcpHost(), (std::pair<std::string, uint16_t>("1.2.3.4", 19960)));
  EXPECT_EQ(g.GetWsHost(), (std::pair<std::string, uint16_t>("1.2.3.4", 19962)));
  EXPECT_EQ(g.GetWssHost(), (std::pair<std::string, uint16_t>("1.2.3.4", 19963)));
  EXPECT_TRUE(g.Listeners().StartTCP);
  EXPECT_FALSE(g.Listeners().StartQuic);
  EXPECT_EQ(g.GetLevelDB(), nullptr);
}

}  // namespace
}  // namespace rive2duraz::global
