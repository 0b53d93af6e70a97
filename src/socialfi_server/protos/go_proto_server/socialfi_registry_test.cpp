// The social-finance records' registration: the 53 names in order beside
// the messaging package's same-named records, the descriptor and index
// paths, and python3-protobuf reading the descriptor and agreeing with our
// encodings, both of what we decode and of what it builds from JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"
#include "socialfi_test_rows.h"
#include "utils/hex.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_proto_server {
namespace {

const char* const kRecords[] = {
    "GlobalBusinessReq", "ForwardMsgData", "ForwardMessageHead", "ForwardMessageBody", "RespBase",
    "SignTx", "SFiUser", "ToteNum", "Domain", "VerifiedUser", "S_User", "BeFollows", "Followings",
    "Like", "Relay", "File", "Tweet", "Topic", "AtUser", "Token", "UserTweets", "Comment", "Wallet",
    "WalletDetail", "FollowUser", "Tx", "CollectTweet", "Drafts", "Report", "AuthWallet", "Search",
    "TweetRead", "CommentList", "MessageData", "MessageRecv", "ReportSub", "subTables",
    "ToSdkOnlineMsg", "GetPage", "SDKData", "OriginalData", "Key", "GetData", "EventModel",
    "DisConnectProxyMsg", "NoticeMsg", "deviceProxy", "deviceProxyList", "bindDeviceProxy",
    "deviceData", "deviceDataList", "TokenData", "TokenEvent"};

TEST(SocialfiRegistration, NamesInStartOrder) {
  // The messaging package first, as at the node's start: same schema names
  // under another package, no clash.
  go_protos::RegisterMessagingProtos();
  RegisterSocialfiProtos();
  RegisterSocialfiProtos();  // once only
  const protort::Registry& r = protort::GlobalRegistry();
  std::vector<std::string> want;
  for (const char* n : kRecords) want.push_back(std::string("go_proto_server.") + n);
  ASSERT_EQ(want.size(), 53u);
  auto first = std::find(r.TypeNames().begin(), r.TypeNames().end(), want.front());
  ASSERT_GE(r.TypeNames().end() - first, 53);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), first));
  EXPECT_EQ(std::count_if(r.TypeNames().begin(), r.TypeNames().end(),
                          [](const std::string& n) { return n.starts_with("go_proto_server."); }),
            53);
  EXPECT_NE(r.FindMessage("go_protos.SDKData"), nullptr);
  EXPECT_NE(r.FindMessage("go_protos.deviceProxy"), nullptr);
  EXPECT_EQ(r.FindMessage("go_proto_server.DeviceProxy"), nullptr);

  const protort::FileInfo* info = r.FindFile("socialfi_data.proto");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->gz_descriptor, FileDescriptorSocialfiData());
  const auto raw = protort::test_support::Gunzip(info->gz_descriptor);
  ASSERT_TRUE(raw);
  // The peers' descriptor inflates to this length: same names, numbers,
  // types, JSON names and generator options.
  EXPECT_EQ(raw->size(), 7861u);
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(*raw));
  EXPECT_EQ(proto.name(), "socialfi_data.proto");
  EXPECT_EQ(proto.package(), "go_proto_server");
  EXPECT_EQ(proto.syntax(), "proto3");
  EXPECT_EQ(proto.dependency_size(), 0);
  EXPECT_EQ(proto.options().go_package(), "./go_proto_server");
  ASSERT_EQ(proto.message_type_size(), 53);
  for (int i = 0; i < 53; ++i) {
    const std::string full = std::string("go_proto_server.") + kRecords[i];
    SCOPED_TRACE(full);
    EXPECT_EQ(proto.message_type(i).name(), kRecords[i]);
    auto m = r.New(full);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->TypeName(), full);
    auto [gz, path] = m->Descriptor();
    EXPECT_EQ(gz, info->gz_descriptor);
    EXPECT_EQ(path, std::vector<int>{i});
    const protort::MessageInfo* mi = r.FindMessage(full);
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->file, "socialfi_data.proto");
    EXPECT_EQ(mi->path, path);
  }
  // Field numbers in declaration order where they are not ascending.
  auto numbers = [&](const char* record) {
    std::vector<int> out;
    for (const auto& d : proto.message_type()) {
      if (d.name() == record) {
        for (const auto& f : d.field()) out.push_back(f.number());
      }
    }
    return out;
  };
  EXPECT_EQ(numbers("Like"), (std::vector<int>{1, 2, 4, 5, 3}));
  EXPECT_EQ(numbers("SFiUser"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 11, 14, 15, 16}));
  EXPECT_EQ(numbers("Tweet"), (std::vector<int>{1, 2, 3, 4, 5, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20}));
  EXPECT_EQ(numbers("Drafts"), (std::vector<int>{1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

// python3-protobuf loads the registered descriptor, finds every field with
// its number, type and JSON name, re-encodes every worked and decoded input
// as we do, and builds from every worked JSON form the bytes we build.
TEST(SocialfiRegistration, PythonReadsDescriptorAndAgrees) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  RegisterSocialfiProtos();
  const auto dir = std::filesystem::temp_directory_path() / ("socialfi_descriptor_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto raw = protort::test_support::Gunzip(protort::GlobalRegistry().FindFile("socialfi_data.proto")->gz_descriptor);
  ASSERT_TRUE(raw);
  std::ofstream(dir / "socialfi_data.proto.pb", std::ios::binary) << *raw;
  std::vector<std::pair<std::string, std::string>> ours, ours_from_json;
  {
    std::ofstream vectors(dir / "vectors.txt");
    std::ofstream json(dir / "json.txt");
    auto add = [&](const char* type, const char* spaced_hex) {
      const std::string hex = protort::testing::Hex(spaced_hex);
      auto m = protort::GlobalRegistry().New("go_proto_server." + std::string(type));
      ASSERT_NE(m, nullptr);
      ASSERT_TRUE(m->Unmarshal(*utils::HexDecode(hex)));
      vectors << type << " " << hex << "\n";
      ours.emplace_back(type, utils::HexEncode(m->Marshal()));
    };
    for (const auto& c : socialfi_test::kWorked) {
      add(c.type, c.hex);
      json << c.type << " " << c.json << "\n";
      ours_from_json.emplace_back(c.type, protort::testing::Hex(c.hex));
    }
    for (const auto& c : socialfi_test::kDecoded) add(c.type, c.in);
  }
  const auto out = dir / "names.txt";
  const std::string cmd =
      "/usr/bin/python3 " SOCIALFI_PROTOS_DIR "/python_check.py " + dir.string() + " > " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto read_pairs = [](const std::filesystem::path& p) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      rows.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return rows;
  };
  std::set<std::string> lines;
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
  }
  const auto theirs = read_pairs(dir / "theirs.txt");
  const auto theirs_from_json = read_pairs(dir / "from_json.txt");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(theirs_from_json, ours_from_json);
  EXPECT_EQ(lines.size(), 256u);
  for (const char* want : {
           "GlobalBusinessReq.op 5 TYPE_UINT32 LABEL_OPTIONAL op",
           "ForwardMessageHead.SenderMachineID 3 TYPE_STRING LABEL_OPTIONAL SenderMachineID",
           "SFiUser.ver 16 TYPE_INT64 LABEL_OPTIONAL ver",
           "SFiUser.is_v 11 TYPE_BOOL LABEL_OPTIONAL isV",
           "Like.com_id 3 TYPE_STRING LABEL_OPTIONAL comId",
           "Like.isLike 4 TYPE_BOOL LABEL_OPTIONAL isLike",
           "Tweet.relay_tw_Id 18 TYPE_STRING LABEL_OPTIONAL relayTwId",
           "Tweet.topic 10 go_proto_server.Topic LABEL_REPEATED topic",
           "Tweet.is_pay 16 TYPE_BOOL LABEL_OPTIONAL isPay",
           "Drafts.is_pay 16 TYPE_INT32 LABEL_OPTIONAL isPay",
           "Drafts.up_time 18 TYPE_INT64 LABEL_OPTIONAL upTime",
           "Comment.attach_file 10 go_proto_server.File LABEL_REPEATED attachFile",
           "WalletDetail.form 4 TYPE_STRING LABEL_OPTIONAL form",
           "Tx.tx 1 TYPE_STRING LABEL_OPTIONAL tx",
           "FollowUser.isFollow 4 TYPE_BOOL LABEL_OPTIONAL isFollow",
           "CommentList.parent_com 1 go_proto_server.Comment LABEL_OPTIONAL parentCom",
           "MessageData.msg_recv 3 TYPE_INT64 LABEL_REPEATED msgRecv",
           "MessageRecv.recvIds 2 TYPE_INT64 LABEL_REPEATED recvIds",
           "ReportSub.sub_table 2 go_proto_server.subTables LABEL_REPEATED subTable",
           "subTables.tables 2 go_proto_server.Key LABEL_OPTIONAL tables",
           "subTables.page_size 3 TYPE_INT64 LABEL_OPTIONAL pageSize",
           "GetPage.keys 6 go_proto_server.Key LABEL_REPEATED keys",
           "GetPage.op 7 TYPE_STRING LABEL_OPTIONAL op",
           "SDKData.real_token 6 TYPE_STRING LABEL_OPTIONAL realToken",
           "OriginalData.keys 10 go_proto_server.Key LABEL_OPTIONAL keys",
           "OriginalData.op 6 TYPE_UINT32 LABEL_OPTIONAL op",
           "GetData.Data 3 TYPE_BYTES LABEL_OPTIONAL Data",
           "DisConnectProxyMsg.ProxyId 2 TYPE_STRING LABEL_OPTIONAL ProxyId",
           "DisConnectProxyMsg.msgCount 12 TYPE_INT32 LABEL_OPTIONAL msgCount",
           "deviceProxy.edPuk 7 TYPE_BYTES LABEL_OPTIONAL edPuk",
           "deviceData.op 7 TYPE_INT32 LABEL_OPTIONAL op",
           "deviceDataList.list 2 go_proto_server.deviceData LABEL_REPEATED list",
           "bindDeviceProxy.proxy 2 go_proto_server.deviceProxy LABEL_OPTIONAL proxy",
           "TokenEvent.topic_id 2 TYPE_STRING LABEL_OPTIONAL topicId",
       }) {
    EXPECT_TRUE(lines.contains(want)) << want;
  }
}

}  // namespace
}  // namespace go_proto_server
