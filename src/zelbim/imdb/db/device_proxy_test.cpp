#include "zelbim/imdb/db/device_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbim/imdb/db/services.h"
#include "zelbim/imdb/db/testing/default_root.h"

namespace zelbim::imdb::db {
namespace {

namespace b58 = keystore::adapter::base58;

// The area's online check, answering from a set of machine ids.
class FakeOnline : public OnlineCheck {
 public:
  bool CheckProxyClientIsOnline(std::string_view addr, std::string_view machineId) override {
    std::lock_guard lock(mu);
    asked.emplace(addr, machineId);
    return online.contains(std::string(machineId));
  }
  std::mutex mu;
  std::set<std::string> online;                            // guarded by mu
  std::set<std::pair<std::string, std::string>> asked;     // guarded by mu
};

class DeviceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTempDefaultRoot();
    SetOnlineCheck(&online_);
  }
  void TearDown() override { SetOnlineCheck(nullptr); }

  // A fresh user per test: the device table lives for the process.
  static std::string NewUser() { return b58::Encode(testing::FreshAddress()); }
  static go_protos::DeviceProxy Rec(const std::string& addr, const std::string& mid, bool online, int64_t ver) {
    go_protos::DeviceProxy p;
    p.Addr = addr;
    p.MachineId = mid;
    p.ProxyId = "proxy";
    p.IsOnline = online;
    p.Version = ver;
    p.Sign = "sig";
    p.EdPuk = "edpuk";
    p.WebSign = "web" + std::to_string(ver);
    return p;
  }
  static std::optional<go_protos::DeviceProxy> Stored(const std::string& addr, const std::string& mid) {
    auto v = GetDB(addr)->HGet(addr + ":device_proxy", mid);
    if (!v || !*v) return std::nullopt;
    go_protos::DeviceProxy p;
    EXPECT_TRUE(p.Unmarshal(**v));
    return p;
  }

  FakeOnline online_;
};

TEST_F(DeviceProxyTest, EmptyUserStaysInTheTable) {
  const std::string u = NewUser();
  EXPECT_TRUE(GetDeviceProxyListMap(u).empty());
  EXPECT_NE(bean::AllDeviceProxyData().Find(u), nullptr);
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "m1", true, 3)));
  auto m = GetDeviceProxyListMap(u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m["m1"].CheckOnline);
  EXPECT_TRUE(bean::IsOnline(bean::DeviceIsOnline(u, "m1")));
}

TEST_F(DeviceProxyTest, VersionRules) {
  const std::string u = NewUser();
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "m", true, 5)));
  struct Case {
    bool online;
    int64_t version;
    const utils::Error* err;
    int64_t stored_after;
    bool online_after;
  };
  const Case cases[] = {
      {true, 4, nullptr, 5, true},        // stale online: dropped, success
      {false, 4, &versionErr, 5, true},   // offline of another connection
      {false, 6, &versionErr, 5, true},
      {true, 5, nullptr, 5, true},        // equal online replaces
      {true, 7, nullptr, 7, true},
      {false, 7, nullptr, 7, false},      // the registered connection closes
      {true, 6, nullptr, 7, false},       // older than the offline record
  };
  rive2duraz::engine::testing::LogCapture log;
  for (const Case& c : cases) {
    auto st = SetDeviceProxy(Rec(u, "m", c.online, c.version));
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.err);
      EXPECT_EQ(st.error().message(), "写入版本错误");
    } else {
      EXPECT_TRUE(st);
    }
    auto m = GetDeviceProxyListMap(u);
    EXPECT_EQ(m["m"].Version, c.stored_after) << c.version;
    EXPECT_EQ(m["m"].IsOnline, c.online_after) << c.version;
    EXPECT_EQ(Stored(u, "m")->Version, c.stored_after) << c.version;
  }
  EXPECT_GE(log.Count("写入版本错误: oldVer: 5, ver: 4"), 2) << log.Text();
}

TEST_F(DeviceProxyTest, InPlaceUpdateFields) {
  const std::string u = NewUser();
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "m", true, 1)));
  go_protos::DeviceProxy p = Rec(u, "m", true, 2);
  p.ProxyId = "proxy2";
  p.Ip = "ip";
  p.CountryCode = "CC";
  p.Updatetime = 123;
  p.Sign = "sig2";
  ASSERT_TRUE(SetDeviceProxy(p));
  const go_protos::DeviceProxy mem = GetDeviceProxyListMap(u)["m"];
  EXPECT_EQ(mem.ProxyId, "proxy2");
  EXPECT_EQ(mem.Ip, "ip");
  EXPECT_EQ(mem.CountryCode, "CC");
  EXPECT_EQ(mem.Updatetime, 123);
  EXPECT_EQ(mem.Sign, "sig2");
  EXPECT_EQ(mem.Version, 2);
  EXPECT_TRUE(mem.GetEdPuk().empty());
  EXPECT_EQ(mem.WebSign, "web1");  // the former one
  EXPECT_TRUE(mem.CheckOnline);
  // The store holds the record exactly as handed in.
  EXPECT_EQ(*Stored(u, "m"), p);
}

TEST_F(DeviceProxyTest, LoadSettlesOnlineFlagsAndDropsBrokenRecords) {
  const std::string u = NewUser();
  auto db = GetDB(u);
  go_protos::DeviceProxy a = Rec(u, "a", true, 1);  // stored online: loads offline, then asks
  go_protos::DeviceProxy b = Rec(u, "b", true, 1);
  b.CheckOnline = true;  // already settled: not asked, stays offline
  ASSERT_TRUE(db->HSet(u + ":device_proxy", "a", a.Marshal()));
  ASSERT_TRUE(db->HSet(u + ":device_proxy", "b", b.Marshal()));
  ASSERT_TRUE(db->HSet(u + ":device_proxy", "junk", std::string("\x0a\x09", 2)));
  {
    std::lock_guard lock(online_.mu);
    online_.online = {"a", "b"};
  }
  rive2duraz::engine::testing::LogCapture log;
  auto m = GetDeviceProxyListMap(u);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m["a"].IsOnline);
  EXPECT_FALSE(m["b"].IsOnline);
  EXPECT_EQ(log.Count("DeviceProxy 数据库数据 结构解析错误 err : "), 1) << log.Text();
  EXPECT_FALSE(db->HGet(u + ":device_proxy", "junk").value().has_value());
  std::lock_guard lock(online_.mu);
  EXPECT_TRUE(online_.asked.contains({b58::Decode(u), "a"}));
  EXPECT_FALSE(online_.asked.contains({b58::Decode(u), "b"}));
}

TEST_F(DeviceProxyTest, DeleteTagsAndDelDevice) {
  const std::string u = NewUser();
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "on1", true, 1)));
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "on2", true, 1)));
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "off", false, 0)));
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "kept", false, 0)));
  EXPECT_FALSE(GetDelDeviceTag(u, "on1"));
  DelDevice(u, {{"kept", "ignored"}, {"on2", ""}});
  EXPECT_TRUE(GetDelDeviceTag(u, "on1"));
  EXPECT_FALSE(GetDelDeviceTag(u, "on2"));
  auto m = GetDeviceProxyListMap(u);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.contains("off"));
  EXPECT_FALSE(Stored(u, "off"));
  // A tag is exactly the three bytes "del".
  ASSERT_TRUE(GetDB(u)->Set(u + "x:del_device_proxy", "dele"));
  EXPECT_FALSE(GetDelDeviceTag(u, "x"));

  rive2duraz::engine::testing::LogCapture log;
  DelDeviceProxy(Rec(u, "absent", false, 0));
  EXPECT_EQ(log.Count("DelDeviceProxy addr: " + u + ", mid: absent not found"), 1);
  DelDevice(u, {});
  EXPECT_FALSE(GetDelDeviceTag(u, "kept"));  // offline: deleted, not tagged
  EXPECT_EQ(GetDeviceProxyListMap(u).size(), 2u);  // the online two, tagged
}

TEST_F(DeviceProxyTest, TemporaryBindings) {
  const std::string u = NewUser();
  const std::string other = NewUser();
  ASSERT_TRUE(SetDeviceProxy(Rec(u, "m1", true, 1)));
  SetTempDeviceProxy(u, Rec(u, "m1", true, 1));       // same key as the stored record
  SetTempDeviceProxy(u, Rec(other, "t", true, 1));    // a device of another address
  auto all = GetDeviceProxyAndTempListMap(u);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains(u + "m1"));
  EXPECT_TRUE(all.contains(other + "t"));
  // The duplicate binding went on the first look.
  auto temp = GetTempDeviceProxy(u);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->size(), 1u);
  EXPECT_EQ(GetDeviceProxyList(u).size(), 2u);
  DelTempDeviceProxy(Rec(other, "t", true, 1));
  EXPECT_FALSE(GetTempDeviceProxy(u));
  DelTempDeviceProxy(Rec(other, "t", true, 1));  // absent: nothing
}

TEST_F(DeviceProxyTest, RecordsOthersWrite) {
  const std::string u = NewUser();
  auto db = GetDB(u);
  auto none = GetDeviceDataList(u, 0, INT64_MAX, 1000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->List.empty());
  go_protos::DeviceDataList l;
  l.Addr = u;
  l.Version = 9;
  ASSERT_TRUE(db->Set(u + ":device_data", l.Marshal()));
  EXPECT_EQ(GetDeviceDataList(u, 0, 0, 0)->Version, 9);
  ASSERT_TRUE(db->Set(u + ":device_data", std::string("\x1a\x07", 2)));
  EXPECT_FALSE(GetDeviceDataList(u, 0, 0, 0));

  const std::string raw = b58::Decode(u);
  auto miss = GetAddrMidRec(*db, raw, "");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), Err_Rec_Not_Exist);
  EXPECT_EQ(GetAddrMidRec(*db, "", "m").error(), Err_Rec_Param_Invalid);
  go_protos::AddrMidRec rec;
  rec.FriendVer = 4;
  ASSERT_TRUE(db->Set(u + "|", rec.Marshal()));  // an empty machine id: the key ends in "|"
  EXPECT_EQ(GetAddrMidRec(*db, raw, "")->FriendVer, 4);
  // Served from the cache afterwards.
  ASSERT_TRUE(db->Del(u + "|"));
  EXPECT_EQ(GetAddrMidRec(*db, raw, "")->FriendVer, 4);
  ASSERT_TRUE(db->Set(u + "|bad", std::string("\x10", 1)));
  EXPECT_FALSE(GetAddrMidRec(*db, raw, "bad"));
}

TEST_F(DeviceProxyTest, BlackList) {
  auto db = GetDB("localNode__");
  const std::vector<FVPair> pairs{{"", "skipped"}, {"blocked1", "x"}};
  ASSERT_TRUE(db->HMset(DB_KEY_BLACK_ADDR, pairs));
  EXPECT_FALSE(CheckIsBlackAddr(""));
  EXPECT_TRUE(CheckIsBlackAddr("blocked1"));
  EXPECT_FALSE(CheckIsBlackAddr("free"));
  // Loaded once: a later removal from the hash is not seen.
  const std::vector<std::string> gone{"blocked1"};
  ASSERT_TRUE(db->HDel(DB_KEY_BLACK_ADDR, gone));
  EXPECT_TRUE(CheckIsBlackAddr("blocked1"));
}

TEST_F(DeviceProxyTest, IdleUsersLeaveAFullTableOnlineOnesStay) {
  const std::size_t limit = bean::AllDeviceProxyData().Size() + 2;
  SetDeviceTableLimit(limit);
  const std::string busy = NewUser();
  ASSERT_TRUE(SetDeviceProxy(Rec(busy, "m", true, 1)));
  std::vector<std::string> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(NewUser());
    ASSERT_TRUE(SetDeviceProxy(Rec(idle.back(), "m", false, 0)));
  }
  // Nine users came in, yet the table grew by three at most: idle users left
  // (the least recently used first, whoever they were). One more only when
  // the last candidate shared the loader's stripe.
  EXPECT_LE(bean::AllDeviceProxyData().Size(), limit + 1);
  EXPECT_NE(bean::AllDeviceProxyData().Find(busy), nullptr);
  EXPECT_TRUE(bean::IsOnline(bean::DeviceIsOnline(busy, "m")));
  // A dropped user comes back from the store as it was.
  for (const std::string& u : idle) EXPECT_EQ(GetDeviceProxyListMap(u).at("m").Version, 0);
  SetDeviceTableLimit(100000);
}

}  // namespace
}  // namespace zelbim::imdb::db
