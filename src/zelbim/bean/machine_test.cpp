#include "zelbim/bean/machine.h"

#include <gtest/gtest.h>

namespace zelbim::bean {
namespace {

DisConnectProxyMsg Full() {
  return DisConnectProxyMsg{"addr1", "proxy1", 3,  "m1",  true, "name", "note", 1,
                            true,    77,       "1.2", 5,   99,   true,  true};
}

TEST(DisConnectProxyMsgTest, JsonKeysAndOmission) {
  struct Case {
    DisConnectProxyMsg m;
    std::string want;
  };
  const Case cases[] = {
      {DisConnectProxyMsg{}, R"({"is_not_online":false,"dev_name":"","dev_note":"","auto_login":false})"},
      {Full(),
       R"({"addr":"addr1","ProxyId":"proxy1","version":3,"machine_id":"m1","is_not_online":true,"dev_name":"name",)"
       R"("dev_note":"note","dev_type":1,"is_in_use":true,"last_out_time":77,"clientVersion":"1.2","msgCount":5,)"
       R"("onlineTime":99,"auto_login":true,"isDel":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.ToJson(), c.want);
}

TEST(DisConnectProxyMsgTest, WireRoundTripAndOnlineForm) {
  const DisConnectProxyMsg m = Full();
  auto bytes = m.Proto();
  ASSERT_TRUE(bytes);
  auto back = ParseDisConnectProxyMsg(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  const go_protos::OnlineMachine o = m.ProtoDisConnectProxyMsg();
  EXPECT_FALSE(o.InOnline);  // IsNotOnline was true
  EXPECT_EQ(o.Addr, "addr1");
  EXPECT_EQ(o.ProxyId, "proxy1");
  EXPECT_EQ(o.Version, 3);
  EXPECT_EQ(o.MachineId, "m1");
  EXPECT_EQ(o.DevName, "name");
  EXPECT_EQ(o.DevNote, "note");
  EXPECT_EQ(o.DevType, 1);
  EXPECT_TRUE(o.IsInUse);
  EXPECT_EQ(o.ClientVersion, "1.2");
  EXPECT_EQ(o.LastOutTime, 77);
  EXPECT_EQ(o.MsgCount, 5);
  EXPECT_EQ(o.OnlineTime, 99);
  EXPECT_TRUE(o.AutoLogin);
  EXPECT_TRUE(o.IsDel);
  EXPECT_TRUE(DisConnectProxyMsg{}.ProtoDisConnectProxyMsg().InOnline);
}

TEST(DisConnectProxyMsgTest, ParseErrors) {
  auto nil = ParseDisConnectProxyMsg(std::nullopt);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error(), kErrDisConnectProxyMsgNil);
  EXPECT_EQ(nil.error().message(), " DisConnectProxyMsg is nil");
  EXPECT_TRUE(ParseDisConnectProxyMsg(std::string_view()));
  EXPECT_FALSE(ParseDisConnectProxyMsg(std::string_view("\x0a\x09x", 3)));
}

TEST(PushMsgTest, JsonAndWire) {
  struct Case {
    PushMsg m;
    std::string want;
  };
  const Case cases[] = {
      {PushMsg{}, R"({"IsForcePush":false,"Rid":"","send_time":0,"content":""})"},
      {PushMsg{"a", 2, 5, 4294967295u, "m", "c", true, "r", -1, "<hi>"},
       R"({"addr":"a","count":2,"msg_type":5,"hash":4294967295,"machineId":"m","caller":"c","IsForcePush":true,)"
       R"("Rid":"r","send_time":-1,"content":"\u003chi\u003e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.ToJson(), c.want);

  const PushMsg m{"a", 2, 5, 9, "m", "c", true, "r", 1, "content"};
  auto bytes = m.Proto();
  ASSERT_TRUE(bytes);
  go_protos::PushMsg w;
  ASSERT_TRUE(w.Unmarshal(*bytes));
  EXPECT_EQ(w.Addr, "a");
  EXPECT_EQ(w.Count, 2);
  EXPECT_EQ(w.MsgType, 5);
  EXPECT_EQ(w.Hash, 9u);
  EXPECT_TRUE(w.Content.empty());  // only the four counted fields travel
}

}  // namespace
}  // namespace zelbim::bean
