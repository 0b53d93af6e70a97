/*
 * Runs the user store functions against real stores under a temporary root shared by the whole
 * test binary. Each test takes a fresh address, so data left by one cannot show up in another.
 * Records are written directly under spelled-out key bytes, not through the key constants, so a
 * change of the stored key layout makes these tests fail.
 */
#include "zelbim/imdb/db/user_store.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/testing/default_root.h"

namespace zelbim::imdb::db {
namespace {

namespace b58 = keystore::adapter::base58;

class UserStoreTest : public ::testing::Test {
 protected:
  // Runs before each test, but the helper configures the registry just once, through its static.
  void SetUp() override { testing::UseTempDefaultRoot(); }
  static std::string NewAddr() { return testing::FreshAddress(); }
};

TEST_F(UserStoreTest, Profile) {
  const std::string a = NewAddr();
  auto db = GetDB(b58::Encode(a));
  // value() strips the Result; what is tested as false is the empty optional inside, meaning a
  // successful read that found nothing.
  EXPECT_FALSE(GetUserInfo(*db, a).value());
  ASSERT_TRUE(db->Set(std::string("\x01") + a, "profile"));
  EXPECT_EQ(GetUserInfo(*db, a).value(), "profile");
  // Short addresses are never looked up.
  ASSERT_TRUE(db->Set(std::string("\x01") + "short", "x"));
  EXPECT_FALSE(GetUserInfo(*db, "short").value());
}

go_protos::NewUserMessageBase Entry(int64_t version, std::string body) {
  go_protos::NewUserMessageBase b;
  b.Version = version;
  // An empty body leaves the field unset, which is how the tests get a record without a body.
  if (!body.empty()) b.Body = std::move(body);
  return b;
}

TEST_F(UserStoreTest, AddressBookSinceAVersion) {
  const std::string a = NewAddr();
  const std::string text = b58::Encode(a);
  // Opened by address text because getLocalVersion opens its database the same way; the version
  // written here must be found there.
  auto db = GetDB(text);
  const std::string hash = std::string("\x65") + a + "2";
  go_protos::NewAddressData friend1;
  friend1.InnerKey = "k1";
  friend1.Version = 3;
  const std::vector<FVPair> pairs{
      {"f1", Entry(3, friend1.Marshal()).Marshal()},
      {"f2", Entry(7, "").Marshal()},   // no body: one is made from the field
      {"f3", Entry(1, "").Marshal()},   // too old
      {"f4", ""},                       // empty value: skipped
  };
  ASSERT_TRUE(db->HMset(hash, pairs));
  ASSERT_TRUE(db->Set(std::string("\x66") + text + "2", "12"));

  const auto ask = [&](int64_t local) {
    go_protos::NewUserMessageListBase q;
    q.Type = "2";
    q.LocalVersion = local;
    go_protos::NewUserMessageBase req;
    req.From = a;
    req.Body = q.Marshal();
    auto got = GetAddrData1(*db, req);
    EXPECT_TRUE(got);
    go_protos::NewUserMessageListBase reply;
    EXPECT_TRUE(reply.Unmarshal(got.value_or("")));
    return reply;
  };
  // Of the versions 3, 7 and 1, two reach 2. The reply's 12 is the separately stored local
  // version, higher than any record in the hash.
  auto r = ask(2);
  EXPECT_EQ(r.LocalVersion, 12);
  ASSERT_EQ(r.List.size(), 2u);
  EXPECT_EQ(r.List[0].Version, 3);
  go_protos::NewAddressData made;
  ASSERT_TRUE(made.Unmarshal(r.List[1].GetBody()));
  EXPECT_EQ(made.InnerKey, b58::Encode("f2"));
  EXPECT_EQ(made.Type, "2");
  // Newer than everything stored: nothing, and the stored local version.
  r = ask(100);
  EXPECT_TRUE(r.List.empty());
  EXPECT_EQ(r.LocalVersion, 12);

  // A broken record takes part with what was read, and the failure is logged.
  ASSERT_TRUE(db->HSet(hash, "f5", std::string("\x40\x09\x22\x09", 4)));
  // Installed just before the call, so the count of 1 covers this request and not the earlier
  // ones.
  rive2duraz::engine::testing::LogCapture log;
  // The stored versions 3, 7 and 1 all fall below 9, so the one record returned has to be the
  // broken one: its version was read before the parse failed on a length with no data behind it.
  r = ask(9);
  EXPECT_EQ(r.List.size(), 1u);
  EXPECT_EQ(log.Count("localVersion save。用户:" + text + ", err:"), 1) << log.Text();

  go_protos::NewUserMessageBase bad;
  bad.From = a;
  // Announces five bytes and supplies none, so the request itself cannot be decoded and the call
  // fails before any record is read.
  bad.Body = std::string("\x0a\x05", 2);
  EXPECT_FALSE(GetAddrData1(*db, bad));
}

TEST_F(UserStoreTest, OneRecordAndLocalVersions) {
  const std::string a = NewAddr();
  const std::string text = b58::Encode(a);
  auto db = GetDB(text);
  const std::string hash = std::string("\x65") + a + "2";
  go_protos::NewAddressData d;
  d.InnerKey = "k";
  const std::vector<FVPair> pairs{{"full", Entry(1, d.Marshal()).Marshal()}, {"bare", Entry(1, "").Marshal()}};
  ASSERT_TRUE(db->HMset(hash, pairs));
  EXPECT_EQ(GetOneAddrData(*db, a, "2", "full")->InnerKey, "k");
  EXPECT_EQ(GetOneAddrData(*db, a, "2", "bare")->InnerKey, "");
  auto none = GetOneAddrData(*db, a, "2", "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoData);
  EXPECT_EQ(none.error().message(), "暂无数据");

  struct Case {
    const char* stored;
    int64_t want;
  };
  // Signs are accepted on both sides; the twenty-digit number exceeds the int64 range and gives 0,
  // like text that is no number.
  const Case cases[] = {{"42", 42}, {"-5", -5}, {"+7", 7}, {"abc", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(db->Set(std::string("\x66") + text + "9", c.stored));
    EXPECT_EQ(getLocalVersion(text, "9"), c.want) << c.stored;
  }
  EXPECT_EQ(getLocalVersion(text, "absent"), 0);
}

TEST_F(UserStoreTest, RecordsToUpload) {
  const std::string text = b58::Encode(NewAddr());
  auto db = GetDB(text);
  go_protos::ToBeUploadData u;
  u.Cmd = 1;
  u.From = "x";
  const std::vector<FVPair> pairs{{"a", u.Marshal()}, {"b", std::string("\x2a\x05", 2)}, {"c", ""}};
  // The trailing 1 is the command; it has to match the ToBeUploadDataCmdFriend asked for below.
  ASSERT_TRUE(db->HMset("ToBeUploadData:" + text + ":1", pairs));
  auto got = GetToBeUploadData(text, imconfig::ToBeUploadDataCmdFriend);
  ASSERT_EQ(got.size(), 2u);  // the broken one is skipped; an empty value is an empty record
  EXPECT_EQ(got[0].From, "x");
  // Each command has a hash of its own, so the records of command 1 do not appear under 2.
  EXPECT_TRUE(GetToBeUploadData(text, 2).empty());
}

}  // namespace
}  // namespace zelbim::imdb::db
