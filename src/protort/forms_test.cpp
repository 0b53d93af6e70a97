// Text and JSON forms of generated records.
#include "protort/forms.h"
#include "protort/json_read.h"

#include <gtest/gtest.h>

#include "protort/test_protos/client.pb.h"
#include "protort/test_protos/everything.pb.h"
#include "protort/test_protos/group_info.pb.h"
#include "protort/test_protos/media.pb.h"
#include "protort/test_protos/socialfi.pb.h"

namespace protort {
namespace {

namespace client = prototest::client;
namespace group = prototest::group;
namespace media = prototest::media;
namespace socialfi = prototest::socialfi;

// One record with a value in every kind of field, shared by the text, JSON and read-back tests, so
// a changed value here changes the expected strings of both form tests.
client::P2PAddressData Filled() {
  client::P2PAddressData m;
  m.InnerKey = "k\n\"\\\x01";
  m.Data = std::string("\x01\x02", 2);
  // 2^53 + 1 = 9007199254740993 is the first whole number a double cannot hold, so a detour
  // through floating point would change the expected digits.
  m.Big = (1ULL << 53) + 1;
  m.OpType = client::GroupOperationTypes::AddMember;
  m.Resp.Emplace().Code = 1;
  // The empty second element has to survive: elements of a list are written even when empty,
  // unlike an empty single field.
  m.Tags = {"a", ""};
  m.Nums = {-1};
  m.Rate = 0.5;
  return m;
}

TEST(Forms, Text) {
  // The rows compute `got` while the table is built; those needing set-up do it in a lambda called
  // on the spot.
  struct Case {
    const char* label;
    std::string got;
    const char* want;
  } cases[] = {
      {"empty record", client::P2PAddressData().String(), ""},
      {"absent record", CompactText(nullptr), "<nil>"},
      {"every kind", Filled().String(),
       R"(inner_key:"k\n\"\\\001" data:"\001\002" big:9007199254740993 op_type:AddMember resp:<code:1 > )"
       R"(tags:"a" tags:"" nums:-1 rate:0.5 )"},
      {"enum value without a name",
       [] {
         client::P2PAddressData m;
         m.OpType = static_cast<client::GroupOperationTypes>(32);
         return m.String();
       }(),
       "op_type:32 "},
      {"present empty nested record",
       [] {
         client::P2PAddressData m;
         // Nothing is set inside the nested record, yet its presence alone must show as empty
         // brackets.
         m.Resp.Emplace();
         return m.String();
       }(),
       "resp:<> "},
      {"declaration order",
       [] {
         // The fields are assigned in another order than the one expected, so the output cannot
         // simply follow the order of the stores.
         socialfi::Like m;
         m.TwId = "t";
         m.RelayTw_Id = "r";
         m.IsLike = true;
         return m.String();
       }(),
       R"(tw_id:"t" is_like:true relay_tw_Id:"r" )"},
      {"unknown bytes last",
       [] {
         media::NodeData m;
         // 0x38 is field 7 as a varint (7 << 3 | 0) and 0x3a is field 7 with a length (7 << 3 |
         // 2); 0x0a is field 1. The unknown items come first in the input but last in the text.
         // The literal is split before "a" because \x01a would read as one hex escape.
         EXPECT_TRUE(m.Unmarshal(std::string("\x38\x05\x3a\x01x\x0a\x01" "a", 8)));
         return m.String();
       }(),
       R"(addr:"a" 7:5 7:"x" )"},
      {"map entries",
       [] {
         group::GroupSyncInfo m;
         m.GroupMembers[-1] = "x";
         return m.String();
       }(),
       R"(group_members:<key:-1 value:"x" > )"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

// Unlike the text form, JSON gives the enumeration as its number and bytes as Base64: 01 02 splits
// into the six-bit values 0, 16, 8, hence "AQI=".
TEST(Forms, Json) {
  struct Case {
    const char* label;
    std::string got;
    const char* want;
  } cases[] = {
      {"empty record", client::P2PAddressData().ToJson(), "{}"},
      {"every kind", Filled().ToJson(),
       R"({"inner_key":"k\n\"\\\u0001","data":"AQI=","big":9007199254740993,"op_type":1,"resp":{"code":1},)"
       R"("tags":["a",""],"nums":[-1],"rate":0.5})"},
      {"present empty nested record",
       [] {
         client::P2PAddressData m;
         m.Resp.Emplace();
         return m.ToJson();
       }(),
       R"({"resp":{}})"},
      {"present empty bytes left out",
       [] {
         // Assigning "" makes the optional present, but JSON still drops it, while a present empty
         // nested record is kept as {}.
         client::P2PAddressData m;
         m.Data = "";
         return m.ToJson();
       }(),
       "{}"},
      {"declaration order",
       [] {
         socialfi::Like m;
         m.TwId = "t";
         m.UId = "u";
         m.IsLike = true;
         m.Time = 5;
         m.RelayTw_Id = "r";
         return m.ToJson();
       }(),
       R"({"tw_id":"t","u_id":"u","is_like":true,"time":5,"relay_tw_Id":"r"})"},
      {"unknown bytes never written",
       [] {
         media::NodeData m;
         EXPECT_TRUE(m.Unmarshal(std::string("\x38\x05", 2)));
         return m.ToJson();
       }(),
       "{}"},
      {"maps",
       [] {
         group::GroupSyncInfo m;
         // JSON object keys must be strings, so -1 is written quoted; the value is a byte string,
         // and "x" becomes "eA==".
         m.GroupMembers[-1] = "x";
         return m.ToJson();
       }(),
       R"({"group_members":{"-1":"eA=="}})"},
      {"absent map record value",
       [] {
         group::GroupSyncCountList m;
         // An entry whose record is absent keeps its key and is written as null, so the map does
         // not lose "g".
         m.GroupCountList["g"] = nullptr;
         m.GroupCountList["h"].Emplace().GroupVerCount = 2;
         return m.ToJson();
       }(),
       R"({"group_count_list":{"g":null,"h":{"group_ver_count":2}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(Forms, Base64) {
  struct Case {
    // The inputs cover each remainder of the length by 3, which decides the padding (two, one or
    // no '='); the last one also needs '/', value 63 of the standard alphabet.
    std::string in;
    const char* want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.in), c.want);
    EXPECT_EQ(FromBase64(c.want), c.in);
  }
  // In order: a length that is no multiple of 4, padding in the second place, data after padding,
  // a character outside the alphabet, and padding in the first place.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=AAA"}) EXPECT_FALSE(FromBase64(bad)) << bad;
}

TEST(Forms, EnumNames) {
  EXPECT_EQ(String(media::MediaProxyCmd::ReqTransitCancelV2), "ReqTransitCancelV2");
  // A number without a constant prints as its digits, negative ones included, so String has an
  // answer for values from newer peers too.
  EXPECT_EQ(String(static_cast<media::MediaProxyCmd>(27)), "27");
  EXPECT_EQ(String(media::MediaMsgCmd::offerId), "offerId");
  EXPECT_EQ(String(static_cast<media::MediaMsgCmd>(63)), "63");
  EXPECT_EQ(String(static_cast<client::GroupOperationTypes>(32)), "32");
  EXPECT_EQ(String(static_cast<client::GroupOperationTypes>(-1)), "-1");
  EXPECT_EQ(media::MediaMsgCmd_value.at("answerId"), 58);
  EXPECT_EQ(EnumDescriptor(media::MediaMsgCmd::noneId).second, std::vector<int>{1});
  // Any number travels unchanged.
  media::RequestTransitV2 r;
  // 0x28 is field 5 as a varint and 0x3f is 63, a number that has no name above; decoding accepts
  // it all the same.
  ASSERT_TRUE(r.Unmarshal(std::string("\x28\x3f", 2)));
  EXPECT_EQ(static_cast<int32_t>(r.MsgId), 63);
}

}  // namespace
}  // namespace protort

namespace protort {
namespace {

TEST(Forms, JsonRead) {
  client::P2PAddressData m;
  // "innerKey" has 8 characters against 9 in "inner_key", so it counts as unknown and must not
  // overwrite "k". The big value is the largest uint64_t, and the null inside the list still
  // yields an element, an empty string.
  ASSERT_TRUE(m.FromJson(R"({"INNER_KEY":"k","innerKey":"camel case is another key","data":"AQI=",)"
                         R"("big":18446744073709551615,"op_type":32,"resp":{"Code":-3},"tags":["a",null],)"
                         R"("nums":[1,-2],"rate":1.5,"unknown":{"x":1},"msg":null})"));
  EXPECT_EQ(m.InnerKey, "k");
  EXPECT_EQ(*m.Data, std::string("\x01\x02", 2));
  EXPECT_EQ(m.Big, UINT64_MAX);
  EXPECT_EQ(static_cast<int32_t>(m.OpType), 32);
  EXPECT_EQ(m.Resp->Code, -3);
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m.Nums, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(m.Rate, 1.5);
  // The JSON written reads back to the same record.
  client::P2PAddressData back;
  ASSERT_TRUE(back.FromJson(Filled().ToJson()));
  // Equality covers the whole record, so a field that either direction dropped would show here.
  EXPECT_TRUE(back == Filled());
  group::GroupSyncCountList c;
  ASSERT_TRUE(c.FromJson(R"({"group_count_list":{"g":null,"h":{"group_ver_count":2}}})"));
  // The null written for an absent record reads back as a key with an absent value, not as a
  // missing key.
  EXPECT_FALSE(c.GroupCountList.at("g"));
  EXPECT_EQ(c.GroupCountList.at("h")->GroupVerCount, 2);
  group::GroupSyncInfo g;
  ASSERT_TRUE(g.FromJson(R"({"group_members":{"-1":"eA=="}})"));
  EXPECT_EQ(g.GroupMembers.at(-1), "x");
}

// The messages name the innermost record and field, such as P2pRespBase.code, not the path from
// the outer record; a value that should have been an object is reported under the record name
// alone.
TEST(Forms, JsonReadRefusals) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{", "json: syntax error"},
      {"[]", "json: cannot unmarshal array into field P2pAddressData"},
      {R"({"big":-1})", "json: cannot unmarshal number into field P2pAddressData.big"},
      {R"({"inner_key":5})", "json: cannot unmarshal number into field P2pAddressData.inner_key"},
      {R"({"data":"AQI"})", "json: illegal base64 data in field P2pAddressData.data"},
      {R"({"resp":{"code":2147483648}})", "json: cannot unmarshal number into field P2pRespBase.code"},
      {R"({"nums":[1.5]})", "json: cannot unmarshal number into field P2pAddressData.nums"},
      {R"({"resp":[]})", "json: cannot unmarshal array into field P2pRespBase"},
  };
  for (const auto& c : cases) {
    client::P2PAddressData m;
    auto st = m.FromJson(c.json);
    // The assertion has to stop the test here, since the next line reads the error.
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.want);
  }
  prototest::all::Everything e;
  std::string nested;
  // The loop opens kMaxDepth + 2 objects around the innermost {}, and FromJson counts the
  // outermost as depth 0, so the nesting passes the limit and closes properly; the failure is
  // about depth, not syntax.
  for (int i = 0; i <= kMaxDepth + 1; ++i) nested += R"({"child":)";
  nested += "{}";
  for (int i = 0; i <= kMaxDepth + 1; ++i) nested += "}";
  auto too_deep = e.FromJson(nested);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error() == kErrTooDeep);
  group::GroupSyncInfo g;
  // The key is refused before its value matters, and the message quotes the key itself.
  auto st = g.FromJson(R"({"group_members":{"x":""}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal map key x into field GroupSyncInfo.group_members");
}

}  // namespace
}  // namespace protort
