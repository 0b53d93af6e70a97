#include "rive2duraz/sdk/jsonrpc2/model/errcode.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/log_capture.h"

namespace rive2duraz::sdk::jsonrpc2::model {
namespace {

TEST(Errcode, BuiltInEntries) {
  struct Case {
    int code;
    const char* msg;
  } cases[] = {
      {2000, "success"},  {4001, "no method"}, {5001, "param type wrong"},
      {5002, "no field"}, {5003, ""},          {5004, "time out"},
      {5005, "exist"},    {5006, "fail password"}, {5007, "not exist"},
  };
  for (const Case& c : cases) {
    auto msg = Errmsg(c.code);
    ASSERT_TRUE(msg.has_value()) << c.code;
    EXPECT_EQ(*msg, c.msg) << c.code;
  }
  EXPECT_FALSE(Errmsg(4002).has_value());
}

TEST(Errcode, SecondRegistrationKeepsTheFirstAndLogs) {
  engine::testing::LogCapture log;
  RegisterErrcode(Success, "overwritten");
  EXPECT_EQ(Errmsg(Success), "success");
  EXPECT_EQ(log.Count("register rpc Errcode exist:2000"), 1);

  RegisterErrcode(6001, "new code");
  EXPECT_EQ(Errmsg(6001), "new code");
  EXPECT_EQ(log.Count("register rpc Errcode exist"), 1);
}

}  // namespace
}  // namespace rive2duraz::sdk::jsonrpc2::model
