#include "zelbim/protos/group_ops.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"

namespace go_protos {
namespace {

TEST(GroupOps, OperationTexts) {
  struct Case {
    int32_t code;
    const char* name;  // null: outside the table
    const char* text;  // null: the envelope's text stays
  } cases[] = {
      {0, "ADD", "GroupCmdMemberAdd"},
      {16, "JOIN_GROUP", "GroupCmdMemberAdd"},
      {1, "REMOVE", "GroupCmdMemberRemove"},
      {8, "UPDATE_QUITE", "GroupCmdMemberRemove"},
      {2, "SETTING_ADMIN", "GroupCmdMemberUpdate"},
      {3, "REMOVE_ADMIN", "GroupCmdMemberUpdate"},
      {4, "SETTING_OWNER", "GroupCmdMemberUpdate"},
      {7, "UPDATE_MEMBER_NAME", "GroupCmdMemberUpdate"},
      {28, "NOT_DISTURB", "GroupCmdMemberUpdate"},
      {29, "TOPPING", "GroupCmdMemberUpdate"},
      {19, "AGREE_APPLIED", "GroupCmdMemberJoinAdd"},
      {20, "IGNORE_APPLIED", "GroupCmdApplyJoin"},
      {15, "GROUP_DISSOLVE", nullptr},
      {17, "CHANGE_IS_APPLIED", nullptr},
      {31, "UPDATE_GROUP_DOMAIN", nullptr},
      {32, nullptr, nullptr},
      {-1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto name = GroupOperationName(c.code);
    auto text = GroupOperationText(c.code);
    EXPECT_EQ(name.has_value(), c.name != nullptr) << c.code;
    if (name && c.name) {
      EXPECT_EQ(*name, c.name);
    }
    EXPECT_EQ(text.has_value(), c.text != nullptr) << c.code;
    if (text && c.text) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST(GroupOps, AddressForms) {
  const std::string raw(32, '\x5a');
  const std::string text = keystore::adapter::base58::Encode(raw);
  ASSERT_GT(text.size(), kMaxRawAddressField);
  struct Case {
    std::string field;
    std::string want;
    bool ok;
  } cases[] = {
      {raw, raw, true},
      {std::string(40, 'x'), std::string(40, 'x'), true},  // 40 bytes: raw
      {text, raw, true},
      {std::string(41, '0'), "", false},  // not Base58
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto got = AddressFromField(c.field);
    ASSERT_EQ(got.has_value(), c.ok) << c.field;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error() == kErrGroupAddressBase58);
    }
  }
}

TEST(GroupOps, SendReplyIndex) {
  struct Case {
    std::string body;
    bool ok;
    uint64_t want;
  } cases[] = {
      {std::string("\x05\0\0\0\0\0\0\0", 8), true, 5},
      {std::string("\0\0\0\0\0\0\0\x01", 8), true, uint64_t{1} << 56},
      {std::string("\0\0\0\0\0\0\0\0", 8), true, 0},
      {std::string("\x05\0\0\0", 4), false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto got = GroupSendReplyIndex(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body.size();
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error() == kErrMalformedGroupSendReply);
    }
  }
}

TEST(GroupOps, MissingMemberListLeavesProfile) {
  GroupInfo info;
  info.Version = 4;
  const GroupInfo before = info;
  auto st = CheckGroupMemberList(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kErrGroupMemberListMissing);
  EXPECT_TRUE(info == before);
  EXPECT_FALSE(IsGroupDissolved(info));
  GroupMemberList list;
  EXPECT_TRUE(CheckGroupMemberList(&list));

  struct Case {
    const char* status;
    bool dissolved;
  } cases[] = {{"3", true}, {"", false}, {"33", false}, {" 3", false}, {"2", false}};
  for (const auto& c : cases) {
    GroupInfo g;
    g.Status = c.status;
    EXPECT_EQ(IsGroupDissolved(g), c.dissolved) << c.status;
  }
}

}  // namespace
}  // namespace go_protos
