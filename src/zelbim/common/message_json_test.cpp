#include "zelbim/common/message_json.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbim::common {
namespace {

using rive2duraz::message_center::Message;

// Printed by message_json_vectors.py.
constexpr std::string_view kFull =
    R"({"head":{"r_id":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","r_s_id":"//////////////////////////////////////////8=",)"
    R"("r_v_id":null,"s_id":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=","s_s_id":"AAE=","s_v_id":"","a":true,)"
    R"("onebyone":false,"r_p_id":null,"s_p_id":"++++","s_v_e_id":null,"SelfVnodeId":"dm4=","s_m_id":"machine-1",)"
    R"("r_m_id":""},"body":{"m_id":706,"c_time":1700000000123,"r_time":0,)"
    R"("hash":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=","r_hash":null,"s_rand":18446744073709551615,)"
    R"("r_rand":7,"content":"aGVsbG8Ad29ybGQ="},"dp":"CgIIAQ=="})";
constexpr std::string_view kEmpty =
    R"({"head":{"r_id":null,"r_s_id":null,"r_v_id":null,"s_id":null,"s_s_id":null,"s_v_id":null,"a":false,)"
    R"("onebyone":false,"r_p_id":null,"s_p_id":null,"s_v_e_id":null,"SelfVnodeId":null,"s_m_id":"","r_m_id":""},)"
    R"("body":null,"dp":null})";

std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

Message Full() {
  Message m;
  auto& h = m.Head;
  h.RecvId = Range(1, 33);
  h.RecvSuperId = std::string(32, '\xff');
  h.Sender = Range(32, 64);
  h.SenderSuperId = std::string("\x00\x01", 2);
  h.SenderVnode = "";
  h.Accurate = true;
  h.SenderProxyId = "\xfb\xef\xbe";
  h.SenderMachineID = "machine-1";
  m.SelfVnodeId = "vn";
  auto& b = m.Body.emplace();
  b.MessageId = 706;
  b.CreateTime = 1700000000123;
  b.Hash = std::string(32, '\xab');
  b.SendRand = UINT64_MAX;
  b.RecvRand = 7;
  b.Content = std::string("hello\0world", 11);
  m.DataPlus = "\x0a\x02\x08\x01";
  return m;
}

TEST(MessageJson, WritesEveryKeyAsPythonDoes) {
  EXPECT_EQ(MarshalMessageJson(Full()), kFull);
  EXPECT_EQ(MarshalMessageJson(Message{}), kEmpty);
}

TEST(MessageJson, ReadsBackWhatItWrites) {
  for (std::string_view text : {kFull, kEmpty}) {
    auto m = UnmarshalMessageJson(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(MarshalMessageJson(*m), text);
  }
  auto m = UnmarshalMessageJson(kFull);
  ASSERT_TRUE(m);
  const Message want = Full();
  EXPECT_EQ(m->Head, want.Head);
  ASSERT_TRUE(m->Body);
  EXPECT_EQ(*m->Body, *want.Body);
  EXPECT_EQ(m->DataPlus, want.DataPlus);
  EXPECT_EQ(m->SelfVnodeId, "vn");
  // An empty byte string stays present, null stays absent.
  EXPECT_EQ(m->Head.SenderVnode, std::optional<std::string>(""));
  EXPECT_FALSE(m->Head.RecvVnode);
}

TEST(MessageJson, RefusesMalformedInput) {
  for (std::string_view text : {
           R"(not json)",
           R"([])",
           R"({"head":1})",
           R"({"body":{"content":"***"}})",
           R"({"body":{"m_id":-1}})",
           R"({"body":{"m_id":"706"}})",
           R"({"head":{"a":1}})",
           R"({"head":{"s_m_id":5}})",
           R"({"dp":7})",
       }) {
    auto m = UnmarshalMessageJson(text);
    EXPECT_FALSE(m) << text;
    if (!m) {
      EXPECT_EQ(m.error(), kErrMessageJson) << text;
    }
  }
}

}  // namespace
}  // namespace zelbim::common
