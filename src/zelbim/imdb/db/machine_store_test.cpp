#include "zelbim/imdb/db/machine_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/services.h"
#include "zelbim/imdb/db/testing/default_root.h"

namespace zelbim::imdb::db {
namespace {

namespace b58 = keystore::adapter::base58;

std::string NewAddr() { return testing::FreshAddress(); }

std::string ProxyKey(const std::string& addr) { return std::string("\x14") + addr; }

struct M {
  std::string id;
  int32_t devType = 0;
  int32_t version = 0;
  bool isDel = false;
  bool notOnline = false;
  bool autoLogin = false;
};

void Seed(const std::string& addr, const std::vector<M>& machines) {
  auto db = GetDB("allNodes__");
  for (const M& m : machines) {
    bean::DisConnectProxyMsg r;
    r.Addr = b58::Encode(addr);
    r.MachineId = m.id;
    r.DevType = m.devType;
    r.Version = m.version;
    r.IsDel = m.isDel;
    r.IsNotOnline = m.notOnline;
    r.AutoLogin = m.autoLogin;
    ASSERT_TRUE(db->HSet(ProxyKey(addr), m.id, r.ToWire().Marshal()));
  }
}

go_protos::ActionMachine A(int32_t op, const std::string& id, int64_t version, int32_t devType = 0,
                           bool autoLogin = false, std::string innerId = "") {
  go_protos::ActionMachine a;
  a.Op = op;
  a.MachineId = id;
  a.Version = version;
  a.DevType = devType;
  go_protos::DisConnectProxyMsg& m = a.Machine.Emplace();
  m.MachineId = innerId.empty() ? id : innerId;
  m.DevType = devType;
  m.Version = static_cast<int32_t>(version);
  m.AutoLogin = autoLogin;
  return a;
}

class MachineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTempDefaultRoot(); }
};

TEST_F(MachineStoreTest, SetProxyDevInfoRefusals) {
  struct Case {
    const char* name;
    std::vector<M> machines;
    std::string op;
    std::vector<go_protos::ActionMachine> actions;
    std::string want;  // "ok" or the refusal text
    std::string log;   // expected log line, "" for none; "%s" stands for the address
  };
  const M mainM{"main", 1}, m2{"m2"}, m3{"m3"};
  const std::vector<Case> cases = {
      {"first main", {{"m1"}}, "m1", {A(1, "m1", 1, 1)}, "ok", ""},
      {"two mains", {}, "m1", {A(1, "m1", 1, 1), A(1, "m2", 1, 1)}, "设置主设备，主设备数量过多",
       "SetProxyDevInfo 设置主设备，主设备数量过多"},
      {"main by non-main", {mainM, m2}, "m2", {A(1, "m2", 1, 1)}, "操作设备不是主设备",
       "SetProxyDevInfo 操作设备不是主设备"},
      {"others' login", {mainM, m2, m3}, "m3", {A(2, "m2", 1, 3, true)}, "非主设备不能更改别人的登录方式",
       "SetProxyDevInfo 非主设备不能更改别人的登录方式"},
      {"close by non-main", {mainM, m2}, "m2", {A(4, "main", 1)}, "操作设备不是主设备", ""},
      {"close missing", {mainM}, "main", {A(4, "ghost", 1)}, "被踢设备不存在", "SetProxyDevInfo 被踢设备不存在"},
      {"delete other", {mainM, m2, m3}, "m2", {A(-1, "m3", 1)}, "操作设备不是主设备或不是自己",
       "SetProxyDevInfo 操作设备不是主设备或不是自己"},
      {"delete main", {mainM, m2}, "main", {A(-1, "main", 1)}, "删除的设备为主设备",
       "SetProxyDevInfo 删除的设备为主设备"},
      {"delete missing", {mainM}, "main", {A(-1, "ghost", 1)}, "删除的设备不存在",
       "SetProxyDevInfo 删除的设备不存在"},
      {"op 3", {mainM}, "main", {A(3, "main", 1)}, "操作类型不合法", "SetProxyDevInfo 操作类型不合法"},
      {"version", {{"main", 1, 5}}, "main", {A(2, "main", 5, 1)}, "设备版本错误",
       "SetProxyDevInfo 设备版本错误 addr: %s true == 5 - 5"},
      {"not self", {}, "m9", {A(1, "m1", 1, 1)}, "设置主设备，没有更改自己对应的主设备状态",
       "SetProxyDevInfo 设置主设备，没有更改自己对应的主设备状态"},
      {"no main left", {mainM}, "main", {A(2, "main", 1, 3)}, "必须设置一个设备为主设备",
       "SetProxyDevInfo 必须设置一个设备为主设备"},
      {"first, two actions", {}, "m1", {A(1, "m1", 1, 1), A(2, "m2", 1, 3)}, "首次设置主设备，设备长度错误",
       "SetProxyDevInfo 首次设置主设备，设备长度错误"},
      {"hand-over, three actions", {mainM, m2}, "main", {A(2, "main", 1, 3), A(1, "m2", 1, 1), A(2, "m3", 1, 3)},
       "非首次设置主设备，数据长度错误", "SetProxyDevInfo 非首次设置主设备，数据长度错误"},
      {"hand-over to nobody", {mainM}, "main", {A(2, "main", 1, 3), A(1, "ghost", 1, 1)},
       "非首次设置主设备，被设置为主设备的对象不存在", "SetProxyDevInfo 非首次设置主设备，被设置为主设备的对象不存在"},
      {"hand-over offline", {mainM, {"m2", 0, 0, false, true}}, "main", {A(2, "main", 1, 3), A(1, "m2", 1, 1)},
       "非首次设置主设备，被设置为主设备的对象不在线", "SetProxyDevInfo 非首次设置主设备，被设置为主设备的对象不在线"},
      {"others by non-main", {mainM, m2, m3}, "m2", {A(2, "m3", 1, 3)}, "操作设备不是主设备",
       "SetProxyDevInfo 操作设备不是主设备 addr: %s"},
      {"fifth machine", {mainM, {"a"}, {"b"}, {"c"}}, "main", {A(1, "new", 1, 3)}, "在线设备数量超出限制",
       "SetProxyDevInfo 在线设备数量超出限制"},
      {"delete one of five", {mainM, {"a"}, {"b"}, {"c"}, {"d"}}, "main", {A(-1, "d", 1)}, "在线设备数量超出限制",
       "SetProxyDevInfo 在线设备数量超出限制"},
      {"marked ones do not count", {mainM, {"a"}, {"b"}, {"c", 0, 0, true}}, "main", {A(1, "new", 1, 3)}, "ok", ""},
      {"hand-over", {mainM, m2}, "main", {A(2, "main", 1, 3), A(1, "m2", 1, 1)}, "ok", ""},
      {"own record", {mainM, m2}, "m2", {A(2, "m2", 1, 3)}, "ok", ""},
  };
  for (const Case& c : cases) {
    const std::string addr = NewAddr();
    const std::string text = b58::Encode(addr);
    Seed(addr, c.machines);
    rive2duraz::engine::testing::LogCapture log;
    const go_protos::RespBase r = SetProxyDevInfo(text, c.op, c.actions);
    EXPECT_EQ(r.Msg, c.want) << c.name;
    EXPECT_EQ(r.Code, c.want == "ok" ? 0u : 1002u) << c.name;
    if (!c.log.empty()) {
      std::string line = c.log;
      if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, text);
      EXPECT_EQ(log.Count(line), 1) << c.name << "\n" << log.Text();
    } else {
      EXPECT_EQ(log.Count("SetProxyDevInfo "), 0) << c.name << "\n" << log.Text();
    }
  }
}

TEST_F(MachineStoreTest, SetProxyDevInfoWrites) {
  const std::string addr = NewAddr();
  const std::string text = b58::Encode(addr);
  Seed(addr, {{"main", 1}, {"m2"}, {"m3"}});
  // Main hands over to m2 and marks m3 deleted.
  auto r = SetProxyDevInfo(text, "main", std::vector{A(2, "main", 1, 3), A(1, "m2", 1, 1)});
  ASSERT_EQ(r.Msg, "ok");
  auto t = GetUserProxyAll(addr).value();
  EXPECT_EQ(t["main"].DevType, 3);
  EXPECT_EQ(t["m2"].DevType, 1);
  EXPECT_TRUE(t["m2"].AutoLogin);  // a new main device logs in by itself
  EXPECT_EQ(t["m2"].Version, 1);

  r = SetProxyDevInfo(text, "m2", std::vector{A(-1, "m3", 1), A(4, "main", 2)});
  ASSERT_EQ(r.Msg, "ok");
  t = GetUserProxyAll(addr).value();
  EXPECT_TRUE(t["m3"].IsDel);  // deleted by another machine: marked
  EXPECT_FALSE(t["main"].AutoLogin);
  r = SetProxyDevInfo(text, "main", std::vector{A(-1, "main", 3)});
  ASSERT_EQ(r.Msg, "ok");
  EXPECT_FALSE(GetUserProxyAll(addr).value().contains("main"));  // deleted by itself: gone

  // An action without its record cannot be applied.
  go_protos::ActionMachine bare = A(2, "m2", 2, 1);
  bare.Machine.reset();
  r = SetProxyDevInfo(text, "m2", std::vector{bare});
  EXPECT_EQ(r.Code, 1002u);
  EXPECT_EQ(r.Msg, "设备数据不能为空");
}

TEST_F(MachineStoreTest, ConcurrentFirstMainDevicesOneWins) {
  for (int round = 0; round < 10; ++round) {
    const std::string addr = NewAddr();
    const std::string text = b58::Encode(addr);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        const std::string self = "m" + std::to_string(i);
        if (SetProxyDevInfo(text, self, std::vector{A(1, self, 1, 1)}).Code == 0) ++ok;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    int mains = 0;
    const MachineTable t = GetUserProxyAll(addr).value();
    for (const auto& [id, rec] : t) mains += rec.DevType == 1;
    EXPECT_EQ(mains, 1);
  }
}

class FakeQuery : public DeviceRecordQuery {
 public:
  utils::Result<std::optional<bean::DisConnectProxyMsg>> GetUserInfoDev(const bean::DisConnectProxyMsg& req) override {
    ++asked;
    if (fail) return utils::Fail("node offline");
    if (!answer) return std::optional<bean::DisConnectProxyMsg>();
    bean::DisConnectProxyMsg a = *answer;
    a.MachineId = req.MachineId;
    return std::optional(a);
  }
  std::optional<bean::DisConnectProxyMsg> answer;
  bool fail = false;
  int asked = 0;
};

bean::DisConnectProxyMsg Report(const std::string& mid, int32_t version, bool online) {
  bean::DisConnectProxyMsg r;
  r.MachineId = mid;
  r.Version = version;
  r.IsNotOnline = !online;
  r.DevName = "name";
  return r;
}

TEST_F(MachineStoreTest, SaveUserProxyCases) {
  {
    SCOPED_TRACE("absent record");
    auto r = SaveUserProxy(NewAddr(), "m", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrProxyEmpty);
    EXPECT_EQ(r.error().message(), "proxy 為空");
  }
  {
    SCOPED_TRACE("no machines, offline: ignored");
    const std::string addr = NewAddr();
    ASSERT_TRUE(SaveUserProxy(addr, "m", Report("m", 1, false)));
    EXPECT_TRUE(GetUserProxyAll(addr).value().empty());
  }
  {
    SCOPED_TRACE("no machines, online: stored with its time");
    const std::string addr = NewAddr();
    auto r = SaveUserProxy(addr, "m", Report("m", 1, true));
    ASSERT_TRUE(r);
    EXPECT_GT(r->OnlineTime, 0);
    EXPECT_EQ(GetUserProxyAll(addr).value().at("m").OnlineTime, r->OnlineTime);
  }
  {
    SCOPED_TRACE("offline with the stored version; online lower; stored fields kept");
    const std::string addr = NewAddr();
    Seed(addr, {{"m", 1, 4, false, false, true}});
    auto r = SaveUserProxy(addr, "m", Report("m", 4, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrOfflineVersionLow);
    EXPECT_EQ(r.error().message(), "下线设备版本过低");
    ASSERT_TRUE(SaveUserProxy(addr, "m", Report("m", 3, true)));
    EXPECT_EQ(GetUserProxyAll(addr).value().at("m").Version, 4);
    ASSERT_TRUE(SaveUserProxy(addr, "m", Report("m", 5, false)));
    const bean::DisConnectProxyMsg s = GetUserProxyAll(addr).value().at("m");
    EXPECT_EQ(s.Version, 5);
    EXPECT_TRUE(s.IsNotOnline);
    EXPECT_EQ(s.DevType, 1);      // the role stays as stored
    EXPECT_TRUE(s.AutoLogin);     // and so does auto-login
    EXPECT_EQ(s.DevName, "name"); // the name is as reported
  }
  {
    SCOPED_TRACE("online: idle machines without a role leave the list");
    const std::string addr = NewAddr();
    Seed(addr, {{"main", 1}, {"idle"}});
    ASSERT_TRUE(SaveUserProxy(addr, "main", Report("main", 1, true)));
    auto t = GetUserProxyAll(addr).value();
    EXPECT_FALSE(t.contains("idle"));
    EXPECT_TRUE(t.contains("main"));
  }
  {
    SCOPED_TRACE("unknown machine of a known user: the server node is asked");
    const std::string addr = NewAddr();
    Seed(addr, {{"main", 1}});
    FakeQuery q;
    q.answer = Report("", 10, true);
    SetDeviceRecordQuery(&q);
    ASSERT_TRUE(SaveUserProxy(addr, "other", Report("other", 5, true)));
    EXPECT_EQ(q.asked, 1);
    EXPECT_FALSE(GetUserProxyAll(addr).value().contains("other"));  // older than the server's record
    q.fail = true;  // a failed query counts as no record
    ASSERT_TRUE(SaveUserProxy(addr, "other", Report("other", 5, true)));
    EXPECT_TRUE(GetUserProxyAll(addr).value().contains("other"));
    SetDeviceRecordQuery(nullptr);
  }
}

TEST_F(MachineStoreTest, BrokenRecordsAndTheLookup) {
  const std::string addr = NewAddr();
  Seed(addr, {{"a", 1}, {"b"}});
  ASSERT_TRUE(GetDB("allNodes__")->HSet(ProxyKey(addr), "junk", std::string("\x0a\x07", 2)));
  rive2duraz::engine::testing::LogCapture log;
  auto t = GetUserProxyAll(addr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(log.Count("bean.ParseDisConnectProxyMsg err:"), 1) << log.Text();
  EXPECT_FALSE(GetDB("allNodes__")->HGet(ProxyKey(addr), "junk").value());

  // A device proxy record replaces the user-proxy record of its machine.
  const std::string text = b58::Encode(addr);
  go_protos::DeviceProxy d;
  d.Addr = text;
  d.MachineId = "a";
  d.ProxyId = "proxyA";
  d.IsOnline = true;
  d.Version = 1;
  ASSERT_TRUE(SetDeviceProxy(d));
  auto v2 = GetMachineIdByAddrV2(addr).value();
  ASSERT_TRUE(v2.contains("a"));
  bean::DisConnectProxyMsg want;
  want.Addr = text;
  want.MachineId = "a";
  want.ProxyId = "proxyA";
  EXPECT_EQ(v2.at("a"), want);
  EXPECT_EQ(v2.at("b").Addr, text);

  // Callers own their copies; the cache holds until a writer drops it.
  auto mine = GetMachineIdByAddr(addr).value();
  mine["added"] = {};
  EXPECT_FALSE(GetMachineIdByAddr(addr).value().contains("added"));
  Seed(addr, {{"c"}});
  EXPECT_FALSE(GetMachineIdByAddr(addr).value().contains("c"));  // cached
  DropMachineTable(text);
  EXPECT_TRUE(GetMachineIdByAddr(addr).value().contains("c"));
}

}  // namespace
}  // namespace zelbim::imdb::db
