/*
 * Checks what group delivery leaves behind for a device: messages, read states and group entities
 * in its message pool entry, push records in the group's database, and HTTP requests at a local
 * push server. A typical test stores a group and its devices, fetches the manager, calls a
 * delivery function or steps the push loop, and reads the results back through the helpers. The
 * pool and the server are shared by the whole process, so tests use fresh addresses and compare
 * request counts with an earlier count.
 */
#include "zelbim/group/handler/delivery.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/testing/loopback_http.h"
#include "zelbim/config/config.h"
#include "zelbim/group/handler/testing/registry_env.h"
#include "zelbim/group/handler/testing/test_group.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/group_push.h"
#include "zelbim/imdb/rec_stat_store.h"
#include "zelbim/protos/group_ops.h"

namespace zelbim::group::handler {
namespace {

using namespace std::chrono_literals;
using imdb::db::testing::FreshAddress;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::nodestore::address::B58String;
using testing::Member;
using testing::RegistryEnv;
using testing::TestDevices;
using testing::TestGroup;

// The push server: a local HTTP server, set as PushUrl before any setting
// is read.
utils::testutil::LoopbackServer& PushServer() {
  // Runs once, on the first call. The server is never deleted, so it can still answer a late
  // notice while the process shuts down.
  static auto* s = [] {
    auto* server = new utils::testutil::LoopbackServer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    config::Settings settings;
    settings.PushUrl = server->Url();
    EXPECT_TRUE(config::Configure(settings));
    return server;
  }();
  return *s;
}
struct PushServerFirst : ::testing::Environment {
  void SetUp() override { PushServer(); }
};
// Registered during static initialisation, so its SetUp runs before the first test builds a
// RegistryEnv. GoogleTest owns and deletes the object.
[[maybe_unused]] auto* const kServerFirst = ::testing::AddGlobalTestEnvironment(new PushServerFirst);

std::shared_ptr<msgpool::clientInfo> Entry(const std::string& raw, const std::string& mid) {
  return msgpool::DefaultPool().Lookup(raw, mid);
}
// Counts the messages of a group waiting in a device's system or normal tree. A missing entry,
// slot or tree also gives 0, so an expected 0 does not prove that the entry exists. The shared
// lock covers both finding the tree and reading its size.
size_t TreeSize(const std::shared_ptr<msgpool::clientInfo>& e, const std::string& groupText, bool sys) {
  if (!e) return 0;
  std::shared_lock lock(e->groupMessageTreeMutex);
  auto tree = msgpool::SlotGet(sys ? e->groupSysMessageList : e->groupMessageList, groupText);
  return tree && *tree ? (*tree)->size() : 0;
}
std::optional<go_protos::GroupEntity> EntityOf(const std::string& raw, const std::string& mid,
                                               const std::string& groupText) {
  auto e = Entry(raw, mid);
  if (!e) return std::nullopt;
  return msgpool::SlotGet(e->groupEntity, groupText);
}
GroupMsgMemberMachineProxy Device(const TestGroup& g, const std::string& raw, const std::string& mid) {
  GroupMsgMemberMachineProxy d;
  d.GroupId = g.text;
  d.MachineProxy.Addr = B58String(raw);
  d.MachineProxy.MachineId = mid;
  return d;
}
// Stores the versions the device is said to hold already. The ASSERT ends only this helper, so
// after a failed write the calling test runs on.
void SaveDeviceVersions(const TestGroup& g, const std::string& raw, const std::string& mid, int64_t groupVer,
                        int64_t memVer) {
  go_protos::GroupMemDevRec rec;
  rec.GroupVer = groupVer;
  rec.GroupMemVer = memVer;
  ASSERT_TRUE(g.db->Set(g.text + "|" + B58String(raw) + "|" + mid, rec.Marshal()));
}

TEST(GroupDelivery, MissingPushRecordStartsFortyBehindTheLatest) {
  struct Case {
    int64_t latest, want;
  };
  // The start is the latest sequence minus 40, but at least 1: 100 gives 60, while 30 would give
  // -10 and 40 would give 0, and both become 1. Case 40 is the edge where the plain subtraction
  // just misses the range.
  for (const Case c : {Case{100, 60}, Case{30, 1}, Case{40, 1}}) {
    RegistryEnv env;
    TestGroup g;
    g.SaveProfile(g.Profile());
    const std::string a = FreshAddress();
    g.AddChange({Member(a)});
    ASSERT_TRUE(imdb::NewGroupMsgModel(g.text)->SetGroupNewMsqSeq(g.id, c.latest));
    TestDevices dev(a, {{"m1", true}});
    auto m = env.reg->GetGroupMsgManager(g.id).value();
    ASSERT_TRUE(m);
    DeliverOnline(*env.reg, *m, Device(g, a, "m1"));
    auto stored = g.db->Get(imdb::GroupPushRecKey(g.text, B58String(a), "m1", false)).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(imdb::ParseMsgPushRec(*stored).value().PushMin, c.want) << c.latest;
  }
}

TEST(GroupDelivery, SystemMessagesGoAloneFirst) {
  RegistryEnv env;
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string a = FreshAddress();
  g.AddChange({Member(a)});
  g.Append(FreshAddress(), std::string(go_protos::kGroupCmdMemberAdd));  // both streams
  g.Append(FreshAddress());
  TestDevices dev(a, {{"m1", true}});
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  ASSERT_TRUE(m);
  DeliverOnline(*env.reg, *m, Device(g, a, "m1"));
  EXPECT_EQ(TreeSize(Entry(a, "m1"), g.text, true), 1u);
  EXPECT_EQ(TreeSize(Entry(a, "m1"), g.text, false), 0u);
  // The device confirms the system message; normal messages follow.
  const std::string key = imdb::GroupPushRecKey(g.text, B58String(a), "m1", true);
  auto rec = imdb::ParseMsgPushRec(g.db->Get(key).value().value()).value();
  rec.Max = 1;
  ASSERT_TRUE(g.db->Set(key, imdb::MsgPushRecJson(rec)));
  // Two normal messages follow: the member-add command, which is in both streams, and the plain
  // one. Until Max in the system record was raised to 1, the unconfirmed system message held both
  // back.
  DeliverOnline(*env.reg, *m, Device(g, a, "m1"));
  EXPECT_EQ(TreeSize(Entry(a, "m1"), g.text, false), 2u);
}

TEST(GroupDelivery, ReadStatesOfBothStreams) {
  RegistryEnv env;
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string a = FreshAddress();
  const std::string at = B58String(a);
  g.AddChange({Member(a)});
  TestDevices dev(a, {{"m1", true}});
  // The suffix after the group text marks the stream. The two ranges, 1 to 3 and 4 to 6, differ so
  // that the check on Min below catches a swapped flag.
  for (const auto& [flag, min] : {std::pair{"true", 1}, std::pair{"false", 4}}) {
    const std::string conv = g.text + "-" + flag;
    ASSERT_TRUE(imdb::UpdateChatCmnRecStat(at, conv, min, min + 2, 99, imdb::CHAT_REC_STAT_READ));
  }
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  ASSERT_TRUE(m);
  DeliverOnline(*env.reg, *m, Device(g, a, "m1"));
  auto e = Entry(a, "m1");
  ASSERT_TRUE(e);
  auto states = msgpool::SlotGet(e->groupRecStat, g.text);
  ASSERT_TRUE(states && *states);
  std::set<bool> sys;
  auto lock = (*states)->RLocker();
  {
    std::lock_guard l(lock);
    for (const auto& [key, s] : (*states)->data()) {
      EXPECT_EQ(s.UserId, at);
      EXPECT_EQ(s.GroupId, g.text);
      EXPECT_EQ(s.State, 2);
      EXPECT_EQ(s.Min, s.IsSys ? 1 : 4);
      sys.insert(s.IsSys);
    }
  }
  EXPECT_EQ(sys, (std::set<bool>{true, false}));
}

TEST(GroupDelivery, TalkListsOnlyForOwnersAndAdministrators) {
  RegistryEnv env;
  TestGroup g;
  g.SaveProfile(g.Profile(3));
  const std::string admin = FreshAddress();
  const std::string masses = FreshAddress();
  const std::string stranger = FreshAddress();
  g.AddChange({Member(admin, 1), Member(masses, 2)});
  go_protos::GroupTalk t;
  t.MemberId = B58String(masses);
  ASSERT_TRUE(g.db->HSet(g.text + "_forbidden", "1", t.Marshal()));
  TestDevices d1(admin, {{"m", true}});
  TestDevices d2(masses, {{"m", true}});
  TestDevices d3(stranger, {{"m", true}});
  ASSERT_TRUE(env.reg->GetGroupMsgManager(g.id).value());
  struct Case {
    const char* name;
    const std::string& who;
    bool talkLists;
    bool inGroup;
  };
  // Only the role-2 member is expected to get no talk list; the stranger's profile carries it,
  // with InGroup false.
  const Case cases[] = {{"administrator", admin, true, true},
                        {"MASSES", masses, false, true},
                        {"not a member", stranger, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSendMsg2(*env.reg, g.text, B58String(c.who), "m", {}, {}, false);
    auto entity = EntityOf(c.who, "m", g.text);
    ASSERT_TRUE(entity && entity->GroupInfo);
    EXPECT_EQ(entity->GroupInfo->TalkBannedMember.size(), c.talkLists ? 1u : 0u);
    EXPECT_EQ(entity->GroupInfo->GetInGroup(), c.inGroup);
    EXPECT_EQ(entity->GroupInfo->GetGroupId(), g.text);
  }
}

TEST(GroupDelivery, DissolvedGroupTellsItsOwner) {
  RegistryEnv env;
  TestGroup g;
  const std::string owner = FreshAddress();
  // Status 3 marks the group dissolved. No member is added, so only the profile's Owner field
  // links this address to the group.
  auto info = g.Profile(0);
  info.Status = "3";
  info.Owner = owner;
  g.SaveProfile(info);
  TestDevices dev(owner, {{"m", true}});
  ASSERT_TRUE(env.reg->GetGroupMsgManager(g.id).value());
  BuildSendMsg2(*env.reg, g.text, B58String(owner), "m", {}, {}, false);
  auto entity = EntityOf(owner, "m", g.text);
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->ActionType, 1);
  EXPECT_FALSE(entity->GroupMemberList);
  ASSERT_TRUE(entity->GroupInfo);
  EXPECT_EQ(entity->GroupInfo->GetStatus(), "3");
  EXPECT_FALSE(entity->GroupInfo->GetInGroup());
  EXPECT_EQ(entity->GroupInfo->GetNickName(), "");  // no group information
}

TEST(GroupDelivery, MemberListOnlyWhenTheDeviceIsBehind) {
  struct Case {
    int64_t deviceMemVer;
    bool entity;
  };
  // The member list is at version 7: a device at 7 gets no entity at all, a device at 6 gets the
  // list. Both hold group version 3, equal to the profile's, so the profile gives no second reason
  // for an entity.
  for (const Case c : {Case{7, false}, Case{6, true}}) {
    RegistryEnv env;
    TestGroup g;
    g.SaveProfile(g.Profile(3));
    const std::string a = FreshAddress();
    g.AddChange({Member(a)});
    g.SetPushList({Member(a)}, 7);
    TestDevices dev(a, {{"m", true}});
    SaveDeviceVersions(g, a, "m", 3, c.deviceMemVer);
    auto m = env.reg->GetGroupMsgManager(g.id).value();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Members()->list.GetVersion(), 7);
    BuildSendMsg2(*env.reg, g.text, B58String(a), "m", {}, {}, false);
    auto entity = EntityOf(a, "m", g.text);
    ASSERT_EQ(entity.has_value(), c.entity) << c.deviceMemVer;
    if (entity) {
      ASSERT_TRUE(entity->GroupMemberList);
      EXPECT_EQ(entity->GroupMemberList->GetVersion(), 7);
      EXPECT_EQ(entity->GroupMemberList->List.size(), 1u);
    }
  }
}

TEST(GroupDelivery, JoinApplicationsComeWithTheirMessage) {
  RegistryEnv env;
  TestGroup g;
  g.SaveProfile(g.Profile(3));
  const std::string a = FreshAddress();
  g.AddChange({Member(a)});
  TestDevices dev(a, {{"m", true}});
  SaveDeviceVersions(g, a, "m", 3, 0);
  const std::string applicant = FreshAddress();
  const std::vector<std::string> set{Member(applicant).Marshal(), std::string("\xff\xff", 2)};
  ASSERT_TRUE(g.db->SAdd(std::string(imconfig::DBKEY_GroupApplyJoin) + g.id, set));
  ASSERT_TRUE(env.reg->GetGroupMsgManager(g.id).value());

  auto msg = std::make_shared<bean::UserMessage>();
  msg->To = g.id;
  msg->Version = 1;
  msg->Cmd = "GroupCmdApplyJoin";
  // The command in the message brings the applications and the profile along, although the device
  // already holds group version 3. The message itself still goes to the normal tree.
  BuildSendMsg2(*env.reg, g.text, B58String(a), "m", {{1, msg}}, {}, false);
  auto entity = EntityOf(a, "m", g.text);
  ASSERT_TRUE(entity && entity->JoinGroupList && entity->GroupInfo);
  ASSERT_EQ(entity->JoinGroupList->JoinGroupList.size(), 1u);  // the undecodable one skipped
  EXPECT_EQ(entity->JoinGroupList->JoinGroupList[0].GetMemberId(), applicant);
  EXPECT_EQ(entity->JoinGroupList->GroupId, g.text);
  EXPECT_TRUE(entity->GroupInfo->GetInGroup());
  EXPECT_EQ(TreeSize(Entry(a, "m"), g.text, false), 1u);
}

TEST(GroupDelivery, NoticesOncePerMinuteAndNotUnderDoNotDisturb) {
  RegistryEnv env;
  TestGroup g;
  const std::string a = FreshAddress();
  const std::string quiet = FreshAddress();
  ASSERT_TRUE(imdb::NewGroupMsgModel(g.text)->SetMemberDisturb(g.text, B58String(quiet), true));
  const int before = PushServer().Requests();
  Device(g, a, "m").pushNotice(*env.reg, 7, 1);
  EXPECT_TRUE(Eventually([&] { return PushServer().Requests() == before + 1; }));
  EXPECT_NE(PushServer().Request().find("\"caller\":\"" + g.text + "\""), std::string::npos);
  // The test clock puts the later notices at 30 s and 61 s. The one at 30 s is suppressed and must
  // not restart the minute, or the one at 61 s would come only 31 s after it and be suppressed
  // too.
  env.clock.Advance(30s);
  Device(g, a, "m").pushNotice(*env.reg, 7, 1);
  Device(g, quiet, "m").pushNotice(*env.reg, 7, 1);
  env.clock.Advance(31s);
  Device(g, a, "m").pushNotice(*env.reg, 7, 1);
  EXPECT_TRUE(Eventually([&] { return PushServer().Requests() == before + 2; }));
  // An unwanted request cannot be waited for, so a late one gets 50 ms to arrive before the count
  // is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(PushServer().Requests(), before + 2);
}

TEST(GroupDelivery, AppendedMessageNoticesOfflineDevicesNextPass) {
  RegistryEnv env(true);
  env.reg->TakeAppends();
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string sender = FreshAddress(), b = FreshAddress(), quiet = FreshAddress(), online = FreshAddress();
  g.AddChange({Member(sender), Member(b), Member(quiet), Member(online)});
  TestDevices d1(sender, {{"s1", false}});
  TestDevices d2(b, {{"b1", false}, {"b2", false}});
  TestDevices d3(quiet, {{"q1", false}});
  TestDevices d4(online, {{"o1", true}});
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  ASSERT_TRUE(m);
  m->SetGroupDisturb(B58String(quiet), true);
  // One pass runs before the count is taken, so that anything it sends is not mistaken for a
  // notice of the new message.
  ASSERT_TRUE(env.ticks->WaitLoops(1));
  ASSERT_TRUE(env.ticks->Step());
  const int before = PushServer().Requests();
  g.Append(sender, "", 42);
  // Both offline devices of b get a notice; the sender's own device and the quiet member's do not,
  // and the online device gets the message in its tree. The count is read without waiting, so this
  // relies on Step returning after the notices went out.
  ASSERT_TRUE(env.ticks->Step());
  EXPECT_EQ(PushServer().Requests(), before + 2);  // b1 and b2
  EXPECT_EQ(TreeSize(Entry(online, "o1"), g.text, false), 1u);
  ASSERT_TRUE(env.ticks->Step());  // no news since
  EXPECT_EQ(PushServer().Requests(), before + 2);
  // Appends reach the registry through a process-wide hook. Clearing it keeps later tests' appends
  // away from this registry, which dies with the test.
  imdb::SetGroupMsgAppended(nullptr);
}

TEST(GroupDelivery, SendMsgOfStoredDeviceMessages) {
  RegistryEnv env(true);
  TestGroup g = [] {
    TestGroup t;
    t.SaveProfile(t.Profile());
    return t;
  }();
  const std::string a = FreshAddress();
  g.AddChange({Member(a)});
  TestDevices dev(a, {{"m", true}});
  auto d = Device(g, a, "m");
  EXPECT_EQ(d.SendMsg(*env.reg, false), -1);
  g.Append(FreshAddress());
  g.Append(FreshAddress());
  const std::vector<imdb::ScorePair> pairs{{1, "1"}, {2, "2"}};
  ASSERT_TRUE(imdb::NewGroupMsgModel(g.text)->MachineAddMsg(g.text, B58String(a), "m", pairs));
  EXPECT_EQ(d.SendMsg(*env.reg, true), 0);
  EXPECT_EQ(TreeSize(Entry(a, "m"), g.text, false), 2u);
  // With pusher off, a device with nothing stored gives 0 instead of the -1 seen above.
  env.pusher = false;
  EXPECT_EQ(Device(g, FreshAddress(), "m").SendMsg(*env.reg, false), 0);
}

TEST(GroupDelivery, RemovedMemberRun) {
  RegistryEnv env(true);
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string a = FreshAddress();
  const std::string at = B58String(a);
  g.AddChange({Member(FreshAddress())});
  auto local = imdb::NewGroupMsgModel("localNode__");
  ASSERT_TRUE(local->SetGroupRemoveMemberMachine({g.text, at, "m", 1, 5}));
  go_protos::DeviceProxy p;
  p.Addr = at;
  p.MachineId = "m";
  auto run = NewGroupRemoveMember(p);
  EXPECT_EQ(NewGroupRemoveMember(p), run);  // kept
  {
    // A run that finds the device offline must keep the record; only the later run removes it. The
    // offline device lives in this scope alone, so it is gone before the online one is set up.
    TestDevices offline(a, {{"m", false}});
    run->Run(*env.reg);
    EXPECT_EQ(local->LoadAllGroupRemoveMemberMachine(at, "m").value().size(), 1u);
  }
  TestDevices dev(a, {{"m", true}});
  run->Run(*env.reg);
  EXPECT_TRUE(local->LoadAllGroupRemoveMemberMachine(at, "m").value().empty());
}

}  // namespace
}  // namespace zelbim::group::handler
