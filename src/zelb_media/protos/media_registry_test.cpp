// The media records' registration: names and order, the descriptors and
// index paths, the three packages named go_protos side by side, and
// python3-protobuf reading the registered descriptors and agreeing with our
// encodings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "media_test_rows.h"
#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "protort/testing/record_tables.h"
#include "rive2duraz/protos/node.pb.h"
#include "utils/hex.h"
#include "zelb_media/protos/media_agent.pb.h"
#include "zelb_media/protos/media_live.pb.h"
#include "zelb_media/protos/media_negotiation.pb.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {
namespace {

struct FileCase {
  std::string file;
  std::vector<std::string> enums;
  std::vector<std::string> records;
  std::vector<std::string> imports;
};

const FileCase kFiles[] = {
    {"media_agent.proto",
     {"MediaProxyCmd", "MediaMsgCmd", "MediaErrorCode"},
     {"MediaAgentMsg",
      "RequestPing",
      "ResponsePing",
      "Credential",
      "RequestTurnCfg",
      "ResponseTurnCfg",
      "RequestCreateRoom",
      "ResponseCreateRoom",
      "RequestAddRoomUser",
      "ResponseAddRoomUser",
      "RequestDelRoomUser",
      "ResponseDelRoomUser",
      "RequestUserOffline",
      "RequestUpdateRoomUser",
      "RequestTransitMsg",
      "ResponseUpdateRoomUser",
      "RequestCloseCallExceptMachine",
      "RequestCancelChatNotice",
      "RequestOfferCandidatePair",
      "RequestSetMediaData",
      "RequestGetMediaData",
      "RequestDelMediaData",
      "RequestGotMediaData",
      "RequestPushIos",
      "RequestTransitV2",
      "RequestTransitReachV2",
      "RequestTransitCancelV2"},
     {"media_negotiation.proto"}},
    {"media_live.proto",
     {},
     {"LiveInfo", "RequestCreateLive", "ResponseCreateLive", "RequestOpLive", "ResponseOpLive", "RequestLiveList",
      "ResponseLiveList", "RequestUpdateLiveData"},
     {"media_negotiation.proto"}},
    {"media_negotiation.proto",
     {"OfferState", "AnswerState", "UserState"},
     {"NodeData", "MediaMessage", "RoomInfo", "RequestOffer", "RequestAnswer", "RequestCloseCall", "RequestInnerRoom",
      "RequestCandidate", "RequestMediaInfo"},
     {}},
};

TEST(MediaRegistration, NamesInStartOrder) {
  // The overlay's and the messaging package's go_protos files first: the
  // three packages share the registry without a clash.
  RegisterGoProtos();
  RegisterMessagingProtos();
  RegisterMediaProtos();
  RegisterMediaProtos();  // once only
  const protort::Registry& r = protort::GlobalRegistry();
  std::vector<std::string> want_files, want_types;
  size_t records = 0, enums = 0;
  for (const auto& f : kFiles) {
    want_files.push_back(f.file);
    for (const auto& n : f.enums) want_types.push_back("go_protos." + n);
    for (const auto& n : f.records) want_types.push_back("go_protos." + n);
    records += f.records.size();
    enums += f.enums.size();
  }
  EXPECT_EQ(records, 44u);
  EXPECT_EQ(enums, 6u);
  std::vector<std::string> got_files, got_types;
  for (const auto& f : r.FileNames()) {
    if (f.starts_with("media_")) got_files.push_back(f);
  }
  const std::set<std::string> ours(want_types.begin(), want_types.end());
  ASSERT_EQ(ours.size(), 50u);
  for (const auto& t : r.TypeNames()) {
    if (ours.contains(t)) got_types.push_back(t);
  }
  EXPECT_EQ(got_files, want_files);
  EXPECT_EQ(got_types, want_types);
  // The 50 names form one run, started after the other packages' names.
  auto first = std::find(r.TypeNames().begin(), r.TypeNames().end(), want_types.front());
  ASSERT_GE(r.TypeNames().end() - first, static_cast<std::ptrdiff_t>(want_types.size()));
  EXPECT_TRUE(std::equal(want_types.begin(), want_types.end(), first));
  EXPECT_NE(r.FindMessage("go_protos.Node"), nullptr);
  EXPECT_NE(r.FindMessage("go_protos.UserMessage"), nullptr);
  EXPECT_NE(r.FindFile("media.proto"), nullptr);

  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const protort::FileInfo* info = r.FindFile(f.file);
    ASSERT_NE(info, nullptr);
    google::protobuf::FileDescriptorProto proto;
    const auto raw = protort::test_support::Gunzip(info->gz_descriptor);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(proto.ParseFromString(*raw));
    EXPECT_EQ(proto.name(), f.file);
    EXPECT_EQ(proto.package(), "go_protos");
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_EQ(std::vector<std::string>(proto.dependency().begin(), proto.dependency().end()), f.imports);
    ASSERT_EQ(proto.enum_type_size(), static_cast<int>(f.enums.size()));
    for (size_t i = 0; i < f.enums.size(); ++i) {
      EXPECT_EQ(proto.enum_type(static_cast<int>(i)).name(), f.enums[i]);
      const protort::EnumInfo* e = r.FindEnum("go_protos." + f.enums[i]);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->file, f.file);
      EXPECT_EQ(e->path, std::vector<int>{static_cast<int>(i)});
      EXPECT_EQ(e->names->size(), e->values->size());
      EXPECT_EQ(static_cast<int>(e->names->size()), proto.enum_type(static_cast<int>(i)).value_size());
      EXPECT_FALSE(r.New("go_protos." + f.enums[i]));
    }
    ASSERT_EQ(proto.message_type_size(), static_cast<int>(f.records.size()));
    for (size_t i = 0; i < f.records.size(); ++i) {
      const auto& d = proto.message_type(static_cast<int>(i));
      EXPECT_EQ(d.name(), f.records[i]);
      EXPECT_EQ(d.nested_type_size(), 0);
      for (const auto& field : d.field()) {
        EXPECT_GE(field.number(), 1);
        EXPECT_LE(field.number(), 15) << d.name() << "." << field.name();
      }
      auto m = r.New("go_protos." + f.records[i]);
      ASSERT_NE(m, nullptr) << f.records[i];
      EXPECT_EQ(m->TypeName(), "go_protos." + f.records[i]);
      const protort::MessageInfo* mi = r.FindMessage("go_protos." + f.records[i]);
      ASSERT_NE(mi, nullptr);
      EXPECT_EQ(mi->file, f.file);
      auto [gz, path] = m->Descriptor();
      EXPECT_EQ(gz, info->gz_descriptor);
      EXPECT_EQ(path, std::vector<int>{static_cast<int>(i)});
      EXPECT_EQ(mi->path, path);
    }
  }
  EXPECT_EQ(FileDescriptorMediaAgent(), r.FindFile("media_agent.proto")->gz_descriptor);
  EXPECT_EQ(FileDescriptorMediaLive(), r.FindFile("media_live.proto")->gz_descriptor);
  EXPECT_EQ(FileDescriptorMediaNegotiation(), r.FindFile("media_negotiation.proto")->gz_descriptor);
}

// python3-protobuf loads the registered descriptors, finds the fields with
// their numbers and types, and writes every worked encoding and decoding as
// we do.
TEST(MediaRegistration, PythonReadsDescriptorsAndAgrees) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  RegisterMediaProtos();
  const auto dir = std::filesystem::temp_directory_path() / ("media_descriptors_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& f : kFiles) {
    const auto raw = protort::test_support::Gunzip(protort::GlobalRegistry().FindFile(f.file)->gz_descriptor);
    ASSERT_TRUE(raw);
    std::ofstream(dir / (f.file + ".pb"), std::ios::binary) << *raw;
  }
  // Each input with the encoding our record gives after decoding it.
  std::vector<std::pair<std::string, std::string>> ours;
  {
    std::ofstream vectors(dir / "vectors.txt");
    auto add = [&](const char* type, const char* spaced_hex) {
      const std::string hex = protort::testing::Hex(spaced_hex);
      auto m = protort::GlobalRegistry().New("go_protos." + std::string(type));
      ASSERT_NE(m, nullptr);
      ASSERT_TRUE(m->Unmarshal(*utils::HexDecode(hex)));
      vectors << type << " " << hex << "\n";
      ours.emplace_back(type, utils::HexEncode(m->Marshal()));
    };
    for (const auto& c : media_test::kWorked) add(c.type, c.hex);
    for (const auto& c : media_test::kDecoded) {
      if (c.utf8) add(c.type, c.in);
    }
  }
  const auto out = dir / "names.txt";
  const std::string cmd =
      "/usr/bin/python3 " MEDIA_PROTOS_DIR "/python_check.py " + dir.string() + " > " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::set<std::string> lines;
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
  }
  std::vector<std::pair<std::string, std::string>> theirs;
  {
    std::ifstream in(dir / "theirs.txt");
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      theirs.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(theirs, ours);
  // Every field of the 44 records and the six enumerations.
  EXPECT_EQ(lines.size(), 210u);
  for (const char* want : {
           "media_agent.proto enum MediaProxyCmd ReqPing=0 ResPing=1 ReqCfg=2 ResCfg=3 ReqCreateRoom=4 ResCreateRoom=5 "
           "ReqDeleteRoom=6 ResDeleteRoom=7 ReqAddRoomUser=8 ResAddRoomUser=9 ReqDelRoomUser=10 ResDelRoomUser=11 "
           "ReqUserOffline=12 ReqUpdateUser=13 ReqTransitMsg=14 ResUpdateUser=15 ReqCloseExceptMachine=16 "
           "ReqCancelChatNotice=17 ReqOfferCandiPair=18 ReqSetMediaData=19 ReqGetMediaData=20 ReqDelMediaData=21 "
           "ReqGotMediaData=22 ReqPushIos=23 ReqTransitV2=24 ReqTransitReachV2=25 ReqTransitCancelV2=26",
           "media_agent.proto enum MediaMsgCmd noneId=0 offerId=57 answerId=58 closeCallId=59 innerRoomId=60 "
           "candidateId=61 mediaInfoId=62 ReqCreateLive=70 RespCreateLive=71 ReqOpLive=72 RespOpLiveResp=73",
           "media_agent.proto enum MediaErrorCode ok=0 roomUserTooLess=1 roomUserTooMany=2 firstUserNotExist=3 "
           "roomNotExist=4 addNoUser=5 addTooMany=6 deleteNoUser=7 roomUserAllBusy=8 roomUserSomeBusy=9 "
           "turnAuthNotGet=10 notSameTerminal=11",
           "media_negotiation.proto enum OfferState oNone=0 offer=1 invite=2 joinGroupMedia=3",
           "media_negotiation.proto enum AnswerState aNone=0 answer=1 agree=2 reject=3",
           "media_negotiation.proto enum UserState idle=0 inviting=1 calling=2",
           "media_agent.proto RequestPushIos.hash 5 TYPE_UINT32 LABEL_OPTIONAL",
           "media_agent.proto RequestPushIos.toIds 2 TYPE_STRING LABEL_REPEATED",
           "media_agent.proto RequestSetMediaData.ttl 6 TYPE_INT64 LABEL_OPTIONAL",
           "media_agent.proto RequestGetMediaData.flag 4 TYPE_STRING LABEL_OPTIONAL",
           "media_agent.proto RequestDelMediaData.param 4 TYPE_STRING LABEL_OPTIONAL",
           "media_agent.proto RequestUserOffline.rid 3 TYPE_STRING LABEL_OPTIONAL",
           "media_agent.proto RequestUpdateRoomUser.nodeData 3 go_protos.NodeData LABEL_OPTIONAL",
           "media_agent.proto RequestTransitV2.msgId 5 go_protos.MediaMsgCmd LABEL_OPTIONAL",
           "media_agent.proto RequestTransitV2.rid 4 TYPE_STRING LABEL_OPTIONAL",
           "media_agent.proto RequestTransitReachV2.rid 3 TYPE_STRING LABEL_OPTIONAL",
           "media_agent.proto MediaAgentMsg.cmd 1 go_protos.MediaProxyCmd LABEL_OPTIONAL",
           "media_agent.proto Credential.TTL 3 TYPE_INT32 LABEL_OPTIONAL",
           "media_agent.proto ResponseTurnCfg.credential 3 go_protos.Credential LABEL_OPTIONAL",
           "media_agent.proto RequestDelRoomUser.chatMsgData 4 TYPE_BYTES LABEL_OPTIONAL",
           "media_agent.proto RequestCreateRoom.chatMsgData 7 TYPE_BYTES LABEL_OPTIONAL",
           "media_live.proto ResponseOpLive.liveInfo 7 go_protos.LiveInfo LABEL_OPTIONAL",
           "media_live.proto RequestUpdateLiveData.del 3 TYPE_STRING LABEL_OPTIONAL",
           "media_live.proto ResponseLiveList.data 1 go_protos.LiveInfo LABEL_REPEATED",
           "media_live.proto LiveInfo.audienceNum 10 TYPE_INT32 LABEL_OPTIONAL",
           "media_negotiation.proto RequestAnswer.time 9 TYPE_INT64 LABEL_OPTIONAL",
           "media_negotiation.proto RequestOffer.time 5 TYPE_INT64 LABEL_OPTIONAL",
           "media_negotiation.proto RequestCandidate.sdpMLineIndex 5 TYPE_INT32 LABEL_OPTIONAL",
           "media_negotiation.proto RoomInfo.nodeDataList 8 go_protos.NodeData LABEL_REPEATED",
           "media_negotiation.proto RoomInfo.startTime 9 TYPE_INT64 LABEL_OPTIONAL",
           "media_negotiation.proto MediaMessage.body 1 TYPE_BYTES LABEL_OPTIONAL",
           "media_negotiation.proto NodeData.extra 6 TYPE_STRING LABEL_REPEATED",
       }) {
    EXPECT_TRUE(lines.contains(want)) << want;
  }
}

}  // namespace
}  // namespace go_protos
