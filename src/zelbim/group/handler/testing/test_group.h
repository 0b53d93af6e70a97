// Test helper: a group in the process's messaging database, written the way
// the group stores keep it (profile, numbered member-change records, push
// member list, messages), and member devices in the device table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "zelbim/bean/tables.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/imdb/group_records.h"

namespace zelbim::group::handler::testing {

using rive2duraz::nodestore::address::B58String;

inline go_protos::GroupMember Member(const std::string& raw, int status = 2) {
  go_protos::GroupMember m;
  m.MemberId = raw;
  m.MemberStatus = static_cast<go_protos::Member_Status>(status);
  m.NickName = "nick";
  return m;
}

struct TestGroup {
  TestGroup() : id(imdb::db::testing::FreshAddress()), text(B58String(id)) {
    imdb::db::testing::UseTempDefaultRoot();
    db = imdb::db::GetDB(text);
  }

  go_protos::GroupInfo Profile(int64_t version = 3) const {
    go_protos::GroupInfo info;
    info.GroupId = id;
    info.NickName = "group";
    info.Version = version;
    return info;
  }
  void SaveProfile(go_protos::GroupInfo info) const {
    info.GroupId = id;
    ASSERT_TRUE(db->Set(imdb::GroupInfoKey(id), info.Marshal()));
  }
  std::string StoredProfile() const { return imdb::GetGroupInfo_DB(id).value_or("<error>"); }
  // The member's state in the group, which the merge takes as its status.
  void SetState(const std::string& raw, int64_t state) const {
    const std::string member = B58String(raw);
    ASSERT_TRUE(imdb::db::GetDB(member)->HSet(std::string(imdb::kUserGroupStatePrefix) + member, text,
                                              utils::Int64ToBytes(state)));
  }
  // The next member-change record, each member's state set to its status.
  void AddChange(const std::vector<go_protos::GroupMember>& members, int64_t gsVer = 0) {
    for (const auto& m : members) SetState(m.GetMemberId(), static_cast<int64_t>(m.GetMemberStatus()));
    go_protos::GroupMemberList rec;
    rec.GroupId = id;
    rec.List = members;
    rec.GsVer = gsVer;
    ++changes;
    ASSERT_TRUE(db->HSet(imdb::GroupMemChangeRecKey(text), utils::Int64ToBytes(changes), rec.Marshal()));
    ASSERT_TRUE(imdb::SetGroupMemChangeMaxVer(db, id, changes));
  }
  void SetPushList(const std::vector<go_protos::GroupMember>& members, int64_t version) const {
    int i = 0;
    for (const auto& m : members) {
      ASSERT_TRUE(db->HSet(imdb::PushGroupMemberListKey(text), std::to_string(++i), m.Marshal()));
    }
    ASSERT_TRUE(db->Set(imdb::PushGroupMemberListMaxVerKey(text), utils::Int64ToBytes(version)));
  }
  // A message of the normal stream (a member change also goes to the
  // system stream).
  imdb::AddedSeqs Append(const std::string& from, std::string cmd = "", uint64_t hash = 0) const {
    bean::UserMessage msg;
    msg.From = from;
    msg.To = id;
    msg.Content = "hello";
    msg.Cmd = std::move(cmd);
    msg.Hash = hash;
    msg.Time = 1700000000;
    auto r = imdb::NewGroupMsgModel(text)->AddGroupNewMsg(msg, false);
    EXPECT_TRUE(r.has_value());
    return r.value_or(imdb::AddedSeqs{});
  }

  const std::string id;
  const std::string text;
  std::shared_ptr<imdb::db::IDB> db;
  int64_t changes = 0;
};

// A user's devices in the device table, online or not.
struct TestDevices {
  TestDevices(std::string raw, std::vector<std::pair<std::string, bool>> devices)
      : text(B58String(raw)) {
    auto map = std::make_shared<bean::DeviceMap>();
    for (const auto& [mid, online] : devices) {
      go_protos::DeviceProxy d;
      d.Addr = text;
      d.MachineId = mid;
      d.IsOnline = online;
      d.CheckOnline = true;
      (*map)[mid] = d;
    }
    bean::AllDeviceProxyData().Put(text, map);
  }
  ~TestDevices() { bean::AllDeviceProxyData().Erase(text); }
  const std::string text;
};

}  // namespace zelbim::group::handler::testing
