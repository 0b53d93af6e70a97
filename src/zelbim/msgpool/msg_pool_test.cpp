/*
 * Runs a real MsgPool against the real device table and checks what pushes leave behind. A Devices
 * object first registers a user's devices; the pushes then name the user by raw address plus a
 * machine ID, and the entry is read back through Lookup and the slot helpers. An entry appears
 * only for a device registered as online, and some pushes also need the isPusher option. Uploads
 * are kept per receiver and need no registered device. The device table is shared by the tests, so
 * the Devices destructor must take its user out again.
 */
#include "zelbim/msgpool/msg_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/tables.h"

namespace zelbim::msgpool {
namespace {

using rive2duraz::nodestore::address::B58String;

// A user whose devices sit in the real device table, online or not.
struct Devices {
  // Keep this object alive for as long as the pool is expected to see the devices: the destructor
  // erases the user's whole map. Two of them for the same address would overwrite each other's
  // entry. The body reads addr, since a has already been moved from.
  Devices(std::string a, std::map<std::string, bool> online) : addr(std::move(a)) {
    auto map = std::make_shared<bean::DeviceMap>();
    for (const auto& [mid, on] : online) {
      go_protos::DeviceProxy d;
      d.MachineId = mid;
      d.IsOnline = on;
      (*map)[mid] = d;
    }
    bean::AllDeviceProxyData().Put(B58String(addr), map);
  }
  ~Devices() { bean::AllDeviceProxyData().Erase(B58String(addr)); }
  std::string addr;
};

// The only fake: the cluster manager's answer, this node pushing for every
// address it is asked about.
MsgPool::Options Pusher(bool pusher = true) {
  // With false, isPusher stays unset instead of being a function that returns false; the pool then
  // behaves as a node that does not push.
  MsgPool::Options o;
  if (pusher) o.isPusher = [](std::string_view) { return true; };
  return o;
}

// A raw 32-byte address, the form the pool calls take. B58String(kUser) is the text form under
// which the device table files it.
const std::string kUser(32, '\x51');

// local becomes the list's own LocalVersion, independent of the items' versions. Duplicate keys
// are passed on in the order given, which SlotRows uses to check that the later one wins.
go_protos::NewAddressDataList Items(std::initializer_list<std::pair<const char*, int64_t>> items, int64_t local) {
  go_protos::NewAddressDataList l;
  for (const auto& [key, ver] : items) {
    go_protos::NewAddressData d;
    d.InnerKey = key;
    d.Version = ver;
    l.List.push_back(d);
  }
  l.LocalVersion = local;
  return l;
}

TEST(MsgPoolTest, EntriesOnlyForOnlineDevices) {
  Devices dev(kUser, {{"on", true}, {"off", false}});
  MsgPool pool(Pusher());
  auto friends = Items({{"f1", 3}}, 3);
  for (const char* mid : {"on", "off", "unknown"}) {
    EXPECT_TRUE(pool.PushFriendList(kUser, mid, &friends));
    EXPECT_TRUE(pool.OnRecv(kUser, mid));
    EXPECT_TRUE(pool.PushChatRecStat(kUser, mid, {}));
  }
  // Nine pushes succeeded, three for each machine ID, yet one entry exists: a push for an offline
  // or unknown device reports success and stores nothing.
  EXPECT_EQ(pool.Len(), 1u);
  EXPECT_TRUE(pool.Lookup(kUser, "on"));
  EXPECT_FALSE(pool.Lookup(kUser, "off"));
  // An empty notice list is refused even for an offline device.
  EXPECT_EQ(pool.PushNoticeData(kUser, "off", {}).error(), kErrMessageDataEmpty);
  // Null message data gets the same error, not the silent success that other pushes return for
  // this device.
  EXPECT_EQ(pool.PushMsgData(kUser, "off", "g", nullptr, false).error(), kErrMessageDataEmpty);
}

// The device is online here, so the missing pusher alone explains why these calls succeed without
// creating an entry.
TEST(MsgPoolTest, PusherOnlyOperationsNeedThePusher) {
  Devices dev(kUser, {{"on", true}});
  MsgPool pool(Pusher(false));
  auto friends = Items({{"f1", 3}}, 3);
  go_protos::ChamberDataList blocks;
  // One element is added so that an empty list cannot be the reason why no entry appears.
  blocks.List.emplace_back().Id = "c1";
  go_protos::UserMessage info;
  go_protos::OffLine off;
  EXPECT_TRUE(pool.PushFriendList(kUser, "on", &friends));
  EXPECT_TRUE(pool.PushBlockList(kUser, "on", &blocks));
  EXPECT_TRUE(pool.PushLoginInfo(kUser, "on", &friends, 1, 1));
  EXPECT_TRUE(pool.PushUserInfo(kUser, "on", &info, 4));
  EXPECT_TRUE(pool.PushOffLine(kUser, "on", &off));
  EXPECT_TRUE(pool.PushUserMessageListV2(kUser, "on", {{"k", "v"}}));
  EXPECT_TRUE(pool.ClearMachineListAndOffLine(kUser, "on"));
  EXPECT_EQ(pool.Len(), 0u);
  // The others need no pusher.
  EXPECT_TRUE(pool.OnRecv(kUser, "on"));
  EXPECT_EQ(pool.Len(), 1u);
}

TEST(MsgPoolTest, LeastRecentlyLookedUpIsEvicted) {
  std::map<std::string, bool> online;
  // The bound is inclusive: one device more than the pool holds, so that the extra push below is
  // for an online device and really needs room.
  for (int i = 0; i <= static_cast<int>(kPoolEntries); ++i) online["m" + std::to_string(i)] = true;
  Devices dev(kUser, online);
  MsgPool pool(Pusher());
  for (int i = 0; i < static_cast<int>(kPoolEntries); ++i) ASSERT_TRUE(pool.OnRecv(kUser, "m" + std::to_string(i)));
  ASSERT_EQ(pool.Len(), kPoolEntries);
  // A push looks m0 up: m1 is now the least recently used.
  ASSERT_TRUE(pool.OnRecv(kUser, "m0"));
  // The pool is full, so this new entry pushes one out. By creation order it would be m0, by last
  // use it is m1.
  ASSERT_TRUE(pool.OnRecv(kUser, "m" + std::to_string(kPoolEntries)));
  EXPECT_EQ(pool.Len(), kPoolEntries);
  EXPECT_FALSE(pool.Lookup(kUser, "m1"));
  EXPECT_TRUE(pool.Lookup(kUser, "m0"));
  EXPECT_TRUE(pool.Lookup(kUser, "m2"));
}

// All steps work on the same entry and build on what earlier steps left in it, so their order
// matters.
TEST(MsgPoolTest, SlotRows) {
  Devices dev(kUser, {{"on", true}});
  rive2duraz::engine::testing::FakeClock clock;
  clock.Advance(std::chrono::milliseconds(123));
  // Taken after Advance, and the clock is not moved again, so the push time at the end can be
  // compared exactly.
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  auto o = Pusher();
  o.clock = &clock;
  MsgPool pool(o);

  // User info: the current version clears, another sets.
  go_protos::UserMessage info;
  info.Version = 9;
  ASSERT_TRUE(pool.PushUserInfo(kUser, "on", &info, 4));
  // The handle is kept for the rest of the test. Later pushes show through it, which also proves
  // that they update this entry and do not replace it.
  auto e = pool.Lookup(kUser, "on");
  ASSERT_TRUE(e);
  {
    // The block releases the lock before the next push, which changes the same slot.
    std::lock_guard lock(e->slotMu);
    // The slot's version is the argument 4, not the 9 carried inside the record.
    EXPECT_EQ(e->infoVer, 4);
    ASSERT_TRUE(e->info);
    EXPECT_EQ(e->info->Version, 9u);
  }
  // Version 4 equals infoVer, so the stored record is dropped even though a non-null one is
  // passed; the version itself stays.
  ASSERT_TRUE(pool.PushUserInfo(kUser, "on", &info, 4));
  {
    std::lock_guard lock(e->slotMu);
    EXPECT_EQ(e->infoVer, 4);
    EXPECT_FALSE(e->info);
  }
  EXPECT_TRUE(pool.PushUserInfo(kUser, "on", nullptr, 5));

  // Login items: a version of 0 keeps the entry's.
  auto login = Items({{"pwd", 7}}, 0);
  ASSERT_TRUE(pool.PushLoginInfo(kUser, "on", &login, 7, 3));
  // Zeros leave 7 and 3 in place. The item has the same key both times, so the list still holds
  // one.
  ASSERT_TRUE(pool.PushLoginInfo(kUser, "on", &login, 0, 0));
  EXPECT_EQ(e->pwdVer.load(), 7);
  EXPECT_EQ(e->mineVer.load(), 3);
  EXPECT_EQ(SlotLen(e->loginInfoList), 1);

  // Friends and blocks: items under their keys, then the list's version.
  auto friends = Items({{"f1", 3}, {"f2", 5}, {"f1", 6}}, 6);
  // f1 comes twice, with versions 3 and 6: the later one replaces the earlier, leaving two items.
  // friendVer is the list's LocalVersion.
  ASSERT_TRUE(pool.PushFriendList(kUser, "on", &friends));
  EXPECT_EQ(SlotLen(e->friendList), 2);
  EXPECT_EQ(SlotGet(e->friendList, "f1")->Version, 6);
  EXPECT_EQ(e->friendVer.load(), 6);
  go_protos::NewAddressDataList empty;
  empty.LocalVersion = 99;
  // An empty list is accepted, but its version 99 is not taken over.
  ASSERT_TRUE(pool.PushFriendList(kUser, "on", &empty));
  EXPECT_EQ(e->friendVer.load(), 6);
  go_protos::ChamberDataList blocks;
  blocks.List.emplace_back().Id = "c1";
  blocks.Version = 12;
  // For blocks the version comes from the list's Version field.
  ASSERT_TRUE(pool.PushBlockList(kUser, "on", &blocks));
  EXPECT_EQ(SlotLen(e->blockList), 1);
  EXPECT_EQ(e->blockVer.load(), 12);

  // Single-chat messages under their keys.
  ASSERT_TRUE(pool.PushUserMessageListV2(kUser, "on", {{"c10001", "a"}, {"c10002", "b"}, {"c10001", "c"}}));
  {
    std::shared_lock lock(e->userMessageTreeMutex);
    // c10001 was given "a" and then "c" in one call; the last value stays.
    EXPECT_EQ(e->userMsgListV2, (std::map<std::string, std::string>{{"c10001", "c"}, {"c10002", "b"}}));
  }

  // Off-line record and its clearing.
  go_protos::OffLine off;
  off.Hash = "h";
  ASSERT_TRUE(pool.PushOffLine(kUser, "on", &off));
  {
    std::lock_guard lock(e->slotMu);
    ASSERT_TRUE(e->offLine);
    EXPECT_EQ(e->offLine->Hash, "h");
  }
  ASSERT_TRUE(pool.ClearMachineListAndOffLine(kUser, "on"));
  {
    std::lock_guard lock(e->slotMu);
    EXPECT_FALSE(e->offLine);
  }

  // Notices replace by key and mark the push time.
  go_protos::P2PMessageNotice n;
  n.Key = "n1";
  // The same notice twice in one call still leaves a single one.
  ASSERT_TRUE(pool.PushNoticeData(kUser, "on", {n, n}));
  EXPECT_EQ(SlotLen(e->noticeDataList), 1);
  EXPECT_EQ(e->lastPushTime.load(), nowMs);
}

// The pool has no pusher, so the pushes below must work on any node as long as the device is
// online.
TEST(MsgPoolTest, GroupRows) {
  Devices dev(kUser, {{"on", true}});
  MsgPool pool(Pusher(false));
  const std::string g1(32, '\x61');
  const std::string g2(32, '\x62');
  auto msg = [](const std::string& group, uint64_t version, const char* content) {
    go_protos::UserMessage m;
    m.To = group;
    m.Version = version;
    m.Content = std::string(content);
    return m;
  };
  // One tree per group; a later message of the same version replaces.
  ASSERT_TRUE(pool.PushGroupMessageList(kUser, "on", {msg(g1, 1, "a"), msg(g1, 2, "b"), msg(g2, 1, "c")}));
  ASSERT_TRUE(pool.PushGroupMessageList(kUser, "on", {msg(g1, 1, "later")}));
  ASSERT_TRUE(pool.PushSysGroupMessageList(kUser, "on", {msg(g1, 1, "sys")}));
  auto e = pool.Lookup(kUser, "on");
  ASSERT_TRUE(e);
  {
    // t1 and t2 point at trees, so the lock has to cover reading through them as well as finding
    // them.
    std::shared_lock lock(e->groupMessageTreeMutex);
    auto t1 = SlotGet(e->groupMessageList, B58String(g1)).value();
    auto t2 = SlotGet(e->groupMessageList, B58String(g2)).value();
    ASSERT_EQ(t1->size(), 2u);
    EXPECT_EQ(*t1->at(1).Content, "later");
    ASSERT_EQ(t2->size(), 1u);
    EXPECT_EQ(*SlotGet(e->groupSysMessageList, B58String(g1)).value()->at(1).Content, "sys");
  }

  // Entities without group info are skipped, the others kept.
  go_protos::GroupEntity without;
  go_protos::GroupEntity with;
  with.GroupInfo.Emplace().GroupId = "gid";
  ASSERT_TRUE(pool.PushGroupEntity(kUser, "on", {without, with}));
  EXPECT_EQ(SlotLen(e->groupEntity), 1);
  EXPECT_TRUE(SlotGet(e->groupEntity, "gid"));

  // Receipt states: chat states add up and an empty list empties them;
  // group states are replaced as a whole.
  auto chat = [](int64_t min, int64_t max, int32_t state) {
    go_protos::ChatMsgState s;
    s.UserId = "u";
    s.FriendId = "f";
    s.MachineId = "on";
    s.Min = min;
    s.Max = max;
    s.State = state;
    return s;
  };
  ASSERT_TRUE(pool.PushChatRecStat(kUser, "on", {chat(1, 5, 1)}));
  ASSERT_TRUE(pool.PushChatRecStat(kUser, "on", {chat(6, 9, 2), chat(1, 5, 1)}));
  EXPECT_EQ(SlotLen(e->chatRecStat), 2);
  // The key joins the fields without separators: "u", "f", "on", then Min 1, Max 5 and State 1.
  // The repeated 1 to 5 state therefore landed on its own key and the count stayed at two.
  EXPECT_TRUE(SlotGet(e->chatRecStat, "ufon151"));
  ASSERT_TRUE(pool.PushChatRecStat(kUser, "on", {}));
  EXPECT_EQ(SlotLen(e->chatRecStat), 0);
  go_protos::GroupMsgState gs;
  gs.GroupId = "gid";
  gs.Min = 1;
  gs.Max = 2;
  ASSERT_TRUE(pool.PushGroupRecStat(kUser, "on", "gid", {gs}));
  gs.Min = 3;
  gs.Max = 4;
  ASSERT_TRUE(pool.PushGroupRecStat(kUser, "on", "gid", {gs}));
  auto states = SlotGet(e->groupRecStat, "gid").value();
  EXPECT_EQ(SlotLen(*states), 1);
  // Min 3 and Max 4 are part of the key, so this is the second push's state; the range 1 to 2 from
  // the first push is gone.
  EXPECT_TRUE(SlotGet(*states, "gid340"));
  // An empty list removes the group's slot itself, whereas chatRecStat above stays as an empty
  // list.
  ASSERT_TRUE(pool.PushGroupRecStat(kUser, "on", "gid", {}));
  EXPECT_FALSE(SlotGet(e->groupRecStat, "gid"));

  // Message data goes to the slots it fills.
  go_protos::MessageData data;
  data.GroupMessageList.push_back(msg(g2, 7, "from data"));
  data.GroupMsgStateList.push_back(gs);
  // Messages are filed under their own To address, and the final true sends them to the system
  // list. The receipt states go under the argument "g2", although gs names the group "gid".
  ASSERT_TRUE(pool.PushMsgData(kUser, "on", "g2", &data, true));
  EXPECT_TRUE(SlotGet(e->groupSysMessageList, B58String(g2)));
  EXPECT_TRUE(SlotGet(e->groupRecStat, "g2"));
}

TEST(MsgPoolTest, UploadsShareTheConversationKey) {
  MsgPool pool(Pusher(false));  // no device check, no pusher check
  const std::string a(32, '\x71');
  const std::string b(32, '\x72');
  go_protos::ToBeUploadData ab;
  ab.From = B58String(a);
  ab.To = B58String(b);
  ab.TagVersion = 1;
  go_protos::ToBeUploadData ba = ab;
  // Swapping sender and receiver must give the same conversation key, so the second upload
  // replaces the first and TagVersion ends at 2.
  std::swap(ba.From, ba.To);
  ba.TagVersion = 2;
  ASSERT_TRUE(pool.PushToBeUploadDataList(kUser, {ab}));
  ASSERT_TRUE(pool.PushToBeUploadDataList(kUser, {ba}));
  auto uploads = pool.Uploads(kUser);
  ASSERT_TRUE(uploads);
  EXPECT_EQ(SlotLen(*uploads), 1);
  EXPECT_EQ(SlotGet(*uploads, B58String(bean::LittleAddr(a, b)))->TagVersion, 2);
  // An empty list succeeds and adds no receiver.
  EXPECT_TRUE(pool.PushToBeUploadDataList(kUser, {}));
  EXPECT_EQ(pool.UploadReceivers(), 1u);
}

TEST(MsgPoolTest, UploadsPerReceiverAreBounded) {
  MsgPool pool(Pusher(false));
  std::vector<go_protos::ToBeUploadData> items;
  for (int64_t i = 0; i <= kMaxUploadsPerReceiver; ++i) {
    go_protos::ToBeUploadData d;
    d.From = B58String(kUser);
    // 24 fixed bytes plus the 8 raw bytes of i make a distinct 32-byte address for each item, so
    // no two items share a conversation.
    d.To = B58String(std::string(24, '\x01') + std::string(reinterpret_cast<const char*>(&i), 8));
    d.TagVersion = i;
    items.push_back(d);
  }
  // One item too many is offered. The call still succeeds, and the surplus item is not kept.
  ASSERT_TRUE(pool.PushToBeUploadDataList(kUser, items));
  auto uploads = pool.Uploads(kUser);
  EXPECT_EQ(SlotLen(*uploads), kMaxUploadsPerReceiver);
  // A conversation already waiting is still replaced.
  items.front().TagVersion = 77;
  ASSERT_TRUE(pool.PushToBeUploadDataList(kUser, {items.front()}));
  EXPECT_EQ(SlotLen(*uploads), kMaxUploadsPerReceiver);
  const std::string conv =
      B58String(bean::LittleAddr(kUser, rive2duraz::nodestore::address::AddressFromB58String(items.front().To)));
  // The handle taken before this push sees the new value, so it refers to the live list.
  EXPECT_EQ(SlotGet(*uploads, conv)->TagVersion, 77);
}

TEST(MsgPoolTest, WorkerLanes) {
  // From worker_id_vectors.py.
  struct Row {
    const char* key;
    int lane;
  };
  for (const Row& r : {Row{"", 0}, Row{"a", 7}, Row{"phone", 8},
                       Row{"5Ht7RQ8vYk1GzYwqYd3hP2cU6mXr4TnZk9sVbA7eLwQmachine-1", 6}, Row{"用户设备", 8}}) {
    EXPECT_EQ(WorkerIdOf(r.key), r.lane) << r.key;
  }
  Devices dev(kUser, {{"phone", true}});
  MsgPool pool(Pusher());
  ASSERT_TRUE(pool.OnRecv(kUser, "phone"));
  // The lane is computed from the Base58 address directly followed by the machine ID, with no
  // separator between them.
  EXPECT_EQ(pool.Lookup(kUser, "phone")->workerId, WorkerIdOf(B58String(kUser) + "phone"));
}

TEST(MsgPoolTest, FirstUsesShareOneEntry) {
  Devices dev(kUser, {{"on", true}});
  MsgPool pool(Pusher());
  std::vector<std::thread> ts;
  std::atomic<int> go{0};
  // Each thread waits until all eight have started, so their first pushes for the device compete
  // to create the entry.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      go.fetch_add(1);
      while (go.load() < 8) std::this_thread::yield();
      go_protos::P2PMessageNotice n;
      // Distinct keys make a lost entry visible: a notice put into a second, discarded entry would
      // leave fewer than eight.
      n.Key = "n" + std::to_string(i);
      ASSERT_TRUE(pool.PushNoticeData(kUser, "on", {n}));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(pool.Len(), 1u);
  EXPECT_EQ(SlotLen(pool.Lookup(kUser, "on")->noticeDataList), 8);
}

}  // namespace
}  // namespace zelbim::msgpool
