#include "zelbim/common_map/func_map.h"

#include <gtest/gtest.h>

#include "zelbim/common/message_json.h"

namespace zelbim::common_map {
namespace {

TEST(FuncMap, FirstEntryWinsAndApplyPassesTheEntry) {
  ClearFuncs();
  EXPECT_FALSE(HasFunc(706));
  common::ConsumerParam seen;
  std::string content;
  int first = 0;
  ASSERT_TRUE(AddFunc(706, [&](Controller*, const Packet&, const common::ConsumerParam& p) {
    ++first;
    seen = p;
    content = p.Message->Body ? p.Message->Body->GetContent() : "<no body>";
  }));
  EXPECT_FALSE(AddFunc(706, [](Controller*, const Packet&, const common::ConsumerParam&) { FAIL(); }));
  EXPECT_TRUE(HasFunc(706));

  rive2duraz::message_center::Message m;
  Packet p;
  EXPECT_TRUE(ApplyLog(nullptr, p, m, 706, 3, 42, 1700000000123));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(seen.Message, &m);
  EXPECT_EQ(seen.Round, 3);
  EXPECT_EQ(seen.Vid, 42);
  EXPECT_EQ(seen.CreateTime, 1700000000123);
  EXPECT_FALSE(ApplyLog(nullptr, p, m, 700, 3, 42, 0));

  // An entry read back carries the request in its Data.
  m.Body.emplace().MessageId = 706;
  m.Body->Content = "request";
  go_protos::Log e;
  e.MsgID = 706;
  e.VirtualNode = 7;
  e.Round = 2;
  e.AppendedAt = 1700000000456;
  e.Data = common::MarshalMessageJson(m);
  first = 0;
  EXPECT_EQ(ApplyLogEntry(e), utils::Result<bool>(true));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(seen.Vid, 7);
  EXPECT_EQ(seen.Round, 2);
  EXPECT_EQ(seen.CreateTime, 1700000000456);
  EXPECT_EQ(content, "request");
  e.Data = "{";
  EXPECT_EQ(ApplyLogEntry(e).error(), common::kErrMessageJson);
  e.MsgID = 700;
  EXPECT_EQ(ApplyLogEntry(e), utils::Result<bool>(false));
  ClearFuncs();
  EXPECT_FALSE(HasFunc(706));
}

}  // namespace
}  // namespace zelbim::common_map
