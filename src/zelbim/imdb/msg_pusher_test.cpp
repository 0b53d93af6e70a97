#include "zelbim/imdb/msg_pusher.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/hash.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/tables.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/cmn_rec_tool.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/push_data.h"
#include "zelbim/imdb/rec_stat_store.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/imdb/testing/fake_cluster_manager.h"
#include "zelbim/msgpool/delivery.h"
#include "zelbim/msgpool/testing/step_runner.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::imdb {
namespace {

using rive2duraz::nodestore::address::B58String;
using db::testing::FreshAddress;

// The one fake is the cluster manager, which makes this node the pusher of
// every address. The device table and the stores are the real ones.
using testing::FakeClusterManager;

class MsgPusherTest : public ::testing::Test {
 protected:
  MsgPusherTest() : user_(FreshAddress()), peer_(FreshAddress()) {
    db::testing::UseTempDefaultRoot();
    auto devices = std::make_shared<bean::DeviceMap>();
    for (const auto& [mid, online] : {std::pair{"on", true}, std::pair{"off", false}}) {
      go_protos::DeviceProxy d;
      d.Addr = B58String(user_);
      d.MachineId = mid;
      d.IsOnline = online;
      d.CheckOnline = true;  // as the area reported it
      (*devices)[mid] = d;
    }
    bean::AllDeviceProxyData().Put(B58String(user_), devices);
  }
  ~MsgPusherTest() override { bean::AllDeviceProxyData().Erase(B58String(user_)); }

  std::shared_ptr<db::IDB> UserDb() { return db::GetDB(B58String(user_)); }
  // Messages from the peer to the user, kept in the user's store.
  std::vector<std::string> SaveFromPeer(int n) {
    std::vector<std::string> digests;
    for (int i = 0; i < n; ++i) {
      bean::UserMessage m;
      m.From = peer_;
      m.To = user_;
      m.Version = static_cast<uint64_t>(10001 + i);
      m.Content = "hello " + std::to_string(i) + B58String(user_);
      digests.push_back(SaveUserMsgNew(*UserDb(), m).value().Member);
    }
    return digests;
  }
  std::string ConvText() { return B58String(bean::LittleAddr(peer_, user_)); }
  msgpool::MsgPool& Pool() { return msgpool::DefaultPool(); }

  std::string user_;
  std::string peer_;
};

TEST_F(MsgPusherTest, SendMsgFillsOnlineDevicesOnly) {
  FakeClusterManager cluster;
  auto digests = SaveFromPeer(3);
  ASSERT_TRUE(UpdateChatCmnRecStat(B58String(user_), B58String(peer_), 10001, 10002, 0, CHAT_REC_STAT_SEND));
  auto p = GetMsgPusher(peer_, user_, user_);
  EXPECT_EQ(p, GetMsgPusher(peer_, user_, user_));  // cached
  auto ids = p->MachineIds();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"on", "off"}));
  ASSERT_TRUE(p->SendMsg());

  EXPECT_FALSE(Pool().Lookup(user_, "off"));
  auto e = Pool().Lookup(user_, "on");
  ASSERT_TRUE(e);
  {
    std::shared_lock lock(e->userMessageTreeMutex);
    ASSERT_EQ(e->userMsgListV2.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const std::string key = ConvText() + std::to_string(10001 + i);
      ASSERT_TRUE(e->userMsgListV2.contains(key)) << key;
      EXPECT_EQ(e->userMsgListV2.at(key), GetUserMessageByMember(*UserDb(), user_, peer_, digests[i]).value());
    }
  }
  EXPECT_GT(e->lastPushTime.load(), 0);
  // The receipt state the device lacks went along.
  ASSERT_EQ(msgpool::SlotLen(e->chatRecStat), 1);
  auto state = msgpool::SlotGet(e->chatRecStat, B58String(user_) + B58String(peer_) + "on" + "10001100021");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->State, CHAT_REC_STAT_SEND);
}

TEST_F(MsgPusherTest, TextsADeviceAnsweredForAreNotPushedAgain) {
  FakeClusterManager cluster;
  auto digests = SaveFromPeer(3);
  auto p = GetMsgPusher(peer_, user_, user_);
  ASSERT_TRUE(p->SendMsg());
  auto e = Pool().Lookup(user_, "on");
  ASSERT_TRUE(e);
  auto keys = [&] {
    std::shared_lock lock(e->userMessageTreeMutex);
    std::map<std::string, std::string> out = e->userMsgListV2;
    return out;
  };
  // The device answers for the bundle, as the delivery stage sees it.
  auto answer = [&] {
    const msgpool::Bundle b = msgpool::BuildBundle(Pool(), *e);
    msgpool::ClearSent(Pool(), *e, b);
    RecordUserMessagesDelivered(user_, "on", b);
    return b.userMessages.size();
  };
  ASSERT_EQ(answer(), 3u);
  ASSERT_TRUE(p->SendMsg());
  EXPECT_TRUE(keys().empty());
  // Another device of the user has not answered for them.
  const msgpool::UserMsg first{ConvText() + "10001",
                               GetUserMessageByMember(*UserDb(), user_, peer_, digests[0]).value().value()};
  EXPECT_TRUE(DeliveredBefore(user_, "on", first));
  EXPECT_FALSE(DeliveredBefore(user_, "other", first));

  // A new text goes alone.
  bean::UserMessage m;
  m.From = peer_;
  m.To = user_;
  m.Version = 10010;
  m.Content = "later " + B58String(user_);
  ASSERT_TRUE(SaveUserMsgNew(*UserDb(), m));
  ASSERT_TRUE(p->SendMsg());
  auto pushed = keys();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_TRUE(pushed.contains(ConvText() + "10010"));
  ASSERT_EQ(answer(), 1u);

  // A record changed since it was answered for is offered again.
  UserMsgLru().Add(ConvText() + "-" + digests[0], msgpool::UserMsg{first.Key, "changed"});
  ASSERT_TRUE(p->SendMsg());
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{first.Key, "changed"}}));
}

// The device's answer for its previous bundle lands while a push is between
// its choice of records and their hand-over: the answered text is not
// written back, so it is sent once. The pool is the process's, its stage the
// real one on a step runner, noting answers as the program does.
TEST_F(MsgPusherTest, ATextAnsweredBeforeTheHandOverIsNotSentAgain) {
  FakeClusterManager cluster;
  std::vector<std::vector<std::string>> bundles;  // the user texts of each bundle sent
  msgpool::testing::StepRunner runner;
  msgpool::Delivery::Options o;
  o.link = [&](const std::string& addr, const std::string& mid, std::string_view push) -> utils::Status {
    EXPECT_EQ(addr, user_);
    EXPECT_EQ(mid, "on");
    go_protos::ToSdkOnlineMsg msg;
    go_protos::MessageData data;
    EXPECT_TRUE(msg.Unmarshal(push));
    EXPECT_TRUE(data.Unmarshal(msg.GetBody()));
    bundles.push_back(data.UserMessageListV2);
    return {};
  };
  o.delivered = RecordUserMessagesDelivered;
  o.run = runner.Runner();
  o.timer = [](std::chrono::steady_clock::time_point, std::function<void()>) { ADD_FAILURE() << "no retry"; };
  auto stage = std::make_unique<msgpool::Delivery>(Pool(), std::move(o));
  // The stage waits for its started tasks when it goes: they run first,
  // also when the test ends early.
  struct Drain {
    msgpool::testing::StepRunner& runner;
    std::unique_ptr<msgpool::Delivery>& stage;
    ~Drain() {
      runner.RunAll();
      stage.reset();
    }
  } drain{runner, stage};

  const auto digests = SaveFromPeer(1);
  auto p = GetMsgPusher(peer_, user_, user_);
  ASSERT_TRUE(p->SendMsg());  // the first text's bundle waits in its lane
  ASSERT_EQ(runner.Pending(), 1u);

  bean::UserMessage second;
  second.From = peer_;
  second.To = user_;
  second.Version = 10002;
  second.Content = "second " + B58String(user_);
  const auto secondEntry = SaveUserMsgNew(*UserDb(), second);
  ASSERT_TRUE(secondEntry);
  int handOvers = 0;
  SetHandOverHookForTest([&](const std::string& mid) {
    ++handOvers;
    EXPECT_EQ(mid, "on");
    runner.RunAll();  // the first bundle goes out and is answered
  });
  const bool pushed = p->SendMsg().has_value();
  SetHandOverHookForTest({});
  ASSERT_TRUE(pushed);
  ASSERT_EQ(handOvers, 1);
  runner.RunAll();

  const std::string first = GetUserMessageByMember(*UserDb(), user_, peer_, digests[0]).value().value();
  const std::string secondBytes = GetUserMessageByMember(*UserDb(), user_, peer_, secondEntry->Member).value().value();
  EXPECT_EQ(bundles, (std::vector<std::vector<std::string>>{{first}, {secondBytes}}));
  auto e = Pool().Lookup(user_, "on");
  ASSERT_TRUE(e);
  EXPECT_TRUE(msgpool::BuildBundle(Pool(), *e).userMessages.empty());
}

TEST_F(MsgPusherTest, AConversationPushedWhileADeviceIsAwayLeavesAWakeRecord) {
  FakeClusterManager cluster;
  const std::string key = "UserAddrFriends" + user_;
  // Read once before: the process's records are cached from then on.
  EXPECT_FALSE(GetCmnRecByKey(*UserDb(), key));
  SaveFromPeer(2);
  ASSERT_TRUE(GetMsgPusher(peer_, user_, user_)->SendMsg());
  EXPECT_FALSE(Pool().Lookup(user_, "off"));
  // One record for the conversation: its key, From 1 = peer, To 2 = user.
  const std::string want = "\x0a\x20" + peer_ + "\x12\x20" + user_;
  auto recs = GetCmnRecByKey(*UserDb(), key);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].Key, bean::LittleAddr(peer_, user_));
  EXPECT_EQ(*(*recs)[0].Value, want);
  EXPECT_EQ(UserDb()->HGet("cmn_prefix_" + key, bean::LittleAddr(peer_, user_)).value(), want);
  // The device comes online: the wake-up's reading of the record pushes
  // what it lacks.
  bean::AllDeviceProxyData().Find(B58String(user_))->at("off").IsOnline = true;
  go_protos::UserFriendMsgAwake awake;
  ASSERT_TRUE(awake.Unmarshal(*(*recs)[0].Value));
  ASSERT_TRUE(GetMsgPusher(awake.GetFrom(), awake.GetTo(), user_)->SendMsg());
  auto e = Pool().Lookup(user_, "off");
  ASSERT_TRUE(e);
  std::shared_lock lock(e->userMessageTreeMutex);
  EXPECT_EQ(e->userMsgListV2.size(), 2u);
}

TEST_F(MsgPusherTest, WithEveryDeviceOnlineNoWakeRecordIsWritten) {
  FakeClusterManager cluster;
  bean::AllDeviceProxyData().Find(B58String(user_))->at("off").IsOnline = true;
  SaveFromPeer(1);
  ASSERT_TRUE(GetMsgPusher(peer_, user_, user_)->SendMsg());
  EXPECT_FALSE(UserDb()->HGet("cmn_prefix_UserAddrFriends" + user_, bean::LittleAddr(peer_, user_)).value());
}

TEST_F(MsgPusherTest, CachedMessageIsPushedWithoutStoreRead) {
  FakeClusterManager cluster;
  // An index entry whose content the store does not hold.
  const std::string digest = utils::Hash_SHA3_256("not stored");
  const utils::ledis::ScorePair e{10001, digest};
  ASSERT_TRUE(UserDb()->ZAdd(std::string(imconfig::DBKEY_user_msg_new) + bean::LittleAddr(user_, peer_),
                             std::span<const utils::ledis::ScorePair>(&e, 1)));
  ASSERT_TRUE(SetSingleMsgIndex(*UserDb(), user_, peer_, 10002));
  auto unread = GetMsgPusher(peer_, user_, user_);
  ASSERT_TRUE(unread->SendMsg());
  EXPECT_FALSE(Pool().Lookup(user_, "on"));  // nothing readable: nothing pushed

  UserMsgLru().Add(ConvText() + "-" + digest, msgpool::UserMsg{"cached key", "cached bytes"});
  ASSERT_TRUE(unread->SendMsg());
  auto entry = Pool().Lookup(user_, "on");
  ASSERT_TRUE(entry);
  std::shared_lock lock(entry->userMessageTreeMutex);
  EXPECT_EQ(entry->userMsgListV2, (std::map<std::string, std::string>{{"cached key", "cached bytes"}}));
}

TEST_F(MsgPusherTest, WithoutTheClusterManagerNothingIsWritten) {
  SaveFromPeer(2);
  auto p = GetMsgPusher(peer_, user_, user_);
  ASSERT_TRUE(p->SendMsg());
  p->Push("on", go_protos::AddrMidRec{});
  p->PushAllMachine(kPushUserInfo);
  EXPECT_FALSE(Pool().Lookup(user_, "on"));
  // A pusher of one user's own data pushes no chat messages.
  FakeClusterManager cluster;
  auto self = GetMsgPusher(user_, user_, user_);
  ASSERT_TRUE(self->SendMsg());
  EXPECT_FALSE(Pool().Lookup(user_, "on"));
}

TEST_F(MsgPusherTest, PushFillsTheSlotsInOrder) {
  FakeClusterManager cluster;
  auto db = UserDb();
  const std::string text = B58String(user_);
  // A pending upload, the profile, the login password item and a message of
  // the device's own index.
  go_protos::ToBeUploadData up;
  up.From = text;
  up.To = B58String(peer_);
  up.TagVersion = 4;
  ASSERT_TRUE(db->HSet(imconfig::BuildToBeUploadDataKey(text, imconfig::ToBeUploadDataCmdFriend), "x", up.Marshal()));
  bean::UserMessage profile;
  profile.From = user_;
  profile.Version = 5;
  ASSERT_TRUE(db->Set(std::string(imconfig::DBKEYPRE_userinfo) + user_, profile.Proto().value()));
  go_protos::NewAddressData pwd;
  pwd.InnerKey = "pwd";
  pwd.Version = 3;
  go_protos::NewUserMessageBase pwdBase;
  pwdBase.Body = pwd.Marshal();
  ASSERT_TRUE(db->HSet(std::string(imconfig::DBKEYPRE_addr_data_new) + user_ + "7", text, pwdBase.Marshal()));
  bean::UserMessage own;
  own.From = user_;
  own.To = user_;
  own.Version = 10001;
  own.Content = "note to self";
  auto entry = SaveUserMsgNew(*db, own).value();
  ASSERT_TRUE(db->ZAdd(std::string(imconfig::DBKEY_user_msg_index) + "on" + bean::LittleAddr(user_, user_),
                       std::span<const utils::ledis::ScorePair>(&entry, 1)));

  tools::AddShowMethod("*");
  rive2duraz::engine::testing::LogCapture logs;
  auto p = GetMsgPusher(user_, user_, user_);
  p->Push("on", go_protos::AddrMidRec{});
  p->Push("off", go_protos::AddrMidRec{});
  tools::ClearShowMethods();

  const std::string out = logs.Text();
  const char* order[] = {"PushToBeUploadDataList version: 4", "PushUserInfo version: 5",
                         "PushLoginInfo version: 3", "pushMessage 1 messages"};
  size_t at = 0;
  for (const char* line : order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  EXPECT_EQ(p->GetBeReadMsg("on"), (std::vector<int64_t>{10001}));

  auto e = Pool().Lookup(user_, "on");
  ASSERT_TRUE(e);
  EXPECT_FALSE(Pool().Lookup(user_, "off"));
  {
    std::lock_guard lock(e->slotMu);
    EXPECT_EQ(e->infoVer, 5);
    EXPECT_TRUE(e->info);
  }
  EXPECT_EQ(e->pwdVer.load(), 3);
  EXPECT_TRUE(msgpool::SlotGet(e->loginInfoList, "pwd"));
  {
    std::shared_lock lock(e->userMessageTreeMutex);
    EXPECT_TRUE(e->userMsgListV2.contains("on10001"));
  }
  ASSERT_TRUE(Pool().Uploads(user_));
  EXPECT_EQ(msgpool::SlotLen(*Pool().Uploads(user_)), 1);

  // With the device's versions current, the profile is not pushed again.
  go_protos::AddrMidRec current;
  current.InfoVer = 5;
  current.PwdVer = 3;
  {
    std::lock_guard lock(e->slotMu);
    e->info.reset();
  }
  p->Push("on", current);
  std::lock_guard lock(e->slotMu);
  EXPECT_FALSE(e->info);
}

TEST_F(MsgPusherTest, DelAllMsgEmptiesTheConversation) {
  FakeClusterManager cluster;
  SaveFromPeer(3);
  auto p = GetMsgPusher(peer_, user_, user_);
  ASSERT_TRUE(UserDb()->Set(BuildSingleChatPushRecKey(B58String(user_), B58String(peer_), "on"), "{}"));
  p->DelAllMsg("");
  EXPECT_TRUE(GetChatMsgList(user_, peer_, 0, std::numeric_limits<int64_t>::max(), -1, 0).value().empty());
  EXPECT_EQ(UserDb()->Get(BuildSingleChatPushRecKey(B58String(user_), B58String(peer_), "on")).value(),
            std::nullopt);
}

TEST_F(MsgPusherTest, StateUpdatesPushByConversationKind) {
  FakeClusterManager cluster;
  auto p = GetMsgPusher(peer_, user_, user_);
  const std::string group = B58String(FreshAddress());
  // A group conversation id: the group's states slot of every device.
  ASSERT_TRUE(p->ToUpdateRecStat(B58String(user_), group + "-chat", 1, 2, CHAT_REC_STAT_READ, 9));
  auto e = Pool().Lookup(user_, "on");
  ASSERT_TRUE(e);
  EXPECT_FALSE(msgpool::SlotGet(e->groupRecStat, group));
  ASSERT_TRUE(p->UpdateRecStat(B58String(user_), B58String(peer_), "on", 1, 2, CHAT_REC_STAT_SEND));
  EXPECT_EQ(p->ToUpdateRecStat("", "x", 1, 2, 1, 0).error(), Err_PUSH_DATA_PARAM_ERR);
}

}  // namespace
}  // namespace zelbim::imdb
