#include "zelbim/protos/group_envelope.h"

#include <gtest/gtest.h>

namespace go_protos {
namespace {

TEST(GroupEnvelope, FieldOrderAndText) {
  const std::string hash = "0f8fad5b-d9cb-469f-a165-70867728950e";
  GroupBufMsg m;
  m.Hash = hash;
  m.Cmd = "10";
  m.Body = "bb";
  EXPECT_EQ(m.Marshal(), std::string("\x0a\x02" "bb" "\x12\x02" "10" "\x22\x24", 10) + hash);

  GroupBufMsg only_cmd;
  only_cmd.Cmd = "10";
  EXPECT_EQ(GroupBufMsgText(only_cmd), "EgIxMA==");

  auto back = ParseGroupBufMsgText(GroupBufMsgText(m));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == m);

  GroupBufMsg with_ext;
  with_ext.Ext.Emplace();
  EXPECT_EQ(with_ext.Marshal(), std::string("\x4a\x00", 2));
}

TEST(GroupEnvelope, RefusedTexts) {
  struct Case {
    std::string text;
    const utils::Error* want;  // null: the envelope decoder's own error
  } cases[] = {
      {"EgIxMA", &kErrGroupBufMsgBase64},     // padding missing
      {"EgIxMB==", &kErrGroupBufMsgBase64},   // unused bits set
      {"EgIx MA==", &kErrGroupBufMsgBase64},  // white space
      {"EgIx\nMA==", &kErrGroupBufMsgBase64},
      {"EgI-MA==", &kErrGroupBufMsgBase64},  // URL alphabet
      {"EgIxMA==EgIxMA==", &kErrGroupBufMsgBase64},
      {"DA==", nullptr},  // 0C: an end-group marker
  };
  for (const auto& c : cases) {
    auto got = ParseGroupBufMsgText(c.text);
    ASSERT_FALSE(got) << c.text;
    if (c.want) {
      EXPECT_TRUE(got.error() == *c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), "proto: GroupBufMsg: wiretype end group for non-group");
    }
  }
  auto empty = ParseGroupBufMsgText("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty == GroupBufMsg());
}

TEST(GroupEnvelope, SendSizeBound) {
  EXPECT_TRUE(CheckGroupBufMsgSendSize(std::string(kMaxGroupBufMsgText - 1, 'A')));
  auto st = CheckGroupBufMsgSendSize(std::string(kMaxGroupBufMsgText, 'A'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kErrGroupBufMsgTooLarge);
  EXPECT_EQ(kMaxGroupBufMsgText, 5242880u);
}

}  // namespace
}  // namespace go_protos
