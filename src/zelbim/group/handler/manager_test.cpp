#include "zelbim/group/handler/manager.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "rive2duraz/engine/testing/eventually.h"
#include "zelbim/group/handler/links.h"
#include "zelbim/group/handler/testing/registry_env.h"
#include "zelbim/group/handler/testing/test_group.h"
#include "zelbim/imdb/testing/faulty_db.h"

namespace zelbim::group::handler {
namespace {

using namespace std::chrono_literals;
using imdb::db::testing::FreshAddress;
using rive2duraz::engine::testing::Eventually;
using testing::Member;
using testing::RegistryEnv;
using testing::TestDevices;
using testing::TestGroup;
using rive2duraz::nodestore::address::B58String;

// A group with a profile and one change record of three members.
TestGroup ThreeMembers(std::vector<std::string>* members = nullptr) {
  TestGroup g;
  g.SaveProfile(g.Profile());
  std::vector<go_protos::GroupMember> list;
  for (int i = 0; i < 3; ++i) {
    const std::string raw = FreshAddress();
    if (members) members->push_back(raw);
    list.push_back(Member(raw, i == 0 ? 0 : 2));
  }
  g.AddChange(list);
  return g;
}

TEST(GroupRegistry, NotThePusherMakesAManagerWithoutLoop) {
  RegistryEnv env(false);
  std::vector<std::string> members;
  TestGroup g = ThreeMembers(&members);
  auto m = env.reg->GetGroupMsgManager(g.id);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(*m);
  auto view = (*m)->Members();
  EXPECT_EQ(view->list.List.size(), 3u);
  EXPECT_EQ(view->map.size(), 3u);
  for (const auto& raw : members) EXPECT_TRUE(view->map.contains(B58String(raw)));
  EXPECT_FALSE((*m)->GetIsRun());
  EXPECT_EQ(env.ticks->Loops(), 0u);
  // The same manager for the next lookup.
  EXPECT_EQ(env.reg->GetGroupMsgManager(g.id).value(), *m);
}

TEST(GroupRegistry, NoChangeRecordWritesNothingThenFailsOnceThenRetries) {
  RegistryEnv env;
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string before = g.StoredProfile();
  const auto maxKey = imdb::GroupMemChangeMaxVerKey(g.text);

  auto first = env.reg->GetGroupMsgManager(g.id);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_EQ(g.StoredProfile(), before);  // not dissolved
  EXPECT_FALSE(g.db->Get(maxKey).value().has_value());

  auto second = env.reg->GetGroupMsgManager(g.id);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kErrGroupInit);

  // Tried again: the members have arrived meanwhile.
  g.AddChange({Member(FreshAddress())});
  auto third = env.reg->GetGroupMsgManager(g.id);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(*third);
  EXPECT_EQ((*third)->Members()->list.List.size(), 1u);
  EXPECT_EQ(g.StoredProfile(), before);
}

TEST(GroupRegistry, QueriesNeverCreateProfiles) {
  RegistryEnv env;
  TestGroup g;  // nothing stored at all
  auto r = env.reg->GetGroupMsgManager(g.id);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(g.StoredProfile(), "");
}

TEST(GroupRegistry, ReadFailureReturnsItsErrorAndStoresNothing) {
  imdb::testing::UseTestRegistry();
  TestGroup g;
  g.SaveProfile(g.Profile());
  auto faulty = std::make_shared<imdb::testing::FaultyDB>(g.db);
  faulty->FailWhen([](std::string_view op, std::string_view key) {
    return op == "Get" && key.ends_with("_max_ver");
  });
  RegistryEnv env;
  GroupRegistry::Options o;
  o.clock = &env.clock;
  o.ticks = env.ticks;
  o.getDb = [faulty](std::string_view) { return faulty; };
  auto reg = GroupRegistry::New(o);
  const std::string before = g.StoredProfile();
  auto r = reg->GetGroupMsgManager(g.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), imdb::testing::kInjected);
  EXPECT_EQ(reg->Len(), 0u);
  EXPECT_EQ(g.StoredProfile(), before);
  EXPECT_EQ(faulty->Calls("Set") + faulty->Calls("HSet"), 0);
}

TEST(GroupRegistry, DissolvedGroupHasAnEmptyListAndNoLoop) {
  RegistryEnv env(true);
  TestGroup g;
  auto info = g.Profile();
  info.Status = "3";
  g.SaveProfile(info);
  g.AddChange({Member(FreshAddress())});
  auto m = env.reg->GetGroupMsgManager(g.id);
  ASSERT_TRUE(m.has_value() && *m);
  EXPECT_TRUE((*m)->Members()->hasList);
  EXPECT_TRUE((*m)->Members()->list.List.empty());
  // A later lookup on the pusher starts the loop; its first pass sees the
  // dissolution and stops.
  (void)env.reg->GetGroupMsgManager(g.id);
  ASSERT_TRUE(env.ticks->WaitLoops(1));
  ASSERT_TRUE(env.ticks->Step());
  EXPECT_TRUE(Eventually([&] { return !(*m)->GetIsRun(); }));
}

// The loop's stops, each from a running loop.
TEST(GroupRegistry, LoopStops) {
  struct Case {
    const char* name;
    std::function<void(RegistryEnv&, TestGroup&)> change;
    bool stops;
  };
  const Case cases[] = {
      {"3599 s idle keeps running", [](RegistryEnv& e, TestGroup&) { e.clock.Advance(3599s); }, false},
      {"3601 s idle", [](RegistryEnv& e, TestGroup&) { e.clock.Advance(3601s); }, true},
      {"role lost", [](RegistryEnv& e, TestGroup&) { e.pusher = false; }, true},
      {"dissolved",
       [](RegistryEnv&, TestGroup& g) {
         auto info = g.Profile(4);
         info.Status = "3";
         g.SaveProfile(info);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryEnv env(true);
    TestGroup g = ThreeMembers();
    auto m = env.reg->GetGroupMsgManager(g.id).value();
    ASSERT_TRUE(m);
    ASSERT_TRUE(env.ticks->WaitLoops(1));
    EXPECT_TRUE(m->GetIsRun());
    ASSERT_TRUE(env.ticks->Step());
    EXPECT_EQ(env.ticks->Loops(), 1u);
    c.change(env, g);
    ASSERT_TRUE(env.ticks->Step());
    if (c.stops) {
      EXPECT_TRUE(Eventually([&] { return !m->GetIsRun(); }));
      EXPECT_EQ(env.reg->Len(), 0u);
    } else {
      EXPECT_TRUE(m->GetIsRun());
      EXPECT_EQ(env.reg->Len(), 1u);
    }
  }
}

TEST(GroupRegistry, EmptyListLoopStopsWhenTheRoleGoes) {
  RegistryEnv env(true);
  TestGroup g;
  g.SaveProfile(g.Profile());
  g.AddChange({Member(FreshAddress(), 3)});  // a record whose only member left
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Members()->list.List.empty());
  EXPECT_EQ(env.ticks->Loops(), 0u);  // not at creation
  ASSERT_EQ(env.reg->GetGroupMsgManager(g.id).value(), m);
  ASSERT_TRUE(env.ticks->WaitLoops(1));  // started by the lookup
  ASSERT_TRUE(env.ticks->Step());
  EXPECT_TRUE(m->GetIsRun());  // reloading
  // Members arrive: the next pass loads them.
  g.AddChange({Member(FreshAddress(), 2)});
  ASSERT_TRUE(env.ticks->Step());
  EXPECT_EQ(m->Members()->list.List.size(), 1u);
  env.pusher = false;
  ASSERT_TRUE(env.ticks->Step());
  EXPECT_TRUE(Eventually([&] { return !m->GetIsRun(); }));
}

TEST(GroupRegistry, SweepDropsManagersIdleOverAnHour) {
  RegistryEnv env(false);
  TestGroup a = ThreeMembers();
  TestGroup b = ThreeMembers();
  ASSERT_TRUE(env.reg->GetGroupMsgManager(a.id).value());
  env.clock.Advance(2s);
  ASSERT_TRUE(env.reg->GetGroupMsgManager(b.id).value());
  env.clock.Advance(3599s);  // a: 3601 s, b: 3599 s
  env.reg->Sweep();
  EXPECT_FALSE(env.reg->Find(a.text));
  EXPECT_TRUE(env.reg->Find(b.text));
}

TEST(GroupRegistry, RacingLookupsMakeOneManager) {
  RegistryEnv env(false);
  TestGroup g = ThreeMembers();
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::future<std::shared_ptr<GroupMsgManager>>> got;
  for (int i = 0; i < kThreads; ++i) {
    got.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return env.reg->GetGroupMsgManager(g.id).value_or(nullptr);
    }));
  }
  auto first = got[0].get();
  ASSERT_TRUE(first);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i].get(), first);
}

TEST(GroupRegistry, ReadersSeeWholeListsWhileMembersLoad) {
  RegistryEnv env(false);
  TestGroup g = ThreeMembers();
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto view = m->Members();
        if (view->list.List.size() != view->map.size()) ++torn;
        for (const auto& member : view->list.List) {
          if (!view->map.contains(MemberText(member.GetMemberId()))) ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    g.AddChange({Member(FreshAddress()), Member(FreshAddress())});
    // LoadMemberList logs its own failure and always succeeds.
    (void)m->LoadMemberList();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(m->Members()->list.List.size(), 103u);
}

TEST(GroupRegistry, ASlowCreationHoldsUpNoOtherGroup) {
  RegistryEnv env(false);
  TestGroup slow = ThreeMembers();
  auto info = slow.Profile();
  info.Img = "http://old/image.png";
  slow.SaveProfile(info);
  TestGroup quick = ThreeMembers();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  SetImageRepairApi([&, released](const go_protos::ImageRepairList&) {
    entered.set_value();
    released.wait();
    return go_protos::RespBase{};
  });
  auto blocked = std::async(std::launch::async, [&] { return env.reg->GetGroupMsgManager(slow.id); });
  entered.get_future().wait();
  auto other = env.reg->GetGroupMsgManager(quick.id);
  EXPECT_TRUE(other.has_value() && *other);
  release.set_value();
  EXPECT_TRUE(blocked.get().has_value());
  SetImageRepairApi(nullptr);
}

TEST(GroupMsgManager, ImageRepair) {
  struct Case {
    const char* name;
    std::string img;
    std::optional<std::string> fileHash;  // none: empty reply body
    std::string want;
    bool asked;
  };
  const Case cases[] = {
      {"http image with a fileHash", "http://cdn/a.png", "f1le", "f1le", true},
      {"http image, empty body", "http://cdn/a.png", std::nullopt, "http://cdn/a.png", true},
      {"http image, empty fileHash", "http://cdn/a.png", "", "http://cdn/a.png", true},
      {"plain image", "hash0", "f1le", "hash0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryEnv env;
    TestGroup g = ThreeMembers();
    auto info = g.Profile();
    info.Img = c.img;
    g.SaveProfile(info);
    std::string askedFor;
    SetImageRepairApi([&](const go_protos::ImageRepairList& req) {
      askedFor = req.NodeId;
      go_protos::RespBase resp;
      if (c.fileHash) {
        go_protos::ImageRepair r;
        r.NodeId = req.NodeId;
        r.FileHash = *c.fileHash;
        resp.Body = r.Marshal();
      }
      return resp;
    });
    auto m = env.reg->GetGroupMsgManager(g.id).value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GroupInfo().GetImg(), c.want);
    EXPECT_EQ(askedFor, c.asked ? g.text : "");
    SetImageRepairApi(nullptr);
  }
}

TEST(GroupMsgManager, SplitMsgBySeq) {
  const std::vector<imdb::ScorePair> all{{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}};
  struct Case {
    int64_t start, end;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {1, 3, {2, 3}}, {0, 0, {1, 2, 3, 4}}, {3, 3, {}}, {0, 2, {1, 2}}, {2, 0, {3, 4}},
      {4, 2, {}},     {9, 8, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& p : GroupMsgManager::SplitMsgBySeq(c.start, c.end, all)) got.push_back(p.Score);
    EXPECT_EQ(got, c.want) << c.start << ".." << c.end;
  }
}

TEST(GroupMsgManager, MessageWindows) {
  RegistryEnv env;
  TestGroup g = ThreeMembers();
  for (int i = 0; i < 5; ++i) g.Append(FreshAddress());
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LatestMsg().seq, 5u);
  auto msgs = m->GetAllMsgByMinSeq(3).value();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs.front().Score, 3);
  EXPECT_EQ(m->GetAllMsgIndexByMinSeq(4).value().size(), 2u);

  struct Case {
    uint64_t latest;
    int64_t minSeq, from;
  };
  for (const Case& c : {Case{5000, 10, 3000}, Case{5000, 4000, 4000}, Case{100, 10, 10}}) {
    m->SetLatestSeqs(c.latest, 0);
    EXPECT_EQ(m->WindowStart(c.minSeq), c.from) << c.latest << " " << c.minSeq;
  }
}

TEST(GroupMsgManager, DisturbSet) {
  GroupMsgManager m(FreshAddress(), nullptr, 0);
  m.SetGroupDisturb("a", true);
  EXPECT_TRUE(m.IsDisturb("a"));
  m.SetGroupDisturb("a", false);
  EXPECT_FALSE(m.IsDisturb("a"));
}

TEST(GroupMsgManager, AppendedMessageUpdatesItsManager) {
  RegistryEnv env;
  env.reg->TakeAppends();
  TestGroup g = ThreeMembers();
  TestGroup other = ThreeMembers();
  auto m = env.reg->GetGroupMsgManager(g.id).value();
  ASSERT_TRUE(m);
  const std::string from = FreshAddress();
  const auto seqs = g.Append(from, "", 0x1122334455667788ULL);
  other.Append(FreshAddress());  // no manager: nothing made
  EXPECT_TRUE(m->HasNewMsg.load());
  EXPECT_TRUE(m->isPushOffline.load());
  const auto latest = m->LatestMsg();
  EXPECT_EQ(latest.from, from);
  EXPECT_EQ(latest.hash, 0x55667788u);
  EXPECT_EQ(latest.time, 1700000000);
  EXPECT_EQ(latest.seq, static_cast<uint64_t>(seqs.seq));
  EXPECT_FALSE(env.reg->Find(other.text));
  imdb::SetGroupMsgAppended(nullptr);
}

}  // namespace
}  // namespace zelbim::group::handler
