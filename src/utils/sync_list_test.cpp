#include "utils/sync_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

using ::testing::ElementsAreArray;

TEST(SyncListTest, RemoveKeepsOrderAndRefusesIndexesOutside) {
  struct Case {
    int64_t index;
    bool want_ok;
    std::vector<std::string> want_left;
  };
  const Case cases[] = {
      {3, false, {"a", "b", "c"}},
      {-1, false, {"a", "b", "c"}},
      {0, true, {"b", "c"}},
      {1, true, {"a", "c"}},
      {2, true, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto list = NewSyncList<std::string>();
    for (const char* v : {"a", "b", "c"}) list->Add(v);
    EXPECT_EQ(list->Remove(c.index), c.want_ok);
    EXPECT_THAT(list->GetAll(), ElementsAreArray(c.want_left));
  }
}

TEST(SyncListTest, GetGivesNothingOutsideTheList) {
  SyncList<int> list;
  EXPECT_EQ(list.Get(0), std::nullopt);
  list.Add(5);
  list.Add(6);
  EXPECT_EQ(list.Get(0), 5);
  EXPECT_EQ(list.Get(1), 6);
  EXPECT_EQ(list.Get(2), std::nullopt);
  EXPECT_EQ(list.Get(-1), std::nullopt);
}

}  // namespace
}  // namespace utils
