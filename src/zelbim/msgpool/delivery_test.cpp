#include "zelbim/msgpool/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/task_pool.h"
#include "utils/testing/fake_mono_clock.h"
#include "zelbim/msgpool/testing/step_runner.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::msgpool::delivery_test {
namespace {

using rive2duraz::nodestore::address::B58String;
using std::chrono::seconds;
using testing::StepRunner;

const std::string kOwner(32, '\x41');
const std::string kPeer(32, '\x42');
const std::string kGroup(32, '\x61');

// The top-level field numbers of an encoded record, read straight off the
// wire so that the check does not lean on our own decoder.
std::set<int> WireFields(std::string_view b) {
  std::set<int> out;
  std::size_t i = 0;
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0; i < b.size(); shift += 7) {
      const auto c = static_cast<uint8_t>(b[i++]);
      v |= uint64_t{c & 0x7fu} << shift;
      if ((c & 0x80u) == 0) break;
    }
    return v;
  };
  while (i < b.size()) {
    const uint64_t tag = varint();
    out.insert(static_cast<int>(tag >> 3));
    switch (tag & 7) {
      case 0: varint(); break;
      case 1: i += 8; break;
      case 2: i += varint(); break;
      case 5: i += 4; break;
      default: ADD_FAILURE() << "wire type " << (tag & 7); return out;
    }
  }
  return out;
}

// Retries filed with their due time, fired by the test.
struct StepTimer {
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> due;
  RetryTimer Timer() {
    return [this](std::chrono::steady_clock::time_point at, std::function<void()> fire) {
      due.emplace_back(at, std::move(fire));
    };
  }
  // Fires what is due at now; how many fired.
  int FireDue(std::chrono::steady_clock::time_point now) {
    int fired = 0;
    for (std::size_t i = 0; i < due.size();) {
      if (due[i].first <= now) {
        auto f = std::move(due[i].second);
        due.erase(due.begin() + static_cast<std::ptrdiff_t>(i));
        f();
        ++fired;
      } else {
        ++i;
      }
    }
    return fired;
  }
};

struct Sent {
  std::string addr, machineId;
  go_protos::MessageData data;
};

// A pool whose every device is online and this node their pusher, with a
// stage on a step runner, a step timer and a fake clock.
struct Stage {
  explicit Stage(std::function<utils::Status(const Sent&)> answer = {}, DeliveredHook delivered = {})
      : answer_(std::move(answer)) {
    Delivery::Options o;
    o.delivered = std::move(delivered);
    o.link = [this](const std::string& addr, const std::string& mid, std::string_view push) -> utils::Status {
      go_protos::ToSdkOnlineMsg msg;
      EXPECT_TRUE(msg.Unmarshal(push));
      EXPECT_EQ(msg.Cmd, kPushCommonMsg);
      Sent s{addr, mid, {}};
      EXPECT_TRUE(s.data.Unmarshal(msg.GetBody()));
      sent.push_back(s);
      return answer_ ? answer_(s) : utils::Status{};
    };
    o.run = runner.Runner();
    o.timer = timer.Timer();
    o.clock = &clock;
    delivery = std::make_unique<Delivery>(pool, std::move(o));
  }
  ~Stage() {
    runner.RunAll();
    delivery.reset();
  }
  static MsgPool::Options PoolOptions() {
    MsgPool::Options o;
    o.isPusher = [](std::string_view) { return true; };
    o.isOnline = [](const std::string&, const std::string&) { return true; };
    return o;
  }
  MsgPool::Options StagePoolOptions() {
    MsgPool::Options o = PoolOptions();
    o.isOnline = [this](const std::string&, const std::string& mid) { return !offline.contains(mid); };
    return o;
  }

  std::function<utils::Status(const Sent&)> answer_;
  std::set<std::string> offline;  // machine ids taken for offline
  MsgPool pool{StagePoolOptions()};
  StepRunner runner;
  StepTimer timer;
  utils::testing::FakeMonoClock clock;
  std::vector<Sent> sent;
  std::unique_ptr<Delivery> delivery;
};

go_protos::NewAddressDataList Friends(std::initializer_list<std::pair<const char*, int64_t>> items) {
  go_protos::NewAddressDataList l;
  for (const auto& [key, ver] : items) {
    auto& d = l.List.emplace_back();
    d.InnerKey = key;
    d.Version = ver;
  }
  l.LocalVersion = 9;
  return l;
}

std::vector<std::string> FriendKeys(const go_protos::MessageData& d) {
  std::vector<std::string> out;
  if (d.FriendList) {
    for (const auto& f : d.FriendList->List) out.push_back(f.InnerKey + "@" + std::to_string(f.Version));
  }
  return out;
}

go_protos::UserMessage GroupMsg(uint64_t version, const char* content) {
  go_protos::UserMessage m;
  m.To = kGroup;
  m.Version = version;
  m.Content = std::string(content);
  return m;
}

// The owner's pending upload of its conversation with the peer.
go_protos::ToBeUploadData Upload(int64_t tagVersion) {
  go_protos::ToBeUploadData u;
  u.From = B58String(kOwner);
  u.To = B58String(kPeer);
  u.TagVersion = tagVersion;
  return u;
}

TEST(DeliveryTest, FieldPerSlotKind) {
  const go_protos::ToBeUploadData upload = Upload(3);
  struct Case {
    const char* slot;
    std::function<void(MsgPool&, clientInfo&)> fill;
    int field;
  };
  const Case cases[] = {
      {"user messages", [](MsgPool& p, clientInfo&) { (void)p.PushUserMessageListV2(kOwner, "m", {{"k1", "raw"}}); },
       19},
      {"group", [](MsgPool& p, clientInfo&) { (void)p.PushGroupMessageList(kOwner, "m", {GroupMsg(1, "g")}); }, 5},
      {"system", [](MsgPool& p, clientInfo&) { (void)p.PushSysGroupMessageList(kOwner, "m", {GroupMsg(1, "s")}); },
       16},
      {"entities",
       [](MsgPool& p, clientInfo&) {
         go_protos::GroupEntity g;
         g.GroupInfo.Emplace().GroupId = "gid";
         (void)p.PushGroupEntity(kOwner, "m", {g});
       },
       3},
      {"friends",
       [](MsgPool& p, clientInfo&) {
         auto l = Friends({{"f1", 1}});
         (void)p.PushFriendList(kOwner, "m", &l);
       },
       2},
      {"blocks",
       [](MsgPool& p, clientInfo&) {
         go_protos::ChamberDataList l;
         l.List.emplace_back().Id = "c1";
         (void)p.PushBlockList(kOwner, "m", &l);
       },
       1},
      {"login",
       [](MsgPool& p, clientInfo&) {
         auto l = Friends({{"l1", 1}});
         (void)p.PushLoginInfo(kOwner, "m", &l, 2, 3);
       },
       9},
      {"info",
       [](MsgPool& p, clientInfo&) {
         go_protos::UserMessage info;
         info.Content = std::string("me");
         (void)p.PushUserInfo(kOwner, "m", &info, 4);
       },
       11},
      {"machines",
       [](MsgPool&, clientInfo& e) {
         std::lock_guard lock(e.slotMu);
         e.onlineMachine.emplace().Hash = "h";
       },
       13},
      {"offline",
       [](MsgPool& p, clientInfo&) {
         go_protos::OffLine off;
         off.Hash = "h";
         (void)p.PushOffLine(kOwner, "m", &off);
       },
       14},
      {"notices",
       [](MsgPool& p, clientInfo&) {
         go_protos::P2PMessageNotice n;
         n.Key = "n1";
         (void)p.PushNoticeData(kOwner, "m", {n});
       },
       15},
      {"chat states",
       [](MsgPool& p, clientInfo&) {
         go_protos::ChatMsgState s;
         s.UserId = "u";
         s.Max = 2;
         (void)p.PushChatRecStat(kOwner, "m", {s});
       },
       20},
      {"group states",
       [](MsgPool& p, clientInfo&) {
         go_protos::GroupMsgState s;
         s.GroupId = "gid";
         s.Max = 2;
         (void)p.PushGroupRecStat(kOwner, "m", "gid", {s});
       },
       21},
      {"uploads", [&](MsgPool& p, clientInfo&) { (void)p.PushToBeUploadDataList(kOwner, {upload}); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    MsgPool pool(Stage::PoolOptions());
    ASSERT_TRUE(pool.OnRecv(kOwner, "m"));
    auto e = pool.Lookup(kOwner, "m");
    ASSERT_TRUE(e);
    EXPECT_TRUE(BuildBundle(pool, *e).Empty());
    c.fill(pool, *e);
    Bundle b = BuildBundle(pool, *e);
    ASSERT_FALSE(b.Empty());
    const std::string body = b.data.Marshal();
    // Field 7 is the receipt; Addr (10) is empty and so not on the wire.
    EXPECT_EQ(WireFields(body), (std::set<int>{c.field, 7}));

    go_protos::MessageData data;
    ASSERT_TRUE(data.Unmarshal(body));
    EXPECT_EQ(data.Addr, "");
    ASSERT_TRUE(data.RecvData);
    EXPECT_EQ(data.RecvData->Cmd, 2);
    go_protos::UserMessageRecv recv;
    ASSERT_TRUE(recv.Unmarshal(data.RecvData->GetData()));
    EXPECT_EQ(WireFields(data.RecvData->GetData()), (std::set<int>{5, 6}));
    EXPECT_EQ(recv.GetFrom(), kOwner);
    EXPECT_EQ(recv.MachineID, "m");

    go_protos::ToSdkOnlineMsg push;
    ASSERT_TRUE(push.Unmarshal(PushOf(b)));
    EXPECT_EQ(push.Cmd, 8u);
    EXPECT_EQ(push.GetBody(), body);

    ClearSent(pool, *e, b);
    EXPECT_TRUE(BuildBundle(pool, *e).Empty());
  }
}

TEST(DeliveryTest, VersionsTravelWithTheirLists) {
  MsgPool pool(Stage::PoolOptions());
  go_protos::ChamberDataList blocks;
  blocks.List.emplace_back().Id = "c1";
  blocks.Version = 12;
  auto friends = Friends({{"b", 2}, {"a", 1}});
  ASSERT_TRUE(pool.PushBlockList(kOwner, "m", &blocks));
  ASSERT_TRUE(pool.PushFriendList(kOwner, "m", &friends));
  ASSERT_TRUE(pool.PushGroupMessageList(kOwner, "m", {GroupMsg(2, "two"), GroupMsg(1, "one")}));
  Bundle b = BuildBundle(pool, *pool.Lookup(kOwner, "m"));
  EXPECT_EQ(b.data.BlockList->Version, 12);
  EXPECT_EQ(b.data.FriendList->LocalVersion, 9);
  // Items in key order, group messages by version.
  EXPECT_EQ(FriendKeys(b.data), (std::vector<std::string>{"a@1", "b@2"}));
  ASSERT_EQ(b.data.GroupMessageList.size(), 2u);
  EXPECT_EQ(b.data.GroupMessageList[0].Version, 1u);
  EXPECT_EQ(b.data.GroupMessageList[1].Version, 2u);
}

TEST(DeliveryTest, LanesFollowWorkerId) {
  Stage s;
  std::map<std::string, int> laneOf;
  for (int i = 0; i < 30; ++i) {
    const std::string mid = "dev" + std::to_string(i);
    auto l = Friends({{"f", 1}});
    ASSERT_TRUE(s.pool.PushFriendList(kOwner, mid, &l));
    laneOf[mid] = WorkerIdOf(B58String(kOwner) + mid);
  }
  std::set<int> lanes;
  for (const auto& [mid, lane] : laneOf) lanes.insert(lane);
  ASSERT_GT(lanes.size(), 1u);
  // One drain task per lane that has work.
  ASSERT_EQ(s.runner.Pending(), lanes.size());
  std::set<int> drained;
  while (s.runner.Pending() > 0) {
    // The front task is a lane's drain: it sends its lane's last device
    // itself and starts one send per other device of its own lane and of
    // no other.
    const std::size_t before = s.runner.Pending();
    const std::size_t sentBefore = s.sent.size();
    ASSERT_TRUE(s.runner.RunOne());
    const std::size_t sends = s.runner.Pending() - (before - 1);
    ASSERT_EQ(s.sent.size(), sentBefore + 1);
    std::set<int> flying{laneOf.at(s.sent.back().machineId)};
    std::size_t inFlight = 0;
    for (const auto& [mid, lane] : laneOf) {
      auto e = s.pool.Lookup(kOwner, mid);
      std::lock_guard lock(e->deliveryMu);
      if (e->inFlight) {
        flying.insert(lane);
        ++inFlight;
      }
    }
    ASSERT_EQ(flying.size(), 1u);
    const int lane = *flying.begin();
    std::size_t members = 0;
    for (const auto& [mid, l] : laneOf) members += l == lane;
    EXPECT_EQ(inFlight, sends);
    EXPECT_EQ(members, sends + 1);
    EXPECT_TRUE(drained.insert(lane).second) << lane;
    // This lane's sends, the newest tasks, before the next lane's drain.
    for (std::size_t i = 0; i < sends; ++i) {
      std::function<void()> f;
      {
        std::lock_guard lock(s.runner.mu);
        f = std::move(s.runner.tasks.back());
        s.runner.tasks.pop_back();
      }
      f();
    }
  }
  EXPECT_EQ(s.sent.size(), laneOf.size());
  EXPECT_EQ(drained, lanes);
}

// The drain task sends its lane's last device itself, but lets the lane go
// first: a device of the same lane marked while that send waits for its
// answer gets a drain task of its own.
TEST(DeliveryTest, ASlowLastSendHoldsUpNoOtherDeviceOfItsLane) {
  const int lane = WorkerIdOf(B58String(kOwner) + "dev0");
  std::string other;
  for (int i = 1; other.empty(); ++i) {
    const std::string mid = "dev" + std::to_string(i);
    if (WorkerIdOf(B58String(kOwner) + mid) == lane) other = mid;
  }
  std::size_t pendingDuringSend = 0;
  Stage* stage = nullptr;
  Stage s([&](const Sent& x) -> utils::Status {
    if (x.machineId != "dev0") return {};
    auto l = Friends({{"g", 1}});
    EXPECT_TRUE(stage->pool.PushFriendList(kOwner, other, &l));
    pendingDuringSend = stage->runner.Pending();
    return {};
  });
  stage = &s;
  auto l = Friends({{"f", 1}});
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "dev0", &l));
  ASSERT_EQ(s.runner.Pending(), 1u);
  ASSERT_TRUE(s.runner.RunOne());
  EXPECT_EQ(pendingDuringSend, 1u);
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[1].machineId, other);
}

TEST(DeliveryTest, AnswerClearsWhatWasSentAndReplacedItemsStay) {
  // While the first bundle is out, a friend, a user message, a group
  // message, the info and the group's states are replaced, and a friend is
  // added.
  bool first = true;
  Stage* stage = nullptr;
  Stage s([&](const Sent&) -> utils::Status {
    if (!first) return {};
    first = false;
    MsgPool& p = stage->pool;
    auto l = Friends({{"f1", 2}, {"f3", 1}});
    EXPECT_TRUE(p.PushFriendList(kOwner, "m", &l));
    EXPECT_TRUE(p.PushUserMessageListV2(kOwner, "m", {{"k1", "raw-2"}}));
    EXPECT_TRUE(p.PushGroupMessageList(kOwner, "m", {GroupMsg(1, "edited")}));
    go_protos::UserMessage info;
    info.Content = std::string("new");
    EXPECT_TRUE(p.PushUserInfo(kOwner, "m", &info, 6));
    go_protos::GroupMsgState gs;
    gs.GroupId = "gid";
    gs.Max = 9;
    EXPECT_TRUE(p.PushGroupRecStat(kOwner, "m", "gid", {gs}));
    return {};
  });
  stage = &s;
  auto l = Friends({{"f1", 1}, {"f2", 1}});
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "m", &l));
  ASSERT_TRUE(s.pool.PushUserMessageListV2(kOwner, "m", {{"k1", "raw-1"}, {"k2", "raw"}}));
  ASSERT_TRUE(s.pool.PushGroupMessageList(kOwner, "m", {GroupMsg(1, "one"), GroupMsg(2, "two")}));
  go_protos::UserMessage info;
  info.Content = std::string("old");
  ASSERT_TRUE(s.pool.PushUserInfo(kOwner, "m", &info, 5));
  go_protos::GroupMsgState gs;
  gs.GroupId = "gid";
  gs.Max = 2;
  ASSERT_TRUE(s.pool.PushGroupRecStat(kOwner, "m", "gid", {gs}));
  go_protos::OffLine off;
  off.Hash = "h";
  ASSERT_TRUE(s.pool.PushOffLine(kOwner, "m", &off));

  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(FriendKeys(s.sent[0].data), (std::vector<std::string>{"f1@1", "f2@1"}));
  EXPECT_EQ(s.sent[0].data.UserMessageListV2, (std::vector<std::string>{"raw-1", "raw"}));
  EXPECT_EQ(s.sent[0].data.GroupMessageList.size(), 2u);
  EXPECT_TRUE(s.sent[0].data.OffLine);
  // The second bundle carries only what changed while the first was out.
  const go_protos::MessageData& again = s.sent[1].data;
  EXPECT_EQ(FriendKeys(again), (std::vector<std::string>{"f1@2", "f3@1"}));
  EXPECT_EQ(again.UserMessageListV2, (std::vector<std::string>{"raw-2"}));
  ASSERT_EQ(again.GroupMessageList.size(), 1u);
  EXPECT_EQ(again.GroupMessageList[0].GetContent(), "edited");
  ASSERT_TRUE(again.UserInfo);
  EXPECT_EQ(again.UserInfo->GetContent(), "new");
  ASSERT_EQ(again.GroupMsgStateList.size(), 1u);
  EXPECT_EQ(again.GroupMsgStateList[0].Max, 9);
  EXPECT_FALSE(again.OffLine);
  // Both answered: the entry is empty and nothing more goes out.
  EXPECT_TRUE(BuildBundle(s.pool, *s.pool.Lookup(kOwner, "m")).Empty());
  EXPECT_EQ(s.runner.Pending(), 0u);
}

TEST(DeliveryTest, UploadsReachEveryDeviceOfTheReceiver) {
  Stage s;
  ASSERT_TRUE(s.pool.OnRecv(kOwner, "a"));
  ASSERT_TRUE(s.pool.OnRecv(kOwner, "b"));
  ASSERT_EQ(s.runner.Pending(), 0u);
  const go_protos::ToBeUploadData upload = Upload(0);
  ASSERT_TRUE(s.pool.PushToBeUploadDataList(kOwner, {upload}));
  // Both devices are woken and both bundles carry the item; the answers
  // clear it.
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 2u);
  std::set<std::string> devices;
  for (const Sent& x : s.sent) {
    devices.insert(x.machineId);
    EXPECT_EQ(x.data.ToBeUploadDataList.size(), 1u);
  }
  EXPECT_EQ(devices, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(SlotLen(*s.pool.Uploads(kOwner)), 0);
  // Once cleared, the next bundle carries no upload.
  auto l = Friends({{"f1", 1}});
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "a", &l));
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 3u);
  EXPECT_TRUE(s.sent[2].data.ToBeUploadDataList.empty());
}

// An upload is shared by the receiver's devices: one device's answer must
// not take it from another whose bundle is still to be built (here b's, held
// back by b's earlier bundle still out); an offline device holds it up not.
TEST(DeliveryTest, AnUploadStaysUntilEveryOnlineDeviceAnswered) {
  const go_protos::ToBeUploadData upload = Upload(4);
  bool pushed = false;
  Stage* stage = nullptr;
  Stage s([&](const Sent& x) -> utils::Status {
    if (x.machineId != "b" || pushed) return {};
    pushed = true;
    EXPECT_TRUE(stage->pool.PushToBeUploadDataList(kOwner, {upload}));
    stage->runner.RunAll();
    // a has answered for it; b has not had it yet.
    EXPECT_EQ(SlotLen(*stage->pool.Uploads(kOwner)), 1);
    return {};
  });
  stage = &s;
  for (const char* mid : {"a", "b", "c"}) ASSERT_TRUE(s.pool.OnRecv(kOwner, mid));
  s.offline.insert("c");
  auto l = Friends({{"f1", 1}});
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "b", &l));
  s.runner.RunAll();
  ASSERT_TRUE(pushed);
  struct Want {
    const char* machine;
    std::size_t uploads;
    std::size_t friends;
  };
  const Want want[] = {{"b", 0, 1}, {"a", 1, 0}, {"b", 1, 0}};
  ASSERT_EQ(s.sent.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.sent[i].machineId, want[i].machine);
    EXPECT_EQ(s.sent[i].data.ToBeUploadDataList.size(), want[i].uploads);
    EXPECT_EQ(FriendKeys(s.sent[i].data).size(), want[i].friends);
  }
  // Both online devices answered: it is gone, and a device pushed to again
  // does not get it twice.
  EXPECT_EQ(SlotLen(*s.pool.Uploads(kOwner)), 0);
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "a", &l));
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 4u);
  EXPECT_TRUE(s.sent[3].data.ToBeUploadDataList.empty());
  // The same item stored again is a new upload for every device.
  ASSERT_TRUE(s.pool.PushToBeUploadDataList(kOwner, {upload}));
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 6u);
  std::set<std::string> got;
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(s.sent[i].data.ToBeUploadDataList.size(), 1u);
    got.insert(s.sent[i].machineId);
  }
  EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(SlotLen(*s.pool.Uploads(kOwner)), 0);
}

// A device answering for an upload while it is replaced leaves the new item.
TEST(DeliveryTest, AReplacedUploadStaysAfterTheAnswers) {
  const go_protos::ToBeUploadData upload = Upload(1);
  bool replaced = false;
  Stage* stage = nullptr;
  Stage s([&](const Sent& x) -> utils::Status {
    if (replaced || x.data.ToBeUploadDataList.empty()) return {};
    replaced = true;
    EXPECT_TRUE(stage->pool.PushToBeUploadDataList(kOwner, {Upload(2)}));
    return {};
  });
  stage = &s;
  ASSERT_TRUE(s.pool.OnRecv(kOwner, "a"));
  ASSERT_TRUE(s.pool.PushToBeUploadDataList(kOwner, {upload}));
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 2u);
  ASSERT_EQ(s.sent[1].data.ToBeUploadDataList.size(), 1u);
  EXPECT_EQ(s.sent[1].data.ToBeUploadDataList[0].TagVersion, 2);
  EXPECT_EQ(SlotLen(*s.pool.Uploads(kOwner)), 0);
}

TEST(DeliveryTest, FailureKeepsDataAndBacksOff) {
  int failuresLeft = 9;
  Stage s([&](const Sent&) -> utils::Status {
    if (failuresLeft-- > 0) return utils::Fail(kErrDeviceOffline);
    return {};
  });
  auto l = Friends({{"f1", 1}});
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "m", &l));
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 1u);
  const seconds want[] = {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                          seconds(32), seconds(64), seconds(64), seconds(64)};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(s.timer.due.size(), 1u);
    EXPECT_EQ(s.timer.due[0].first - s.clock.Now(), want[i]);
    // Data pushed while backing off waits for the retry.
    auto more = Friends({{"f2", static_cast<int64_t>(i)}});
    ASSERT_TRUE(s.pool.PushFriendList(kOwner, "m", &more));
    EXPECT_EQ(s.runner.Pending(), 0u);
    s.clock.Advance(want[i] - std::chrono::milliseconds(1));
    EXPECT_EQ(s.timer.FireDue(s.clock.Now()), 0);
    s.clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(s.timer.FireDue(s.clock.Now()), 1);
    s.runner.RunAll();
    ASSERT_EQ(s.sent.size(), i + 2);
    // Everything is still there: the failed bundles cleared nothing.
    EXPECT_EQ(FriendKeys(s.sent.back().data),
              (std::vector<std::string>{"f1@1", "f2@" + std::to_string(i)}));
  }
  // The tenth send succeeded: cleared, no retry, and the count starts over.
  EXPECT_TRUE(s.timer.due.empty());
  EXPECT_TRUE(BuildBundle(s.pool, *s.pool.Lookup(kOwner, "m")).Empty());
  failuresLeft = 1;
  ASSERT_TRUE(s.pool.PushFriendList(kOwner, "m", &l));
  s.runner.RunAll();
  ASSERT_EQ(s.timer.due.size(), 1u);
  EXPECT_EQ(s.timer.due[0].first - s.clock.Now(), seconds(1));
}

TEST(DeliveryTest, DeliveredHookSeesAnsweredBundlesOnly) {
  bool fail = true;
  struct Seen {
    std::string addr, machineId;
    std::vector<int64_t> normal, sys;
  };
  std::vector<Seen> seen;
  Stage s([&](const Sent&) -> utils::Status { return fail ? utils::Fail(kErrDeviceOffline) : utils::Status{}; },
          [&](const std::string& addr, const std::string& mid, const Bundle& b) {
            Seen x{addr, mid, {}, {}};
            for (const auto& t : b.groupMessages) x.normal.push_back(t.version);
            for (const auto& t : b.sysMessages) x.sys.push_back(t.version);
            seen.push_back(std::move(x));
          });
  ASSERT_TRUE(s.pool.PushSysGroupMessageList(kOwner, "m", {GroupMsg(1, "created"), GroupMsg(2, "joined")}));
  ASSERT_TRUE(s.pool.PushGroupMessageList(kOwner, "m", {GroupMsg(7, "hello")}));
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_TRUE(seen.empty());  // a failed send delivered nothing
  fail = false;
  s.clock.Advance(seconds(1));
  EXPECT_EQ(s.timer.FireDue(s.clock.Now()), 1);
  s.runner.RunAll();
  ASSERT_EQ(s.sent.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].addr, std::string(kOwner));
  EXPECT_EQ(seen[0].machineId, "m");
  EXPECT_EQ(seen[0].sys, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seen[0].normal, (std::vector<int64_t>{7}));
}

TEST(DeliveryTest, RetryDelays) {
  const std::pair<int, int> rows[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 32}, {7, 64}, {8, 64}, {100, 64}};
  for (const auto& [failures, secs] : rows) EXPECT_EQ(RetryDelay(failures), seconds(secs)) << failures;
}

TEST(DeliveryTest, OfflineDeviceIsNotSent) {
  std::atomic<bool> online{true};
  MsgPool::Options po;
  po.isPusher = [](std::string_view) { return true; };
  po.isOnline = [&](const std::string&, const std::string&) { return online.load(); };
  MsgPool pool(po);
  StepRunner runner;
  int sends = 0;
  Delivery::Options o;
  o.link = [&](const std::string&, const std::string&, std::string_view) -> utils::Status {
    ++sends;
    return {};
  };
  o.run = runner.Runner();
  o.timer = [](auto, auto) { ADD_FAILURE() << "no retry expected"; };
  Delivery d(pool, std::move(o));
  auto l = Friends({{"f1", 1}});
  ASSERT_TRUE(pool.PushFriendList(kOwner, "m", &l));
  online = false;
  runner.RunAll();
  EXPECT_EQ(sends, 0);
  // The data stays for when the device is back.
  EXPECT_FALSE(BuildBundle(pool, *pool.Lookup(kOwner, "m")).Empty());
  online = true;
  ASSERT_TRUE(pool.PushFriendList(kOwner, "m", &l));
  runner.RunAll();
  EXPECT_EQ(sends, 1);
}

TEST(DeliveryTest, EvictedEntryIsNotSent) {
  MsgPool::Options po = Stage::PoolOptions();
  po.entries = 1;
  MsgPool pool(po);
  StepRunner runner;
  std::vector<std::string> sentTo;
  Delivery::Options o;
  o.link = [&](const std::string&, const std::string& mid, std::string_view) -> utils::Status {
    sentTo.push_back(mid);
    return {};
  };
  o.run = runner.Runner();
  o.timer = [](auto, auto) { ADD_FAILURE() << "no retry expected"; };
  Delivery d(pool, std::move(o));
  auto l = Friends({{"f1", 1}});
  ASSERT_TRUE(pool.PushFriendList(kOwner, "old", &l));
  ASSERT_TRUE(pool.PushFriendList(kOwner, "new", &l));  // evicts "old" with its data
  runner.RunAll();
  EXPECT_EQ(sentTo, (std::vector<std::string>{"new"}));
}

TEST(DeliveryTest, ProxyLinkNeedsTheArea) {
  // Before the start-up has set the area, a send fails and its data stays.
  auto link = ProxyLink(seconds(10));
  EXPECT_EQ(link(kOwner, "m", "push").error(), clustermgr::kErrAreaIsNil);
}

// Real tasks, a link that answers late and sometimes fails, pushes from
// several threads: one send per device at a time, and in the end every
// item delivered and nothing left in the pool.
TEST(DeliveryTest, OneSendInFlightPerDevice) {
  MsgPool pool(Stage::PoolOptions());
  constexpr int kDevices = 6;
  constexpr int kThreads = 4;
  constexpr int kPushes = 40;
  std::mutex mu;
  std::map<std::string, int> inFlight;                  // guarded by mu
  std::map<std::string, std::set<std::string>> got;     // guarded by mu
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  Delivery::Options o;
  o.link = [&](const std::string&, const std::string& mid, std::string_view push) -> utils::Status {
    {
      std::lock_guard lock(mu);
      if (++inFlight[mid] > 1) overlaps.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool fail = calls.fetch_add(1) % 5 == 0;
    go_protos::ToSdkOnlineMsg msg;
    go_protos::MessageData data;
    EXPECT_TRUE(msg.Unmarshal(push));
    EXPECT_TRUE(data.Unmarshal(msg.GetBody()));
    std::lock_guard lock(mu);
    --inFlight[mid];
    if (fail) return utils::Fail(kErrDeviceOffline);
    for (const auto& n : data.NoticeData) got[mid].insert(n.Key);
    return {};
  };
  // Retries at once: the back-off itself is covered above.
  o.timer = [](std::chrono::steady_clock::time_point, std::function<void()> fire) {
    utils::RunGuarded(std::move(fire));
  };
  {
    Delivery d(pool, std::move(o));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPushes; ++i) {
          go_protos::P2PMessageNotice n;
          n.Key = std::to_string(t) + "-" + std::to_string(i);
          EXPECT_TRUE(pool.PushNoticeData(kOwner, "d" + std::to_string(i % kDevices), {n}));
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] {
      std::lock_guard lock(mu);
      std::size_t n = 0;
      for (const auto& [mid, keys] : got) n += keys.size();
      return n == static_cast<std::size_t>(kThreads * kPushes);
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] {
      for (int i = 0; i < kDevices; ++i) {
        auto e = pool.Lookup(kOwner, "d" + std::to_string(i));
        if (!e || SlotLen(e->noticeDataList) != 0) return false;
        std::lock_guard lock(e->deliveryMu);
        if (e->queued || e->inFlight || e->retryPending) return false;
      }
      return true;
    }));
  }
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace zelbim::msgpool::delivery_test
