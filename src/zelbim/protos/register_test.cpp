#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protort/registry.h"

namespace go_protos {
namespace {

// The package's files in their start-up order, with the first and last type
// each enters (records of a file are checked one by one in the files' own
// tests).
struct FileCase {
  const char* file;
  const char* first_type;
  const char* last_type;
  size_t types;  // records, enumerations and map entry types
};

constexpr FileCase kOrder[] = {
    {"cluster_info.proto", "go_protos.ClusterMasterId", "go_protos.BeenPushNodeRes", 8},
    {"common_data.proto", "go_protos.SDKData", "go_protos.MessageRecv", 6},
    {"data.proto", "go_protos.ContactGroupBlockParam", "go_protos.reportData", 36},
    {"device.proto", "go_protos.deviceProxy", "go_protos.deviceNoticeConfig", 6},
    {"group_info.proto", "go_protos.Member_Status", "go_protos.GroupMemberMsgIndex", 45},
    {"group_raft.proto", "go_protos.GroupRaftNode", "go_protos.GroupLeader", 2},
    {"media.proto", "go_protos.ClientContentAvChat", "go_protos.ClientOfflineNotice", 3},
    {"sync_data.proto", "go_protos.CompareGroupMsgVersionReq", "go_protos.SyncDataAppendDataReplyBase", 22},
    {"task_info.proto", "go_protos.TaskList", "go_protos.ClusterRoundInfo", 10},
    {"usermessage.proto", "go_protos.UserMessage", "go_protos.BackupFile", 64},
};

std::string_view FileOf(const protort::Registry& r, const std::string& type) {
  if (const auto* m = r.FindMessage(type)) return m->file;
  if (const auto* e = r.FindEnum(type)) return e->file;
  return {};
}

TEST(Registration, FilesInPackageOrder) {
  const auto& r = protort::GlobalRegistry();
  std::vector<std::string> want;
  for (const auto& c : kOrder) want.emplace_back(c.file);
  std::vector<std::string> got;
  for (const auto& f : r.FileNames()) {
    if (std::find(want.begin(), want.end(), f) != want.end()) got.push_back(f);
  }
  EXPECT_EQ(got, want);
}

// Each file's types form one run, and the runs follow the files' order: a
// file registers all of its types before the next file starts.
TEST(Registration, TypesRunFileByFile) {
  const auto& r = protort::GlobalRegistry();
  std::vector<std::string> ours;
  for (const auto& n : r.TypeNames()) {
    auto file = FileOf(r, n);
    if (std::any_of(std::begin(kOrder), std::end(kOrder), [&](const FileCase& c) { return file == c.file; })) {
      ours.push_back(n);
    }
  }
  size_t at = 0;
  for (const auto& c : kOrder) {
    SCOPED_TRACE(c.file);
    ASSERT_LE(at + c.types, ours.size());
    EXPECT_EQ(ours[at], c.first_type);
    EXPECT_EQ(ours[at + c.types - 1], c.last_type);
    for (size_t i = at; i < at + c.types; ++i) EXPECT_EQ(FileOf(r, ours[i]), c.file) << ours[i];
    at += c.types;
  }
  EXPECT_EQ(at, ours.size());
}

}  // namespace
}  // namespace go_protos
