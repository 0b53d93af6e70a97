#include "zelbim/imdb/single_chat.h"

#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <thread>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/protos/envelope_sign.h"

namespace zelbim::imdb {
namespace {

using utils::testutil::TempDir;
constexpr int64_t kTop = std::numeric_limits<int64_t>::max();

const std::string kA(32, '\x11');
const std::string kB(32, '\x22');

class SingleChatTest : public ::testing::Test {
 protected:
  SingleChatTest() : registry_(Settings()), db_(registry_.GetDB(rive2duraz::nodestore::address::B58String(kA))) {}
  db::Settings Settings() {
    db::Settings s;
    s.root = dir_.Sub("imdb");
    return s;
  }
  static bean::UserMessage Msg(uint64_t version, std::string content, std::string cmd = "") {
    bean::UserMessage m;
    m.From = kA;
    m.To = kB;
    m.Version = version;
    m.Content = std::move(content);
    m.Cmd = std::move(cmd);
    return m;
  }
  std::string Conv() const { return bean::LittleAddr(kA, kB); }
  int64_t IndexCount() { return db_->ZCard(std::string("\x65") + Conv()).value(); }
  int64_t ContentCount() { return db_->HLen(std::string("\x19") + Conv()).value(); }
  std::vector<int64_t> Versions() {
    std::vector<int64_t> out;
    const auto list = GetChatMsgList(kA, kB, 0, kTop, -1, 0, Dbs()).value();
    for (const auto& e : list) out.push_back(e.Score);
    return out;
  }
  DBSource Dbs() {
    return [this](std::string_view a) { return registry_.GetDB(a); };
  }

  TempDir dir_;
  db::Registry registry_;
  std::shared_ptr<db::IDB> db_;
};

TEST_F(SingleChatTest, ContentLimitIsInclusive) {
  auto at = Msg(10001, std::string(kMaxMsgContent, 'x'));
  ASSERT_TRUE(SaveUserMsgNew(*db_, at));
  auto over = Msg(10002, std::string(kMaxMsgContent + 1, 'y'));
  EXPECT_EQ(SaveUserMsgNew(*db_, over).error(), kErrContentTooMax);
  EXPECT_EQ(IndexCount(), 1);
  EXPECT_EQ(ContentCount(), 1);
  EXPECT_EQ(GetSingleMsgIndex(*db_, kA, kB), 10002);
}

TEST_F(SingleChatTest, PushMinimumFollowsTheVersion) {
  struct Row {
    uint64_t version;
    int64_t pushMin;
  };
  for (const Row& r : {Row{10000, 1}, Row{10001, 2}, Row{20000, 10001}, Row{1, 1}, Row{0, 1}}) {
    auto m = Msg(r.version, "content " + std::to_string(r.version));
    auto entry = SaveUserMsgNew(*db_, m);
    ASSERT_TRUE(entry) << r.version;
    EXPECT_EQ(entry->Score, static_cast<int64_t>(r.version));
    ASSERT_TRUE(m.Ext);
    EXPECT_EQ(m.Ext->PushMinVer, r.pushMin) << r.version;
    // The stored encoding carries it too.
    auto stored = GetUserMessageByMember(*db_, kA, kB, entry->Member).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(bean::ParseUserMessage(std::string_view(*stored)).value().Ext->PushMinVer, r.pushMin);
  }
  // An existing Ext keeps its other fields.
  auto m = Msg(30000, "with ext");
  auto ext = std::make_shared<go_protos::Extend>();
  ext->FileHash = "h";
  m.Ext = ext;
  ASSERT_TRUE(SaveUserMsgNew(*db_, m));
  EXPECT_EQ(m.Ext->FileHash, "h");
  EXPECT_EQ(m.Ext->PushMinVer, 20001);
  EXPECT_EQ(ext->PushMinVer, 0);  // shared with other copies: not changed
}

TEST_F(SingleChatTest, NextVersionRows) {
  struct Row {
    std::optional<int64_t> stored;
    int64_t next;
  };
  for (const Row& r : {Row{std::nullopt, 10001}, Row{9999, 20000}, Row{10000, 10001}, Row{0, 10001},
                       Row{20000, 20001}}) {
    if (r.stored) {
      ASSERT_TRUE(SetSingleMsgIndex(*db_, kA, kB, *r.stored));
    }
    EXPECT_EQ(GetSingleMsgIndex(*db_, kA, kB), r.next);
    EXPECT_EQ(GetSingleMsgIndex(*db_, kB, kA), r.next);  // both directions
  }
}

TEST_F(SingleChatTest, RepeatedContentIsRefused) {
  auto first = Msg(10001, "same");
  ASSERT_TRUE(SaveUserMsgNew(*db_, first));
  for (uint64_t v : {10001u, 10002u}) {
    auto again = Msg(v, "same");
    EXPECT_EQ(SaveUserMsgNew(*db_, again).error(), kErrMsgHashExist);
  }
  EXPECT_EQ(IndexCount(), 1);
  EXPECT_EQ(GetSingleMsgIndex(*db_, kA, kB), 10002);
  EXPECT_EQ(GetSingleMsgMinIndex(*db_, kA, kB), 0);
}

TEST_F(SingleChatTest, RacingSavesOfOneContentStoreItOnce) {
  std::barrier start(8);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto m = Msg(10001 + i, "raced");
      start.arrive_and_wait();
      if (SaveUserMsgNew(*db_, m)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(IndexCount(), 1);
}

TEST_F(SingleChatTest, ApplicationMessageSetsMinimumAndPending) {
  auto m = Msg(10005, "apply me", "11");
  auto entry = SaveUserMsgNew(*db_, m).value();
  EXPECT_EQ(utils::HexEncode(entry.Member), "8e2064f9ea9424da9e737a4a689e65c40368213ca136bef2a32271f60f061d09");
  EXPECT_EQ(GetSingleMsgMinIndex(*db_, kA, kB), 10005);
  // Expected text from single_chat_vectors.py.
  EXPECT_EQ(db_->Get(std::string("\x1a\x19") + Conv()).value(),
            R"({"Score":10005,"Member":"jiBk+eqUJNqec3pKaJ5lxANoITyhNr7yoyJx9g8GHQk="})");
  ASSERT_TRUE(DelApplyMsg(*db_, kA, kB));
  EXPECT_EQ(db_->Get(std::string("\x1a\x19") + Conv()).value(), std::nullopt);
}

TEST_F(SingleChatTest, DeleteKeepsTheNewestApplicationMessage) {
  struct Row {
    const char* name;
    const char* newestCmd;
    std::string cmd;
    std::vector<int64_t> left;
  };
  const Row rows[] = {
      {"newest is an application, kept", "11", "-1", {10003}},
      {"newest is plain", "", "-1", {}},
      {"without -1 nothing is kept", "11", "", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(db_->ZClear(std::string("\x65") + Conv()));
    ASSERT_TRUE(db_->HClear(std::string("\x19") + Conv()));
    ASSERT_TRUE(db_->HClear(std::string("\x19") + Conv() + "exist"));
    const std::string tag = r.name;
    for (int v = 10001; v <= 10003; ++v) {
      auto m = Msg(v, tag + std::to_string(v), v == 10003 ? r.newestCmd : "11");
      ASSERT_TRUE(SaveUserMsgNew(*db_, m));
    }
    DelMsgNew(*db_, kA, kB, 0, kTop, r.cmd);
    EXPECT_EQ(Versions(), r.left);
    EXPECT_EQ(ContentCount(), static_cast<int64_t>(r.left.size()));
    // The marks survive: removed content cannot come back.
    auto again = Msg(10010, tag + "10001");
    EXPECT_EQ(SaveUserMsgNew(*db_, again).error(), kErrMsgHashExist);
  }
}

TEST_F(SingleChatTest, DeleteOfARangeKeepsContentsUnlessFromZero) {
  for (int v = 10001; v <= 10004; ++v) {
    auto m = Msg(v, "m" + std::to_string(v));
    ASSERT_TRUE(SaveUserMsgNew(*db_, m));
  }
  DelMsgNew(*db_, kA, kB, 10002, 10003, "");
  EXPECT_EQ(Versions(), (std::vector<int64_t>{10004, 10001}));
  EXPECT_EQ(ContentCount(), 4);
  const std::string digest = utils::Hash_SHA3_256("m10004");
  ASSERT_TRUE(DelUserMessageByMember(*db_, kA, kB, std::vector<std::string>{digest}));
  EXPECT_EQ(GetUserMessageByMember(*db_, kA, kB, digest).value(), std::nullopt);
  EXPECT_EQ(ContentCount(), 3);
}

TEST_F(SingleChatTest, DevicePushMinimum) {
  // Never set: the conversation's (0 when unset), which is stored.
  EXPECT_EQ(GetSingleMsgPushMinIndex(*db_, kA, kB, "m1"), 0);
  EXPECT_EQ(db_->Get(std::string("msg_min_ver") + Conv() + "m1").value(), utils::Int64ToBytes(0));
  ASSERT_TRUE(SetSingleMsgMinIndex(*db_, kA, kB, 5));
  EXPECT_EQ(GetSingleMsgPushMinIndex(*db_, kA, kB, "m1"), 0);
  EXPECT_EQ(GetSingleMsgPushMinIndex(*db_, kA, kB, "m2"), 5);
  // Never below the conversation's minimum.
  ASSERT_TRUE(SetSingleMsgPushMinIndex(*db_, kA, kB, 3, "m1"));
  EXPECT_EQ(GetSingleMsgPushMinIndex(*db_, kA, kB, "m1"), 5);
  ASSERT_TRUE(SetSingleMsgPushMinIndex(*db_, kA, kB, 9, "m1"));
  EXPECT_EQ(GetSingleMsgPushMinIndex(*db_, kA, kB, "m1"), 9);
}

TEST_F(SingleChatTest, DeviceIndexesAreReadOnly) {
  EXPECT_EQ(CheckAddrMachineMsgIsCopy(*db_, kA, kB, "m1"), std::make_pair(int64_t{0}, false));
  auto m = Msg(10001, "one");
  ASSERT_TRUE(SaveUserMsgNew(*db_, m));
  EXPECT_EQ(CheckAddrMachineMsgIsCopy(*db_, kA, kB, "m1"), std::make_pair(int64_t{0}, true));
  const std::string copyKey = std::string("\xf2") + "m1" + Conv();
  ASSERT_TRUE(db_->Set(copyKey, "10001"));
  EXPECT_EQ(CheckAddrMachineMsgIsCopy(*db_, kA, kB, "m1"), std::make_pair(int64_t{10001}, false));
  ASSERT_TRUE(db_->Set(copyKey, "-7"));
  EXPECT_EQ(GetAddrMachineMsgNewCopyIndex(*db_, kA, kB, "m1").value(), -7);
  ASSERT_TRUE(db_->Set(copyKey, "12x"));
  EXPECT_FALSE(GetAddrMachineMsgNewCopyIndex(*db_, kA, kB, "m1"));
  EXPECT_EQ(CheckAddrMachineMsgIsCopy(*db_, kA, kB, "m1"), std::make_pair(int64_t{0}, true));

  EXPECT_TRUE(GetAddrMachineMsgNewIndex(*db_, kA, kB, "m1").value().empty());
  std::vector<utils::ledis::ScorePair> many;
  for (int i = 1; i <= maxMsgLen + 5; ++i) many.push_back({i, "d" + std::to_string(i)});
  ASSERT_TRUE(db_->ZAdd(std::string("\x18") + "m1" + Conv(), many));
  auto got = GetAddrMachineMsgNewIndex(*db_, kA, kB, "m1").value();
  ASSERT_EQ(got.size(), static_cast<size_t>(maxMsgLen));
  EXPECT_EQ(got.front().Score, maxMsgLen + 5);
}

TEST_F(SingleChatTest, ChatListNewestFirstWithOffsetAndCount) {
  for (int v = 10001; v <= 10010; ++v) {
    auto m = Msg(v, "l" + std::to_string(v));
    ASSERT_TRUE(SaveUserMsgNew(*db_, m));
  }
  auto got = GetChatMsgList(kA, kB, 10003, 10008, 3, 1, Dbs()).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Score, 10007);
  EXPECT_EQ(got[2].Score, 10005);
  EXPECT_EQ(got[0].Member, utils::Hash_SHA3_256("l10007"));
  EXPECT_EQ(GetChatMsgList(kA, kB, 0, kTop, 1, 0, [](std::string_view) { return std::shared_ptr<db::IDB>(); })
                .error(),
            db::kErrNoStore);
}

// A signed friend item of the given version.
go_protos::NewUserMessageBase Item(const keystore::v1::crypto::Ed25519Keys& keys, int64_t version,
                                   std::string_view puk) {
  go_protos::NewAddressData d;
  d.Type = "2";
  d.InnerKey = "friend" + std::to_string(version);
  d.Version = version;
  go_protos::NewUserMessageBase e;
  e.Body = d.Marshal();
  e.Sign = keystore::v1::crypto::Ed25519Sign(keys.private_key, *e.Body).value();
  e.EDPuk = std::string(puk);
  return e;
}

TEST_F(SingleChatTest, FriendListChecksSignatures) {
  auto keys = keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x07')).value();
  go_protos::NewUserMessageListBase stored;
  stored.List.push_back(Item(keys, 5, keys.public_key));
  stored.List.push_back(Item(keys, 9, keys.public_key.substr(0, 31)));  // 31-byte key: skipped
  stored.List.push_back(Item(keys, 7, keys.public_key));
  auto bad = Item(keys, 8, keys.public_key);
  (*bad.Sign)[0] ^= 1;
  stored.List.push_back(bad);
  go_protos::NewUserMessageBase unsignedItem = Item(keys, 6, keys.public_key);
  unsignedItem.Sign.reset();  // not all of body, sign and key: taken unchecked
  stored.List.push_back(unsignedItem);
  go_protos::NewUserMessageBase garbage;
  garbage.Body = std::string("\xff\xff", 2);
  stored.List.push_back(garbage);

  go_protos::NewUserMessageBase asked;
  auto list = GetFriendListByVer(*db_, kA, 5, [&](db::IDB&, const go_protos::NewUserMessageBase& q) {
    asked = q;
    return utils::Result<std::string>(stored.Marshal());
  });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 2u);
  EXPECT_EQ(list->List[0].Version, 7);
  EXPECT_EQ(list->List[1].Version, 6);
  EXPECT_EQ(list->LocalVersion, 7);
  // The query names the user, the device version and the friend type.
  EXPECT_EQ(asked.GetFrom(), kA);
  EXPECT_EQ(asked.GetTo(), kA);
  EXPECT_EQ(asked.Version, 5);
  go_protos::NewUserMessageListBase body;
  ASSERT_TRUE(body.Unmarshal(asked.GetBody()));
  EXPECT_EQ(body.LocalVersion, 5);
  EXPECT_EQ(body.Type, "2");

  EXPECT_FALSE(GetFriendListByVer(*db_, kA, 5, [](db::IDB&, const go_protos::NewUserMessageBase&) {
    return utils::Result<std::string>(utils::Fail("read failed"));
  }));
  EXPECT_FALSE(GetFriendListByVer(*db_, kA, 5, [](db::IDB&, const go_protos::NewUserMessageBase&) {
    return utils::Result<std::string>(std::string("\x0a\x05", 2));
  }));
}

}  // namespace
}  // namespace zelbim::imdb
