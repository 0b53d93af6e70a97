// The chat content records: every record with all fields set (encodings by
// python3-protobuf, chat_vectors.py), the worked examples, decoder texts
// (the illegal-tag text gives the field number and the whole key value),
// doubles, registration under bare names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protort/registry.h"
#include "protort/testing/record_tables.h"
#include "utils/hex.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"
#include "zelbsdk/protos_v8/skip_routine.h"

namespace protos_v8 {
namespace {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

std::string Bytes(std::string_view hex) { return *utils::HexDecode(hex); }

const AllFieldsCase kAllFields[] = {
#include "all_fields.inc"
};

TEST(ChatRecords, EveryRecordWithAllFieldsRoundTrips) {
  EXPECT_EQ(std::size(kAllFields), 21u);
  protort::testing::CheckAllFieldsRoundTrip("", kAllFields);
  for (const auto& c : kAllFields) {
    auto m = protort::testing::NewRecord("", c.type);
    EXPECT_EQ(m->Marshal(), "") << c.type;
    EXPECT_EQ(m->ToJson(), "{}") << c.type;
  }
}

const AllFieldsCase kExamples[] = {
    {"ChatMsgBuffer", R"({"msgType":1,"msgContent":"CgJoaQ=="})", "080112040a026869"},
    {"ContentText", R"({"text":"hi"})", "0a026869"},
    {"ContentGeo", R"({"latitude":1.5})", "09000000000000f83f"},
    {"ContentImageInfo", R"({"size":1.5})", "11000000000000f83f"},
    {"ContentAudio", R"({"second":-1})", "20ffffffffffffffffff01"},
    {"LinkedList", R"({"Head":{}})", "2200"},
    {"LinkedList", R"({"Head":{"Val":5}})", "22022805"},
    {"ContentImage", R"({"uuid":"x","imageInfoArray":[{"type":1}]})", "0a01781a020801"},
    {"ContentSingleSys", R"({"type":4})", "1004"},
    {"ChatMsgReadOrCancel", R"({"msgIds":["","a"]})", "0a000a0161"},
    {"ContentAt", R"({"isAtAll":true})", "1001"},
};

TEST(ChatRecords, WorkedExamples) { protort::testing::CheckAllFieldsRoundTrip("", kExamples); }

const DecodeCase kDecodings[] = {
    {"ContentAudio", "1a00", nullptr, "proto: wrong wireType = 2 for field Size_", nullptr},
    {"ChatMsgBuffer", "02", nullptr, "proto: ChatMsgBuffer: illegal tag 0 (wire type 2)", nullptr},
    // a field number negative as 32 bits: the field number, then the whole key value
    {"ChatMsgBuffer", "faffffff7f00", nullptr, "proto: ChatMsgBuffer: illegal tag -1 (wire type 34359738362)", nullptr},
    {"ContentAudio", "f8ffffff7f00", nullptr, "proto: ContentAudio: illegal tag -1 (wire type 34359738360)", nullptr},
    {"ContentText", "0c", nullptr, "proto: ContentText: wiretype end group for non-group", nullptr},
    {"ContentText", "0800", nullptr, "proto: wrong wireType = 0 for field Text", nullptr},
    {"ChatMsgBuffer", "08ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
    {"ChatMsgBuffer", "088580808010", R"({"msgType":5})", nullptr, "0805"},
    {"ContentGeo", "0900", nullptr, "unexpected EOF", nullptr},
    {"ContentGeo", "0a00", nullptr, "proto: wrong wireType = 2 for field Latitude", nullptr},
    {"ContentSingleSys", "0801", R"({})", nullptr, "0801"},
    {"ContentAvChat", "0801" "1002", R"({"time":2})", nullptr, "10020801"},
    {"LinkedList", "22030a0161" "22022805", R"({"Head":{"Key":"YQ==","Val":5}})", nullptr, "22050a01612805"},
    {"LinkedList", "2a021000", R"({"Tail":{}})", "proto: wrong wireType = 0 for field Prev", nullptr},
    {"Forward", "3a00", nullptr, nullptr, ""},
    {"Forward", "2200", nullptr, "proto: wrong wireType = 2 for field PfpId", nullptr},
    {"BlackMsg", "1000", nullptr, "proto: wrong wireType = 0 for field PfpId", nullptr},
    {"ContentVideo", "1200", nullptr, nullptr, ""},
    {"ContentVideo", "1000", nullptr, "proto: wrong wireType = 0 for field VideoUUID", nullptr},
    {"ContentForward", "1202 0a00", R"({"data":[{}]})", nullptr, "1200"},
    {"ContentImage", "46", nullptr, "proto: illegal wireType 6", nullptr},
};

TEST(ChatRecords, Decodings) { protort::testing::CheckDecodings("", kDecodings); }

TEST(ChatRecords, DoublesLeaveOutZeroesAndKeepNaNBits) {
  ContentGeo g;
  g.Latitude = -0.0;
  EXPECT_EQ(g.Marshal(), "");
  ContentImageInfo i;
  i.Size_ = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  EXPECT_EQ(utils::HexEncode(i.Marshal()), "11230100000000f87f");
  ContentImageInfo back;
  ASSERT_TRUE(back.Unmarshal(i.Marshal()));
  EXPECT_EQ(std::bit_cast<uint64_t>(back.GetSize_()), uint64_t{0x7ff8000000000123});
}

TEST(ChatRecords, ListsAndNestedRecordsMerge) {
  ContentImage img;
  img.ImageInfoArray.resize(2);
  img.ImageInfoArray[0].Type = 1;
  const std::string two = img.Marshal();
  ContentImage into;
  ASSERT_TRUE(into.Unmarshal(two));
  ASSERT_TRUE(into.Unmarshal(two));
  ASSERT_EQ(into.GetImageInfoArray().size(), 4u);
  EXPECT_EQ(into.GetImageInfoArray()[2].GetType(), 1);
  EXPECT_FALSE(protort::Or<LinkedList>(nullptr).Head);
}

TEST(ChatRecords, ErrorValuesAndSkipRoutine) {
  ChatMsgBuffer b;
  auto st = b.Unmarshal(Bytes("08ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowChatMessage);
  st = b.Unmarshal(Bytes("12ffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidLengthChatMessage);
  EXPECT_EQ(skipChatMessage(Bytes("0c")).error(), ErrUnexpectedEndOfGroupChatMessage);
  EXPECT_EQ(*skipChatMessage(Bytes("0b08010c")), 4);
  EXPECT_EQ(ErrUnexpectedEndOfGroupChatMessage.message(), "proto: unexpected end of group");
}

TEST(ChatRecords, RegisteredUnderBareNamesInFileOrder) {
  const std::vector<std::string> want = {
      "ChatMsgReadOrCancel", "ChatMsgBuffer", "ContentText", "ContentAt", "ContentAudio", "ContentVideo",
      "ContentFile", "ContentImage", "ContentImageInfo", "ContentGeo", "ContentCustom", "ContentQuote",
      "ContentCard", "ContentForward", "Forward", "ContentSingleSys", "ContentAvChat", "ContentRecall",
      "BlackMsg", "LinkedList", "LinkedItem"};
  const auto& r = protort::GlobalRegistry();
  std::vector<std::string> bare;
  for (const auto& n : r.TypeNames()) {
    if (n.find('.') == std::string::npos) bare.push_back(n);
  }
  EXPECT_EQ(bare, want);
  ASSERT_NE(r.FindFile("chat_message.proto"), nullptr);
  EXPECT_EQ(r.FindFile("chat_message.proto")->gz_descriptor, FileDescriptorChatMessage());
  EXPECT_EQ(LinkedItem().Descriptor().second, std::vector<int>{20});
  EXPECT_EQ(ContentGeo().Descriptor().second, std::vector<int>{9});
  EXPECT_EQ(ChatMsgBuffer().TypeName(), "ChatMsgBuffer");
}

}  // namespace
}  // namespace protos_v8
