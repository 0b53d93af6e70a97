/*
 * Checks the store's tables against each other: a test files fake sessions under an area and a
 * name, changes or removes them, then asks the lookups by index, name, area and direction what is
 * left. Sessions take their index from the store before they are filed, so an index can be in use
 * by a session the store does not hold. The fixture's sessions also carry a pointer to the store,
 * which lets the rename tests drive it through the session's own SetName. The last test needs no
 * store and covers the transport texts and the attributes of a session.
 */
#include "rive2duraz/engine/session_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "rive2duraz/engine/testing/fake_session.h"

namespace rive2duraz::engine {
namespace {

using testing::FakeSession;

// Areas are 32-byte strings here; their first letter is what the failure messages print to tell
// them apart.
const std::string kStoreAreaA(32, 'A');
const std::string kStoreAreaB(32, 'B');

// Reduces a result to its indexes, so that one comparison checks both content and order. The order
// is kept unless sorted is set, which suits results that promise none.
std::vector<uint64_t> Indexes(const std::vector<SessionPtr>& list, bool sorted = false) {
  std::vector<uint64_t> out;
  for (const auto& s : list) out.push_back(s->GetIndex());
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

struct StoreTest : ::testing::Test {
  // A session with a freshly allocated index, named and in area.
  std::shared_ptr<FakeSession> Make(const std::string& area, const std::string& name, uint8_t type = CONN_TYPE_TCP) {
    // Allocating files nothing: until one of the add calls runs, the store has only moved its
    // index counter on.
    return std::make_shared<FakeSession>(store.allocateIndex(), area, name, type, &store);
  }
  SessionStore store;
};

TEST_F(StoreTest, IndexesStartAtZeroAndSkipFiledOnesAfterWrapping) {
  auto s0 = Make(kStoreAreaA, "p");
  auto s1 = Make(kStoreAreaA, "p");
  EXPECT_EQ(s0->GetIndex(), 0u);
  EXPECT_EQ(s1->GetIndex(), 1u);
  store.addSession("p", s0, "", kStoreAreaA);
  store.addSession("p", s1, "", kStoreAreaA);
  // Puts the counter at its top so that the next two calls cross the wrap: the first returns the
  // largest value, the second starts over, passes 0 and 1 and yields 2.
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
  // The direction is matched exactly: "UP" and "sideways" file by index and name, as the empty
  // text does, but make no neighbour entry.
  const Case cases[] = {
      {"", false, false}, {"sideways", false, false}, {"UP", false, false}, {"up", true, false}, {"down", false, true},
  };
  for (const Case& c : cases) {
    // Each case has a store of its own, so a neighbour filed by one case cannot be counted in the
    // next.
    SessionStore st;
    auto s = std::make_shared<FakeSession>(st.allocateIndex(), kStoreAreaA, "p");
    st.addSession("p", s, c.ss, kStoreAreaA);
    EXPECT_TRUE(st.checkInSessionByIndex(*s)) << c.ss;
    EXPECT_TRUE(st.getSession(kStoreAreaA, "p")) << c.ss;
    EXPECT_EQ(st.getAllUpSession(kStoreAreaA).size(), c.up ? 1u : 0u) << c.ss;
    EXPECT_EQ(st.getAllDownSession(kStoreAreaA).size(), c.down ? 1u : 0u) << c.ss;
  }
}

TEST_F(StoreTest, FilingTwiceKeepsOneEntry) {
  auto s = Make(kStoreAreaA, "p");
  store.addSession("p", s, "up", kStoreAreaA);
  // The second filing must not append to the name's list nor raise the area's count, or one live
  // session would count as 2.
  store.addSession("p", s, "up", kStoreAreaA);
  EXPECT_EQ(store.getSessionAll(kStoreAreaA, "p").size(), 1u);
  EXPECT_EQ(store.getAllUpSession(kStoreAreaA).size(), 1u);
  EXPECT_EQ(store.getSessionCnt(kStoreAreaA), 1);
}

TEST_F(StoreTest, LookupByNameAndArea) {
  auto first = Make(kStoreAreaA, "p");
  auto second = Make(kStoreAreaA, "p");
  auto other_area = Make(kStoreAreaB, "q");
  store.addSession("p", first, "", kStoreAreaA);
  store.addSession("p", second, "", kStoreAreaA);
  store.addSession("q", other_area, "", kStoreAreaB);

  // The single lookup gives the session filed first, index 0, and the list gives 0 and then 1.
  EXPECT_EQ(store.getSession(kStoreAreaA, "p"), first);
  EXPECT_EQ(Indexes(store.getSessionAll(kStoreAreaA, "p")), (std::vector<uint64_t>{first->GetIndex(), second->GetIndex()}));

  // A known name whose sessions are all in another area.
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "q").empty());
  EXPECT_FALSE(store.getSession(kStoreAreaA, "q"));
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "nobody").empty());
}

TEST_F(StoreTest, RemovingTheOnlySessionDropsTheName) {
  auto s = Make(kStoreAreaA, "p");
  store.addSession("p", s, "down", kStoreAreaA);
  // One call has to clear the index entry, the name's list and the down entry of the given area.
  store.removeSession(kStoreAreaA, *s);
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "p").empty());
  EXPECT_FALSE(store.checkInSessionByIndex(*s));
  EXPECT_TRUE(store.getAllDownSession(kStoreAreaA).empty());
}

TEST_F(StoreTest, RemovingAnUnfiledSessionChangesNothing) {
  auto filed = Make(kStoreAreaA, "p");
  store.addSession("p", filed, "up", kStoreAreaA);
  // The stranger has the same area and name but index 1, so removal has to match by index;
  // matching by name would take out the filed session.
  auto stranger = Make(kStoreAreaA, "p");
  store.removeSession(kStoreAreaA, *stranger);
  EXPECT_EQ(store.getSessionAll(kStoreAreaA, "p").size(), 1u);
  EXPECT_EQ(store.getAllUpSession(kStoreAreaA).size(), 1u);
  EXPECT_EQ(store.getSessionCnt(kStoreAreaA), 1);
}

TEST_F(StoreTest, RemoveSessionWithAnotherAreaLeavesItsNeighbourEntries) {
  auto s = Make(kStoreAreaA, "p");
  store.addSession("p", s, "up", kStoreAreaA);
  // The area argument only picks the neighbour tables to clean. The index and name entries go
  // whatever it says, so the up entry under area A outlives the rest of the filing.
  store.removeSession(kStoreAreaB, *s);
  EXPECT_FALSE(store.checkInSessionByIndex(*s));
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "p").empty());
  EXPECT_EQ(Indexes(store.getAllUpSession(kStoreAreaA)), (std::vector<uint64_t>{s->GetIndex()}));
}

TEST_F(StoreTest, NeighbourRemovalTouchesOnlyItsTable) {
  auto s = Make(kStoreAreaA, "p");
  store.addSession("p", s, "up", kStoreAreaA);
  // One session may stand in both neighbour tables at once, which lets the test see that removal
  // from one leaves the other alone.
  store.addDownSession(kStoreAreaA, s);
  store.delNodeUpSession(kStoreAreaA, *s);
  EXPECT_TRUE(store.getAllUpSession(kStoreAreaA).empty());
  EXPECT_EQ(store.getAllDownSession(kStoreAreaA).size(), 1u);
  EXPECT_TRUE(store.checkInSessionByIndex(*s));
  EXPECT_TRUE(store.getSession(kStoreAreaA, "p"));
  store.delNodeDownSession(kStoreAreaB, *s);  // an area without a table
  EXPECT_EQ(store.getAllDownSession(kStoreAreaA).size(), 1u);
}

TEST_F(StoreTest, RemoveCustomSessionTouchesOnlyTheNameList) {
  auto a = Make(kStoreAreaA, "p");
  auto b = Make(kStoreAreaA, "p");
  store.addSession("p", a, "up", kStoreAreaA);
  store.addSession("p", b, "", kStoreAreaA);
  store.removeCustomSession(*a);
  EXPECT_EQ(Indexes(store.getSessionAll(kStoreAreaA, "p")), (std::vector<uint64_t>{b->GetIndex()}));
  EXPECT_TRUE(store.checkInSessionByIndex(*a));
  EXPECT_EQ(store.getAllUpSession(kStoreAreaA).size(), 1u);
  store.removeCustomSession(*b);
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "p").empty());
}

// The four filings use three transports and three different add calls, and all count alike: p, q
// and r make 3 for area A, s makes 1 for area B.
TEST_F(StoreTest, CountsEverySessionOfTheAreaOfEveryTransport) {
  store.addSession("p", Make(kStoreAreaA, "p", CONN_TYPE_TCP), "", kStoreAreaA);
  store.addSession("q", Make(kStoreAreaA, "q", CONN_TYPE_QUIC), "up", kStoreAreaA);
  store.addOnlyDownSession("r", Make(kStoreAreaA, "r", CONN_TYPE_WS), kStoreAreaA);
  store.addOnlyUpSession("s", Make(kStoreAreaB, "s"), kStoreAreaB);
  EXPECT_EQ(store.getSessionCnt(kStoreAreaA), 3);
  EXPECT_EQ(store.getSessionCnt(kStoreAreaB), 1);
  EXPECT_EQ(store.getAllSession(kStoreAreaA).size(), 3u);
  EXPECT_EQ(store.getAllDownSession(kStoreAreaA).size(), 1u);
  EXPECT_TRUE(store.getSession(kStoreAreaB, "s"));
}

// The count per area is kept beside the tables: after every filing and
// removal it must match the sessions that a walk of them finds.
TEST_F(StoreTest, TheCountOfAnAreaFollowsEveryFilingAndRemoval) {
  auto a1 = Make(kStoreAreaA, "p");
  auto a2 = Make(kStoreAreaA, "q");
  auto b1 = Make(kStoreAreaB, "p");
  auto unfiled = Make(kStoreAreaA, "u");
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The steps depend on their order, as each starts from the state the one before left. Area A
  // reaches 1 with a1 and 2 with a2, stays there until a1 is removed, and ends at 0 with a2. Area
  // B goes to 1 with b1, to 0 although its removal names area A, and back to 1 when b1 is filed
  // again.
  const Step steps[] = {
      {"file a1", [&] { store.addSession("p", a1, "", kStoreAreaA); }},
      {"file a1 again", [&] { store.addSession("p", a1, "up", kStoreAreaA); }},
      {"file a2 down only", [&] { store.addOnlyDownSession("q", a2, kStoreAreaA); }},
      {"file a2 up only too", [&] { store.addOnlyUpSession("q", a2, kStoreAreaA); }},
      {"file b1", [&] { store.addSession("p", b1, "down", kStoreAreaB); }},
      {"rename a1", [&] { store.renameSession(a1->GetIndex(), "r"); }},
      {"remove an unfiled one", [&] { store.removeSession(kStoreAreaA, *unfiled); }},
      {"drop a1's name only", [&] { store.removeCustomSession(*a1); }},
      {"drop a2's neighbour entries only",
       [&] {
         // Neighbour entries do not feed the count: a2 is still filed by index, so area A keeps
         // its 2.
         store.delNodeUpSession(kStoreAreaA, *a2);
         store.delNodeDownSession(kStoreAreaA, *a2);
       }},
      {"remove b1 naming area A", [&] { store.removeSession(kStoreAreaA, *b1); }},
      {"remove a1", [&] { store.removeSession(kStoreAreaA, *a1); }},
      {"remove a1 again", [&] { store.removeSession(kStoreAreaA, *a1); }},
      {"file b1 again", [&] { store.addSession("p", b1, "", kStoreAreaB); }},
      {"remove a2", [&] { store.removeSession(kStoreAreaA, *a2); }},
  };
  for (const Step& s : steps) {
    s.run();
    // Both areas are checked after each step, so a step that changes the count of the wrong area
    // is caught where it happens.
    for (const std::string& area : {kStoreAreaA, kStoreAreaB}) {
      EXPECT_EQ(store.getSessionCnt(area), static_cast<int64_t>(store.getAllSession(area).size()))
          << "after " << s.what << ", area " << area[0];
      // A second check that does not rely on the store's own choice by area: it takes every filed
      // session and asks each for its area.
      const auto every = store.everySession();
      EXPECT_EQ(store.getSessionCnt(area),
                std::count_if(every.begin(), every.end(), [&](const SessionPtr& e) { return e->GetAreaName() == area; }))
          << "after " << s.what << ", area " << area[0];
    }
  }
  EXPECT_EQ(store.getSessionCnt(kStoreAreaA), 0);
  EXPECT_EQ(store.getSessionCnt(kStoreAreaB), 1);
}

TEST_F(StoreTest, Rename) {
  auto a = Make(kStoreAreaA, "old");
  auto b = Make(kStoreAreaA, "new");
  store.addSession("old", a, "", kStoreAreaA);
  store.addSession("new", b, "", kStoreAreaA);
  store.renameSession(999, "new");  // not filed: nothing happens
  EXPECT_EQ(store.getSessionAll(kStoreAreaA, "new").size(), 1u);

  // The fake session's SetName reaches the store: a leaves the list of "old" and joins "new"
  // behind b, so the indexes read 1, then 0.
  a->SetName("new");
  EXPECT_EQ(a->GetName(), "new");
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "old").empty());
  EXPECT_EQ(Indexes(store.getSessionAll(kStoreAreaA, "new")),
            (std::vector<uint64_t>{b->GetIndex(), a->GetIndex()}));
  // Renaming to the current name moves the session to the end.
  b->SetName("new");
  EXPECT_EQ(Indexes(store.getSessionAll(kStoreAreaA, "new")),
            (std::vector<uint64_t>{a->GetIndex(), b->GetIndex()}));
}

TEST_F(StoreTest, RenameOfASessionWhoseNameHasNoListFilesNothing) {
  auto a = Make(kStoreAreaA, "old");
  store.addSession("old", a, "", kStoreAreaA);
  // With a off the list of "old", the rename that follows has nothing to move and must not create
  // an entry under "new"; the index entry stays.
  store.removeCustomSession(*a);
  a->SetName("new");
  EXPECT_TRUE(store.getSessionAll(kStoreAreaA, "new").empty());
  EXPECT_TRUE(store.checkInSessionByIndex(*a));
}

TEST(SessionBase, ConnTypeTextsAndAttributes) {
  struct Case {
    uint8_t type;
    std::string want;
  };
  // Type 5 has no text of its own and takes the fallback.
  const Case cases[] = {{0, "TCP"}, {1, "QUIC"}, {2, "Websocket"}, {5, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_EQ(FakeSession(0, kStoreAreaA, "", c.type).GetConnType(), c.want);

  FakeSession s(0, kStoreAreaA);
  // An attribute that was not set reads as an empty value. Setting it again replaces the type as
  // well as the value, here an int by a string.
  EXPECT_FALSE(s.Get("k").has_value());
  s.Set("k", 1);
  s.Set("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(s.Get("k")), "v");
}

}  // namespace
}  // namespace rive2duraz::engine
