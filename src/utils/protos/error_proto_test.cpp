#include <gtest/gtest.h>

#include "utils/error_code.h"
#include "utils/protos/error.pb.h"
#include "utils/protos/net_result.pb.h"

namespace utils {
namespace {

TEST(ErrorProto, Encoding) {
  struct Case {
    ERROR in;
    std::string want;
  } cases[] = {
      {{0, ""}, ""},
      {{2, "x"}, std::string("\x08\x02\x12\x01x", 5)},
      {{40001, ""}, std::string("\x08\xc1\xb8\x02", 4)},
  };
  for (const auto& c : cases) {
    auto got = c.in.Proto();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    go_protos::ERROR back;
    ASSERT_TRUE(back.Unmarshal(*got));
    EXPECT_EQ(back.Code, c.in.Code);
    EXPECT_EQ(back.Msg, c.in.Msg);
  }
}

TEST(ErrorProto, Registered) {
  EXPECT_EQ(go_protos::ERROR().TypeName(), "go_protos.ERROR");
  EXPECT_EQ(go_protos::NetResult().TypeName(), "go_protos.NetResult");
}

TEST(ErrorProto, DecoderTexts) {
  struct Case {
    std::string input;
    bool net_result;
    const char* want;
  } cases[] = {
      {"\x0c", false, "proto: ERROR: wiretype end group for non-group"},
      {std::string("\x00", 1), false, "proto: ERROR: illegal tag 0 (wire type 0)"},
      {"\x0a", false, "proto: wrong wireType = 2 for field Code"},
      {"\x10", false, "proto: wrong wireType = 0 for field Msg"},
      {"\x0c", true, "proto: NetResult: wiretype end group for non-group"},
      {"\x02", true, "proto: NetResult: illegal tag 0 (wire type 2)"},
      {"\x0a", true, "proto: wrong wireType = 2 for field Version"},
      {"\x12", true, "proto: wrong wireType = 2 for field Code"},
      {"\x18", true, "proto: wrong wireType = 0 for field Msg"},
      {"\x20", true, "proto: wrong wireType = 0 for field Data"},
      {"\x1a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", true, "proto: negative length found during unmarshaling"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false, "proto: integer overflow"},
      {"\x2e", true, "proto: illegal wireType 6"},
      {"\x12\x05x", false, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    go_protos::ERROR e;
    go_protos::NetResult n;
    auto st = c.net_result ? n.Unmarshal(c.input) : e.Unmarshal(c.input);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace utils
