#include "zelbim/imconfig/keys.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelbim/bean/little_addr.h"

namespace zelbim::imconfig {
namespace {

const std::string A(32, '\x01'), B(32, '\x02');
// The conversation of A and B, from little_addr_vectors.py.
const std::string kConv = "d229fb43c9f8aaf7b93ebd0966c6d1b14d46efa92046b42e0be15cd428067b31";

TEST(KeysTest, ConversationKeys) {
  struct Case {
    std::string (*build)(std::string_view, std::string_view);
    const char* prefix_hex;
  };
  const Case cases[] = {
      {BuildDBKeyUserMsgIndexNew, "65"},
      {BuildUserMsgContentKey, "19"},
      {BuildUserMsgVerKey, "6d73675f766572"},              // "msg_ver"
      {BuildUserMsgMinVerKey, "6d73675f6d696e5f766572"},   // "msg_min_ver"
      {BuildUserApplyMsgContentKey, "1a19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::HexEncode(c.build(A, B)), std::string(c.prefix_hex) + kConv);
    EXPECT_EQ(c.build(A, B), c.build(B, A));
  }
  EXPECT_EQ(BuildUserMsgVerKey(A, B).size(), 39u);
  EXPECT_EQ(BuildUserMsgPushMinVerKey(A, B, ""), BuildUserMsgMinVerKey(A, B));
  EXPECT_EQ(BuildUserMsgPushMinVerKey(B, A, "m1"), BuildUserMsgMinVerKey(A, B) + "m1");
  EXPECT_EQ(BuildToBeUploadDataKey("abc", ToBeUploadDataCmdFriend), "ToBeUploadData:abc:1");
}

TEST(KeysTest, PrefixBytes) {
  struct Case {
    std::string_view prefix;
    const char* hex;
  };
  const Case cases[] = {
      {DBKEYPRE_userinfo, "01"},        {DBKEY_user_msg_new, "65"},          {DBKEYPRE_addr_data_new, "65"},
      {DBKEYPRE_addr_data_new_version, "66"}, {DBKEYPRE_groupinfo, "08"},   {DBKEYPRE_user_proxy, "14"},
      {DBKEY_user_msg_index, "18"},     {DBKEY_user_msg_copy_index, "f2"},   {DBKEY_user_msg_content, "19"},
      {DBKEY_sync_msg_apply_index, "1a19"}, {DBKEY_ScanLoginQr, "23"},      {DBKEY_SetChamberData, "24"},
      {DBKEY_SetChamberMemberData, "25"}, {DBKEY_OperatesData, "26"},       {DBKEY_ChamberVersionAll, "27"},
      {DBKEY_GroupApplyJoin, "28"},     {DBKEY_BindNodeDomain, "2a"},        {DBKEY_UserBindNodeDomain, "2b"},
      {DBKEY_DelFileMsg, "31"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::HexEncode(c.prefix), c.hex);
}

}  // namespace
}  // namespace zelbim::imconfig
