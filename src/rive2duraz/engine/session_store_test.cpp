#include "rive2duraz/engine/session_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "rive2duraz/engine/testing/fake_session.h"

namespace rive2duraz::engine {
namespace {

using testing::FakeSession;

const std::string kAreaA(32, 'A');
const std::string kAreaB(32, 'B');

std::vector<uint64_t> Indexes(const std::vector<SessionPtr>& list, bool sorted = false) {
  std::vector<uint64_t> out;
  for (const auto& s : list) out.push_back(s->GetIndex());
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

struct StoreTest : ::testing::Test {
  // A session with a freshly allocated index, named and in area.
  std::shared_ptr<FakeSession> Make(const std::string& area, const std::string& name, uint8_t type = CONN_TYPE_TCP) {
    return std::make_shared<FakeSession>(store.allocateIndex(), area, name, type, &store);
  }
  SessionStore store;
};

TEST_F(StoreTest, IndexesStartAtZeroAndSkipFiledOnesAfterWrapping) {
  auto s0 = Make(kAreaA, "p");
  auto s1 = Make(kAreaA, "p");
  EXPECT_EQ(s0->GetIndex(), 0u);
  EXPECT_EQ(s1->GetIndex(), 1u);
  store.addSession("p", s0, "", kAreaA);
  store.addSession("p", s1, "", kAreaA);
  store.setIndexMaxForTesting(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(store.allocateIndex(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(store.allocateIndex(), 2u);  // 0 and 1 are still filed
}

TEST_F(StoreTest, DirectionOfAddSession) {
  struct Case {
    std::string ss;
    bool up;
    bool down;
  };
  const Case cases[] = {
      {"", false, false}, {"sideways", false, false}, {"UP", false, false}, {"up", true, false}, {"down", false, true},
  };
  for (const Case& c : cases) {
    SessionStore st;
    auto s = std::make_shared<FakeSession>(st.allocateIndex(), kAreaA, "p");
    st.addSession("p", s, c.ss, kAreaA);
    EXPECT_TRUE(st.checkInSessionByIndex(*s)) << c.ss;
    EXPECT_TRUE(st.getSession(kAreaA, "p")) << c.ss;
    EXPECT_EQ(st.getAllUpSession(kAreaA).size(), c.up ? 1u : 0u) << c.ss;
    EXPECT_EQ(st.getAllDownSession(kAreaA).size(), c.down ? 1u : 0u) << c.ss;
  }
}

TEST_F(StoreTest, FilingTwiceKeepsOneEntry) {
  auto s = Make(kAreaA, "p");
  store.addSession("p", s, "up", kAreaA);
  store.addSession("p", s, "up", kAreaA);
  EXPECT_EQ(store.getSessionAll(kAreaA, "p").size(), 1u);
  EXPECT_EQ(store.getAllUpSession(kAreaA).size(), 1u);
  EXPECT_EQ(store.getSessionCnt(kAreaA), 1);
}

TEST_F(StoreTest, LookupByNameAndArea) {
  auto first = Make(kAreaA, "p");
  auto second = Make(kAreaA, "p");
  auto other_area = Make(kAreaB, "q");
  store.addSession("p", first, "", kAreaA);
  store.addSession("p", second, "", kAreaA);
  store.addSession("q", other_area, "", kAreaB);

  EXPECT_EQ(store.getSession(kAreaA, "p"), first);
  EXPECT_EQ(Indexes(store.getSessionAll(kAreaA, "p")), (std::vector<uint64_t>{first->GetIndex(), second->GetIndex()}));

  // A known name whose sessions are all in another area.
  EXPECT_TRUE(store.getSessionAll(kAreaA, "q").empty());
  EXPECT_FALSE(store.getSession(kAreaA, "q"));
  EXPECT_TRUE(store.getSessionAll(kAreaA, "nobody").empty());
}

TEST_F(StoreTest, RemovingTheOnlySessionDropsTheName) {
  auto s = Make(kAreaA, "p");
  store.addSession("p", s, "down", kAreaA);
  store.removeSession(kAreaA, *s);
  EXPECT_TRUE(store.getSessionAll(kAreaA, "p").empty());
  EXPECT_FALSE(store.checkInSessionByIndex(*s));
  EXPECT_TRUE(store.getAllDownSession(kAreaA).empty());
}

TEST_F(StoreTest, RemovingAnUnfiledSessionChangesNothing) {
  auto filed = Make(kAreaA, "p");
  store.addSession("p", filed, "up", kAreaA);
  auto stranger = Make(kAreaA, "p");
  store.removeSession(kAreaA, *stranger);
  EXPECT_EQ(store.getSessionAll(kAreaA, "p").size(), 1u);
  EXPECT_EQ(store.getAllUpSession(kAreaA).size(), 1u);
  EXPECT_EQ(store.getSessionCnt(kAreaA), 1);
}

TEST_F(StoreTest, RemoveSessionWithAnotherAreaLeavesItsNeighbourEntries) {
  auto s = Make(kAreaA, "p");
  store.addSession("p", s, "up", kAreaA);
  store.removeSession(kAreaB, *s);
  EXPECT_FALSE(store.checkInSessionByIndex(*s));
  EXPECT_TRUE(store.getSessionAll(kAreaA, "p").empty());
  EXPECT_EQ(Indexes(store.getAllUpSession(kAreaA)), (std::vector<uint64_t>{s->GetIndex()}));
}

TEST_F(StoreTest, NeighbourRemovalTouchesOnlyItsTable) {
  auto s = Make(kAreaA, "p");
  store.addSession("p", s, "up", kAreaA);
  store.addDownSession(kAreaA, s);
  store.delNodeUpSession(kAreaA, *s);
  EXPECT_TRUE(store.getAllUpSession(kAreaA).empty());
  EXPECT_EQ(store.getAllDownSession(kAreaA).size(), 1u);
  EXPECT_TRUE(store.checkInSessionByIndex(*s));
  EXPECT_TRUE(store.getSession(kAreaA, "p"));
  store.delNodeDownSession(kAreaB, *s);  // an area without a table
  EXPECT_EQ(store.getAllDownSession(kAreaA).size(), 1u);
}

TEST_F(StoreTest, RemoveCustomSessionTouchesOnlyTheNameList) {
  auto a = Make(kAreaA, "p");
  auto b = Make(kAreaA, "p");
  store.addSession("p", a, "up", kAreaA);
  store.addSession("p", b, "", kAreaA);
  store.removeCustomSession(*a);
  EXPECT_EQ(Indexes(store.getSessionAll(kAreaA, "p")), (std::vector<uint64_t>{b->GetIndex()}));
  EXPECT_TRUE(store.checkInSessionByIndex(*a));
  EXPECT_EQ(store.getAllUpSession(kAreaA).size(), 1u);
  store.removeCustomSession(*b);
  EXPECT_TRUE(store.getSessionAll(kAreaA, "p").empty());
}

TEST_F(StoreTest, CountsEverySessionOfTheAreaOfEveryTransport) {
  store.addSession("p", Make(kAreaA, "p", CONN_TYPE_TCP), "", kAreaA);
  store.addSession("q", Make(kAreaA, "q", CONN_TYPE_QUIC), "up", kAreaA);
  store.addOnlyDownSession("r", Make(kAreaA, "r", CONN_TYPE_WS), kAreaA);
  store.addOnlyUpSession("s", Make(kAreaB, "s"), kAreaB);
  EXPECT_EQ(store.getSessionCnt(kAreaA), 3);
  EXPECT_EQ(store.getSessionCnt(kAreaB), 1);
  EXPECT_EQ(store.getAllSession(kAreaA).size(), 3u);
  EXPECT_EQ(store.getAllDownSession(kAreaA).size(), 1u);
  EXPECT_TRUE(store.getSession(kAreaB, "s"));
}

TEST_F(StoreTest, Rename) {
  auto a = Make(kAreaA, "old");
  auto b = Make(kAreaA, "new");
  store.addSession("old", a, "", kAreaA);
  store.addSession("new", b, "", kAreaA);
  store.renameSession(999, "new");  // not filed: nothing happens
  EXPECT_EQ(store.getSessionAll(kAreaA, "new").size(), 1u);

  a->SetName("new");
  EXPECT_EQ(a->GetName(), "new");
  EXPECT_TRUE(store.getSessionAll(kAreaA, "old").empty());
  EXPECT_EQ(Indexes(store.getSessionAll(kAreaA, "new")),
            (std::vector<uint64_t>{b->GetIndex(), a->GetIndex()}));
  // Renaming to the current name moves the session to the end.
  b->SetName("new");
  EXPECT_EQ(Indexes(store.getSessionAll(kAreaA, "new")),
            (std::vector<uint64_t>{a->GetIndex(), b->GetIndex()}));
}

TEST_F(StoreTest, RenameOfASessionWhoseNameHasNoListFilesNothing) {
  auto a = Make(kAreaA, "old");
  store.addSession("old", a, "", kAreaA);
  store.removeCustomSession(*a);
  a->SetName("new");
  EXPECT_TRUE(store.getSessionAll(kAreaA, "new").empty());
  EXPECT_TRUE(store.checkInSessionByIndex(*a));
}

TEST(SessionBase, ConnTypeTextsAndAttributes) {
  struct Case {
    uint8_t type;
    std::string want;
  };
  const Case cases[] = {{0, "TCP"}, {1, "QUIC"}, {2, "Websocket"}, {5, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_EQ(FakeSession(0, kAreaA, "", c.type).GetConnType(), c.want);

  FakeSession s(0, kAreaA);
  EXPECT_FALSE(s.Get("k").has_value());
  s.Set("k", 1);
  s.Set("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(s.Get("k")), "v");
}

}  // namespace
}  // namespace rive2duraz::engine
