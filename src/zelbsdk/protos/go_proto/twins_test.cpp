// Client records against the messaging service's records of the same names:
// each reads the other's encoding, keeps the fields it lacks as unknown
// bytes and writes them again after its own (encodings by python3-protobuf,
// go_proto_vectors.py).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "protort/registry.h"
#include "utils/hex.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/media.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace go_proto {
namespace {

struct TwinCase {
  const char* client;
  const char* twin;
  const char* twin_json;
  const char* twin_hex;
  const char* client_of_twin;  // the twin's bytes read by the client, written again
  const char* twin_again;      // those read by the twin, written again
  const char* client_json;
  const char* client_hex;
  const char* twin_of_client;
  const char* client_again;
};

const TwinCase kTwins[] = {
#include "twins.inc"
};

std::string Reencode(const std::string& type, std::string_view hex) {
  auto m = protort::GlobalRegistry().New(type);
  EXPECT_NE(m, nullptr) << type;
  if (!m) return "";
  auto st = m->Unmarshal(*utils::HexDecode(hex));
  EXPECT_TRUE(st) << type << ": " << st.error().message();
  return utils::HexEncode(m->Marshal());
}

std::string FromJson(const std::string& type, const char* json) {
  auto m = protort::GlobalRegistry().New(type);
  EXPECT_NE(m, nullptr) << type;
  if (!m) return "";
  EXPECT_TRUE(m->FromJson(json)) << type;
  return utils::HexEncode(m->Marshal());
}

TEST(ClientTwins, EachReadsTheOthersBytesAndKeepsWhatItLacks) {
  // The client's member list is one text on the messaging side, which keeps
  // the last entry: a client record with two entries does not come back whole.
  const std::set<std::string_view> lossy = {"go_proto.UserMessage", "go_proto.MessageData"};
  for (const auto& c : kTwins) {
    SCOPED_TRACE(c.client);
    const std::string client = c.client;
    const std::string twin = c.twin;
    // messaging bytes through the client record and back
    EXPECT_EQ(FromJson(twin, c.twin_json), c.twin_hex);
    EXPECT_EQ(Reencode(client, c.twin_hex), c.client_of_twin);
    EXPECT_EQ(Reencode(twin, c.client_of_twin), c.twin_again);
    EXPECT_EQ(c.twin_again, std::string_view(c.twin_hex));
    // client bytes through the messaging record and back
    EXPECT_EQ(FromJson(client, c.client_json), c.client_hex);
    EXPECT_EQ(Reencode(twin, c.client_hex), c.twin_of_client);
    EXPECT_EQ(Reencode(client, c.twin_of_client), c.client_again);
    if (!lossy.contains(c.client)) {
      EXPECT_EQ(c.client_again, std::string_view(c.client_hex));
    }
  }
}

TEST(ClientTwins, TwinOnlyFieldsAreKeptAfterTheKnownOnes) {
  go_protos::GroupInfo t;
  t.IsOpenJoin = 1;
  t.Timestamp = "1";
  const std::string bytes = t.Marshal();
  EXPECT_EQ(utils::HexEncode(bytes), "78018a010131");
  GroupInfo c;
  ASSERT_TRUE(c.Unmarshal(bytes));
  EXPECT_EQ(c.Timestamp, "1");
  EXPECT_EQ(utils::HexEncode(c.Marshal()), "8a0101317801");
  EXPECT_EQ(c.ToJson(), R"({"timestamp":"1"})");

  go_protos::GroupMemberChange tc;
  tc.Edpuk = std::string("\x07");
  GroupMemberChange cc;
  ASSERT_TRUE(cc.Unmarshal(tc.Marshal()));
  EXPECT_EQ(utils::HexEncode(cc.Marshal()), "5a0107");
  EXPECT_EQ(cc.ToJson(), "{}");
}

// The messaging content record holds a profile where the client's holds
// settings: field 5 does not interchange.
TEST(ClientTwins, OperationContentSettingsDoNotInterchange) {
  go_protos::ClientGroupOperationContent t;
  t.GroupConfig.Mutable().GroupId = std::string("x");
  const std::string bytes = t.Marshal();
  EXPECT_EQ(utils::HexEncode(bytes), "2a030a0178");
  GroupOperationContent c;
  auto st = c.Unmarshal(bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: wrong wireType = 2 for field IsRename");
  EXPECT_TRUE(c.GroupConfig);
}

// The messaging block carrier holds its content as bytes: read here as the
// encoding of a block list when it is one, refused with that record's error
// when it is not.
TEST(ClientTwins, BlockCarrierContent) {
  go_protos::AddrData t;
  t.Id = std::string("i");
  t.Type = std::string("x");
  t.Content = std::string("\x28\x01", 2);
  t.Sign = std::string("s");
  AddrData c;
  ASSERT_TRUE(c.Unmarshal(t.Marshal()));
  EXPECT_EQ(c.GetContent().GetVersion(), 1);
  EXPECT_EQ(utils::HexEncode(c.Marshal()), "1201781a0228010a0169320173");
  EXPECT_EQ(c.ToJson(), R"({"type":"eA==","content":{"version":1}})");
  go_protos::AddrData back;
  ASSERT_TRUE(back.Unmarshal(c.Marshal()));
  EXPECT_EQ(back.Marshal(), t.Marshal());

  t.Content = std::string("\x00", 1);
  AddrData bad;
  auto st = bad.Unmarshal(t.Marshal());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: BlockList: illegal tag 0 (wire type 0)");
}

}  // namespace
}  // namespace go_proto
