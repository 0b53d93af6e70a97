#include "protort/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "protort/test_protos/chain.pb.h"
#include "protort/test_protos/group_info.pb.h"
#include "protort/test_protos_import/wrapper.pb.h"
#include "protort/test_protos_order/first.pb.h"
#include "protort/testing/gunzip.h"

namespace protort {
namespace {

using test_support::Gunzip;

TEST(Registry, FilledAtStartInDeclarationOrder) {
  const Registry& r = GlobalRegistry();
  const auto& names = r.TypeNames();
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  auto info = at("prototest.group.GroupSyncInfo");
  ASSERT_LT(info, static_cast<long>(names.size()));
  EXPECT_LT(at("prototest.group.Member_Status"), at("prototest.group.GroupBufMsg"));
  EXPECT_LT(at("prototest.group.GroupBufMsg"), info);
  const char* entries[] = {"prototest.group.GroupSyncInfo.GroupMemberReadVerEntry",
                           "prototest.group.GroupSyncInfo.GroupMembersEntry",
                           "prototest.group.GroupSyncInfo.GroupMsgListEntry",
                           "prototest.group.GroupSyncInfo.MemberGroupListEntry", "prototest.group.GroupSyncCountList"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(names[info + 1 + i], entries[i]);

  const MessageInfo* m = r.FindMessage("prototest.group.GroupSyncInfo");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->file, "group_info.proto");
  EXPECT_EQ(m->path, std::vector<int>{5});
  auto fresh = r.New("prototest.chain.Price");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->TypeName(), "prototest.chain.Price");
  EXPECT_EQ(r.New("prototest.group.GroupSyncInfo.GroupMembersEntry"), nullptr);
  const EnumInfo* e = r.FindEnum("prototest.group.Member_Status");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->names->at(4), "Remove");
}

TEST(Registry, FileDescriptorIsTheSchema) {
  const FileInfo* f = GlobalRegistry().FindFile("group_info.proto");
  ASSERT_NE(f, nullptr);
  prototest::group::GroupSyncInfo g;
  auto [gz, path] = g.Descriptor();
  EXPECT_EQ(gz, f->gz_descriptor);
  EXPECT_EQ(path, std::vector<int>{5});
  // Read back with libprotobuf, an independent reader of the descriptor format.
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(Gunzip(gz).value()));
  EXPECT_EQ(proto.name(), "group_info.proto");
  EXPECT_EQ(proto.package(), "prototest.group");
  EXPECT_EQ(proto.syntax(), "proto3");
  ASSERT_EQ(proto.message_type_size(), 9);
  EXPECT_EQ(proto.message_type(5).name(), "GroupSyncInfo");
  EXPECT_EQ(proto.message_type(5).field(1).name(), "group_members");
  EXPECT_EQ(proto.message_type(5).field(1).json_name(), "groupMembers");
  EXPECT_FALSE(proto.has_source_code_info());
}

TEST(Registry, GeneratorOptionsInTheDescriptor) {
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(Gunzip(prototest::wrap::FileDescriptorWrapper()).value()));
  EXPECT_EQ(proto.dependency(0), "usermessage.proto");
  const auto& unknown = proto.options().unknown_fields();
  ASSERT_EQ(unknown.field_count(), 4);
  const std::pair<int, uint64_t> want[] = {{63017, 1}, {63018, 1}, {63020, 1}, {63027, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(unknown.field(i).number(), want[i].first);
    EXPECT_EQ(unknown.field(i).varint(), want[i].second);
  }
  google::protobuf::FileDescriptorProto plain;
  ASSERT_TRUE(plain.ParseFromString(Gunzip(prototest::group::FileDescriptorGroupInfo()).value()));
  EXPECT_FALSE(plain.has_options());
}

TEST(Registry, PackageFunctionSetsTheFileOrder) {
  // Only first.proto is used here; the package function still enters both
  // files, second.proto first, each file's records in declaration order.
  EXPECT_EQ(prototest::order::FirstA().TypeName(), "prototest.order.FirstA");
  const Registry& r = GlobalRegistry();
  std::vector<std::string> types, files;
  for (const auto& n : r.TypeNames()) {
    if (n.starts_with("prototest.order.")) types.push_back(n);
  }
  for (const auto& f : r.FileNames()) {
    if (f == "first.proto" || f == "second.proto") files.push_back(f);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"prototest.order.SecondA", "prototest.order.FirstA", "prototest.order.FirstB"}));
  EXPECT_EQ(files, (std::vector<std::string>{"second.proto", "first.proto"}));
  const MessageInfo* b = r.FindMessage("prototest.order.FirstB");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->file, "first.proto");
  EXPECT_EQ(b->path, std::vector<int>{1});
}

TEST(Registry, NameEnteredTwiceIsRefused) {
  Registry r;
  ASSERT_TRUE(r.AddMessage({"p.A", "a.proto", {0}, nullptr}));
  auto again = r.AddMessage({"p.A", "a.proto", {0}, nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "proto: duplicate registration of p.A");
  EXPECT_FALSE(r.AddEnum({"p.A", "a.proto", {0}, nullptr, nullptr}));
  ASSERT_TRUE(r.AddFile({"a.proto", ""}));
  EXPECT_FALSE(r.AddFile({"a.proto", ""}));
  EXPECT_EQ(r.TypeNames(), std::vector<std::string>{"p.A"});
}

TEST(RegistryDeathTest, RefusalStopsTheStart) {
  EXPECT_DEATH(MustRegister(utils::Fail("proto: duplicate registration of p.A")),
               "fatal: proto: duplicate registration of p.A");
}

}  // namespace
}  // namespace protort
