/*
 * Drives the routing handlers against a fake cluster manager and recording callbacks, and checks
 * which clusters a request reaches, what is appended, consumed, replicated or forwarded, and which
 * log line a failure leaves. The Pipeline fixture registers a recording consumer for each pipeline
 * id, makes this node the master and installs the base routes; a test then swaps the part it is
 * about. The base routes run forward steps inline, so results can be read right after the call.
 * TearDown resets the routes, the consumer table, the trace keys and the log level, which are
 * process-wide. The cache of taken forwards is not reset between tests, so each test needs task
 * hashes of its own.
 */
#include "zelbim/chat/common/pipeline_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/common/message_json.h"
#include "zelbim/common_map/func_map.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::chat::common {
namespace {

using rive2duraz::engine::testing::LogCapture;
using rive2duraz::nodestore::address::B58String;

// EachIdRoutesByItsAddress compares the size of this list with the ids it accounts for, so an id
// added here without a row fails there.
constexpr uint64_t kPipelineIds[] = {700,   706,   7004,  7062,  7090,  7093,  7094,  7095,  7203,  18000, 18002, 19001,
                                     19005, 80114, 8113,  80223, 80134, 8173,  8194,  8195,  8094,  23007, 23009};

// Byte i is seed * 31 + i * 7 + 1 modulo 256, so Addr(1) starts with 32, 39, 46. As 31 is odd,
// each seed gives a different first byte and so a different address.
std::string Addr(uint8_t seed) {
  std::string a(32, '\0');
  for (int i = 0; i < 32; ++i) a[i] = static_cast<char>(seed * 31 + i * 7 + 1);
  return a;
}
int64_t VidOf(const std::string& raw) { return bean::GetVirtualClusterIdByAddr(B58String(raw)); }
// A second address in the cluster of raw.
std::string SameCluster(const std::string& raw) {
  // Varies the first two bytes until the cluster matches: s = 1 sets them to 1 and 0, s = 256 to 0
  // and 1. The loop has no bound and relies on a match among those 65536 values; a != raw rules
  // out the address itself.
  for (int s = 1;; ++s) {
    std::string a = raw;
    a[0] = static_cast<char>(s), a[1] = static_cast<char>(s >> 8);
    if (a != raw && VidOf(a) == VidOf(raw)) return a;
  }
}

// Builds a message that passes the head checks of PipelineHandler. Sender and SenderSuperId have
// to differ, or the handler would ignore it without a line.
Message Msg(uint64_t id, std::optional<std::string> content) {
  Message m;
  m.Head.Sender = Addr(200);
  m.Head.SenderSuperId = Addr(201);
  m.Head.RecvId = Addr(202);
  auto& b = m.Body.emplace();
  b.MessageId = id;
  b.Content = std::move(content);
  return m;
}

std::string Req(uint64_t id, std::optional<std::string> from, std::optional<std::string> to, std::string data = "") {
  go_protos::GlobalBusinessReq r;
  r.MsgId = id;
  r.From = std::move(from);
  r.To = std::move(to);
  // Empty data leaves the field unset instead of setting it to an empty value.
  if (!data.empty()) r.Data = std::move(data);
  return r.Marshal();
}

// Every id of the pipeline has a consumer that records its runs; this node
// is the master of every cluster, or the forwarder to `master`.
class Pipeline : public ::testing::Test {
 protected:
  // One append as the fake log saw it. The round is not kept here because the returned entry
  // carries it on to the consumer.
  struct Run {
    int64_t vid;
    uint64_t msgId;
    std::string payload;
  };

  // The consumer table outlives a test, so it is emptied first. The consumers capture the fixture,
  // which is why TearDown has to clear the table again.
  void SetUp() override {
    common_map::ClearFuncs();
    for (uint64_t id : kPipelineIds) {
      common_map::AddFunc(static_cast<int64_t>(id), [this](Controller*, const Packet&, const zelbim::common::ConsumerParam& p) {
        std::lock_guard lock(mu);
        consumed.push_back(p);
      });
    }
    BeMaster(true);
    SetPipelineRoutes(BaseRoutes());
  }
  // The working set of callbacks. Tests that need a failing step copy it and replace or wrap
  // single members before installing it.
  PipelineRoutes BaseRoutes() {
    PipelineRoutes r;
    // Addr(100) is this node in all tests; BeMaster names either it or Addr(101) as the master.
    r.selfId = [] { return B58String(Addr(100)); };
    // Derived from the cluster so that a mixed-up cluster shows: cluster 7 must arrive at the
    // consumer with round 1007.
    r.round = [](int64_t vid) { return vid + 1000; };
    r.masterAddLog = [this](int64_t vid, uint64_t msgId, std::string_view payload, int64_t round) {
      std::lock_guard lock(mu);
      appended.push_back({vid, msgId, std::string(payload)});
      go_protos::Log e;
      e.MsgID = msgId;
      e.VirtualNode = vid;
      // The run is recorded before the index is taken, so the first entry has index 1 and
      // AppendedAt 1700000000001.
      e.Index = appended.size();
      e.Data = std::string(payload);
      e.Round = round;
      e.AppendedAt = 1700000000000 + static_cast<int64_t>(appended.size());
      return utils::Result<go_protos::Log>(e);
    };
    r.forwardMsgMgr = [this](const go_protos::Log& e) {
      std::lock_guard lock(mu);
      replicated.push_back(e);
    };
    r.addForwardTask = [this](const clustermgr::Task& t) {
      std::lock_guard lock(mu);
      forwarded.push_back(t);
      return utils::Status();
    };
    // Runs the step inline, so forwarded is filled when the handler returns.
    r.spawn = [](std::function<void()> f) { f(); };
    return r;
  }
  // The installed callbacks point into the fixture and must be gone before it is destroyed.
  void TearDown() override {
    SetPipelineRoutes({});
    common_map::ClearFuncs();
    tools::ClearShowMethods();
    rive2duraz::engine::Log().SetLevel(level_);
  }
  // Cluster 0, which the empty address maps to, has no master even after this call; the tests with
  // empty addresses rely on it.
  void BeMaster(bool self) {
    clustermgr::DbCluster c;
    c.inCluster = true;
    c.masterNodeId = B58String(self ? Addr(100) : Addr(101));
    cluster.fake().SetEveryCluster(c);
  }
  // Both settings are needed: HandlerInfo checks the level first and then the key.
  void ShowInfo() {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelInfo);
    tools::AddShowMethod("pipeline_handler.PipelineHandler");
  }
  // Keeps the order of the appends and any duplicates, so a comparison also checks the order and
  // the number of routes.
  std::vector<int64_t> Vids() {
    std::lock_guard lock(mu);
    std::vector<int64_t> v;
    for (const auto& a : appended) v.push_back(a.vid);
    return v;
  }
  // Takes the message by value because PipelineHandler needs a modifiable reference and the tests
  // pass temporaries.
  void Handle(Message m) { PipelineHandler(nullptr, {}, m); }

  clustermgr::testing::ScopedClusterManager cluster;
  // Guards the vectors below, which pool tasks may fill from other threads. Tests read them
  // unlocked where the callbacks ran inline.
  std::mutex mu;
  std::vector<Run> appended;
  std::vector<go_protos::Log> replicated;
  std::vector<clustermgr::Task> forwarded;
  std::vector<zelbim::common::ConsumerParam> consumed;
  // Read when the fixture is constructed, before ShowInfo can change the level, and restored in
  // TearDown.
  const int level_ = rive2duraz::engine::Log().Level();
};

TEST_F(Pipeline, EmptyTableDropsEachIdWithOneLine) {
  common_map::ClearFuncs();
  LogCapture log;
  for (uint64_t id : kPipelineIds) Handle(Msg(id, Req(id, Addr(1), Addr(2))));
  for (uint64_t id : kPipelineIds) {
    // The newline closes the match: without it the line of 7004 would also count for 700.
    EXPECT_EQ(log.Count("msgid not register, err: " + std::to_string(id) + "\n"), 1) << id;
  }
  EXPECT_EQ(log.Count("msgid not register"), 23);
  EXPECT_TRUE(appended.empty());
}

TEST_F(Pipeline, OwnSuperNodeIsIgnoredWithoutALine) {
  LogCapture log;
  for (uint64_t id : kPipelineIds) {
    Message m = Msg(id, Req(id, Addr(1), Addr(2)));
    // The one change against a message that would route, so the equal ids alone must cause the
    // silence.
    m.Head.SenderSuperId = m.Head.Sender;
    Handle(m);
  }
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(appended.empty());
}

TEST_F(Pipeline, MissingFieldsAreDroppedWithALine) {
  // Each case strips one field from a message that would otherwise route. Exactly one line and no
  // append show that the check for this field stopped it.
  struct Case {
    const char* name;
    void (*strip)(Message&);
    const char* line;
  };
  const Case cases[] = {
      {"sender", [](Message& m) { m.Head.Sender.reset(); }, "without sender or super node id"},
      {"super node", [](Message& m) { m.Head.SenderSuperId.reset(); }, "without sender or super node id"},
      {"body", [](Message& m) { m.Body.reset(); }, "without body"},
      {"content", [](Message& m) { m.Body->Content.reset(); }, "without content"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Message m = Msg(706, Req(706, Addr(1), Addr(2)));
    c.strip(m);
    Handle(m);
    EXPECT_EQ(log.Count(c.line), 1) << c.name;
    EXPECT_TRUE(appended.empty()) << c.name;
  }
}

TEST_F(Pipeline, RuleARoutesSenderThenReceiver) {
  // The expected vectors are ordered, so the case with both addresses also proves that the
  // sender's cluster is served first. a2 shares a cluster with a but is another address, and so
  // two appends are expected there.
  const std::string a = Addr(1), b = Addr(2), a2 = SameCluster(a);
  struct Case {
    const char* name;
    std::optional<std::string> from, to;
    std::vector<int64_t> vids;
  };
  const Case cases[] = {
      {"from equals to", a, a, {VidOf(a)}},
      {"no to", a, std::nullopt, {VidOf(a)}},
      {"no from", std::nullopt, b, {VidOf(b)}},
      {"both", a, b, {VidOf(a), VidOf(b)}},
      {"one cluster, two addresses", a, a2, {VidOf(a), VidOf(a)}},
      // An empty From is set: its cluster 0 has no master, so only To's logs.
      {"empty from is set", std::string(), b, {VidOf(b)}},
      {"neither", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    appended.clear();
    Handle(Msg(706, Req(706, c.from, c.to)));
    EXPECT_EQ(Vids(), c.vids) << c.name;
  }
  // One trace line per address, under the handler's key.
  ShowInfo();
  LogCapture log;
  Handle(Msg(706, Req(706, a, b)));
  EXPECT_EQ(log.Count(fmt::format("PipelineHandler: 处理from的消息 nodeId: {} clusterId: {}", B58String(a), VidOf(a))), 1);
  EXPECT_EQ(log.Count(fmt::format("PipelineHandler: 处理to {} - {}", B58String(b), VidOf(b))), 1);
}

TEST_F(Pipeline, RuleBRoutesOncePerCluster) {
  const std::string a = Addr(1), b = Addr(2), a2 = SameCluster(a), b2 = SameCluster(b);
  // Checks the premise: if a and b fell into one cluster, the expected count of two would mean
  // nothing.
  ASSERT_NE(VidOf(a), VidOf(b));
  go_protos::UserMessageRecv recv;
  recv.ToBeUploadDataList.Emplace();
  for (const auto& to : {a, b, a2, b2}) {
    recv.ToBeUploadDataList->List.emplace_back();
    recv.ToBeUploadDataList->List.back().To = B58String(to);
  }
  for (const auto& user : {b, a2}) {
    recv.ToChatMsgStateList.emplace_back();
    recv.ToChatMsgStateList.back().UserId = B58String(user);
  }
  // Seven addresses, the sender, four upload targets and two state users, fall into two clusters.
  Handle(Msg(7090, Req(7090, a, std::nullopt, recv.Marshal())));
  std::vector<int64_t> vids = Vids();
  // The set comparison checks which clusters were reached; the size check below it catches a
  // cluster served twice.
  EXPECT_EQ(std::set<int64_t>(vids.begin(), vids.end()), (std::set<int64_t>{VidOf(a), VidOf(b)}));
  EXPECT_EQ(vids.size(), 2u);
}

TEST_F(Pipeline, DefaultRuleRoutesByFromElseTo) {
  ShowInfo();
  const std::string a = Addr(1), b = Addr(2);
  struct Case {
    const char* name;
    std::optional<std::string> from, to;
    std::vector<int64_t> vids;
    // Expected counts of the To route's error line and of the closing trace line. The From route
    // returns before both, hence zero and zero.
    int otherLines, finalLines;
  };
  const Case cases[] = {
      {"from and to", a, b, {VidOf(a)}, 0, 0},
      {"to only", std::nullopt, b, {VidOf(b)}, 1, 1},
      {"neither", std::nullopt, std::nullopt, {}, 0, 1},
  };
  for (uint64_t id : {700, 7004, 7062, 18000, 18002, 19001, 19005}) {
    for (const auto& c : cases) {
      appended.clear();
      LogCapture log;
      // The record's MsgId is 4242 and differs from the body's id. This shows that routing goes by
      // the body's id while the error line prints the record's.
      Handle(Msg(id, Req(4242, c.from, c.to)));
      EXPECT_EQ(Vids(), c.vids) << id << " " << c.name;
      EXPECT_EQ(log.Count("PipelineHandler: 其它消息 msgId 4242 to : " + B58String(b)), c.otherLines) << c.name;
      // The two spaces in a row enclose an empty from text, since this line is reached only when
      // From is unset.
      EXPECT_EQ(log.Count("PipelineHandler: from :  -- to : "), c.finalLines) << c.name;
    }
  }
}

// One row per id whose cluster comes from a record: the content and the
// address text that must pick the cluster.
TEST_F(Pipeline, EachIdRoutesByItsAddress) {
  ShowInfo();
  const std::string g = Addr(7), gText = B58String(g);
  // text is the address text expected to pick the cluster; groupLine says whether the id writes
  // the group trace line.
  struct Row {
    uint64_t id;
    std::string content;
    std::string text;
    bool groupLine;
  };
  std::vector<Row> rows;
  {
    go_protos::ReadMsgDelVersion r;
    r.From = B58String(Addr(3));
    rows.push_back({7093, r.Marshal(), r.From, false});
    rows.push_back({7095, r.Marshal(), r.From, false});
  }
  {
    go_protos::P2PMessageNoticeRecv r;
    r.Addr = "1" + B58String(Addr(4));  // a leading zero byte survives the round trip
    rows.push_back({7094, r.Marshal(), r.Addr, false});
  }
  {
    go_protos::DeviceDataList r;
    r.Addr = B58String(Addr(5));
    rows.push_back({7203, r.Marshal(), r.Addr, false});
  }
  for (uint64_t id : {8113, 80223, 80134}) {
    // From and To stay unset in the requests built from here on, so the cluster can come only from
    // the record in Data.
    go_protos::GroupMemberChange r;
    r.GroupId = gText;
    rows.push_back({id, Req(id, std::nullopt, std::nullopt, r.Marshal()), gText, true});
  }
  {
    go_protos::ApplyJoinGroupList r;
    r.GroupId = gText;
    rows.push_back({8173, Req(8173, std::nullopt, std::nullopt, r.Marshal()), gText, false});
  }
  {
    go_protos::GroupMessageRecv r;
    r.GroupId = gText;
    rows.push_back({8195, Req(8195, std::nullopt, std::nullopt, r.Marshal()), gText, true});
  }
  {
    go_protos::GroupMemberMsgIndex r;
    r.GroupId = gText;
    rows.push_back({8094, Req(8094, std::nullopt, std::nullopt, r.Marshal()), gText, false});
  }
  for (uint64_t id : {23007, 23009}) {
    go_protos::GroupMemberModel r;
    // The record holds raw bytes while the row expects the Base58 text, so the row passes only if
    // the handler converts the id before it computes the cluster.
    r.GId = g;
    rows.push_back({id, Req(id, std::nullopt, std::nullopt, r.Marshal()), gText, false});
  }
  {
    // From and To are filled as well, but the row expects GroupId to decide.
    go_protos::UserMessage u;
    u.From = Addr(8);
    u.To = g;
    u.GroupId = gText;
    rows.push_back({8194, Req(8194, std::nullopt, std::nullopt, u.Marshal()), gText, false});
  }
  {
    go_protos::GroupTransactions tx;
    tx.GroupId = g;
    rows.push_back({80114, Req(80114, std::nullopt, std::nullopt, tx.Marshal()), gText, true});
  }
  // 14 rows, 7 default ids and 2 rule ids make 23, the length of kPipelineIds.
  ASSERT_EQ(rows.size() + 7 /* default rule */ + 2 /* rules A, B */, std::size(kPipelineIds));
  for (const auto& row : rows) {
    appended.clear();
    LogCapture log;
    Handle(Msg(row.id, row.content));
    // The expected cluster is computed from the text and not from raw bytes, the same way the
    // handler does it.
    const int64_t vid = bean::GetVirtualClusterIdByAddr(row.text);
    EXPECT_EQ(Vids(), std::vector<int64_t>{vid}) << row.id;
    const std::string line = fmt::format("PipelineHandler: msgId: {} groupId: {} clusterId: {}", row.id, row.text, vid);
    // Zero is checked too: ids that route by a group without tracing it must not start to write
    // the line.
    EXPECT_EQ(log.Count(line), row.groupLine ? 1 : 0) << row.id;
  }
}

TEST_F(Pipeline, DecodeFailuresEndWithTheirLine) {
  // A lone 0xff cannot be decoded: as a protobuf varint its top bit announces a further byte that
  // does not follow.
  const std::string bad("\xff", 1);
  struct Row {
    uint64_t id;
    std::string content;
    std::string line;
  };
  // The first five rows break the message content itself. The others wrap the bad byte in a valid
  // request, so the outer decoding succeeds and the error must come from the inner record.
  const Row rows[] = {
      {7093, bad, "MSGID_imnew_set_read_msg_del_version.Unmarshal failed, msgID: 7093, err: "},
      {7095, bad, "MSGID_imnew_set_group_read_msg_del_version.Unmarshal failed, msgID: 7095, err: "},
      {7094, bad, "P2PMessageNoticeRecv.Unmarshal failed, msgID: 7094, err: "},
      {7203, bad, "DeviceDataList.Unmarshal failed, msgID: 7203, err: "},
      {706, bad, "PipelineHandler: json.Unmarshal GlobalBusinessReq msgID: 706, err: "},
      {7090, Req(7090, Addr(1), std::nullopt, bad), "PipelineHandler: 解析消息回执失败:"},
      {8113, Req(8113, std::nullopt, std::nullopt, bad), "PipelineHandler: 解析群成员失败 error:"},
      {8173, Req(8173, std::nullopt, std::nullopt, bad), "PipelineHandler: 解析入群申请失败 error:"},
      {8195, Req(8195, std::nullopt, std::nullopt, bad), "PipelineHandler: 解析群回执失败 error:"},
      {8194, Req(8194, std::nullopt, std::nullopt, bad), "PipelineHandler: 解析群消息 error:"},
      {80114, Req(80114, std::nullopt, std::nullopt, bad), "ParseGroupTransactions failed, msgID: 80114"},
      {8094, Req(8094, std::nullopt, std::nullopt, bad), "GroupMemberMsgIndex.Unmarshal failed, msgID: 8094"},
      {23007, Req(23007, std::nullopt, std::nullopt, bad), "GroupMemberModel.Unmarshal failed, msgID: 23007"},
  };
  for (const auto& row : rows) {
    LogCapture log;
    Handle(Msg(row.id, row.content));
    EXPECT_EQ(log.Count(row.line), 1) << row.id << "\n" << log.Text();
  }
  // Nothing clears appended between the rows, so one check after the loop covers them all.
  EXPECT_TRUE(appended.empty());
}

TEST_F(Pipeline, MasterAppendsConsumesAndReplicates) {
  LogCapture log;
  const Message m = Msg(706, Req(706, Addr(1), std::nullopt));
  Handle(m);
  ASSERT_EQ(appended.size(), 1u);
  const int64_t vid = VidOf(Addr(1));
  EXPECT_EQ(appended[0].vid, vid);
  EXPECT_EQ(appended[0].msgId, 706u);
  // The log holds the JSON of the whole message, head included, and not just its content.
  EXPECT_EQ(appended[0].payload, zelbim::common::MarshalMessageJson(m));
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0].Vid, vid);
  // The round has passed through the round callback, the append and the returned entry before it
  // gets here, so this checks the whole chain.
  EXPECT_EQ(consumed[0].Round, vid + 1000);
  EXPECT_EQ(consumed[0].CreateTime, 1700000000001);
  ASSERT_EQ(replicated.size(), 1u);
  EXPECT_EQ(replicated[0].Index, 1u);
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(log.Count("自己是主节点写数据库用时"), 0);
  // The timing line is the profile upload's only.
  Handle(Msg(700, Req(700, Addr(1), std::nullopt)));
  // The index is 2 because this is the second append of the test. The duration varies and is left
  // out of the match.
  EXPECT_EQ(log.Count(fmt::format("自己是主节点写数据库用时: {} - 2, 用时: ", vid)), 1);
  // A failed append consumes and replicates nothing.
  PipelineRoutes failing;
  // Only selfId is set, so this node still counts as the master, but the missing masterAddLog
  // makes the append fail.
  failing.selfId = [] { return B58String(Addr(100)); };
  SetPipelineRoutes(std::move(failing));
  Handle(m);
  EXPECT_EQ(log.Count("processClientMsg add message to temp db error cluster log is nil"), 1);
  // Still two, from the two requests that succeeded before.
  EXPECT_EQ(consumed.size(), 2u);
  EXPECT_EQ(replicated.size(), 2u);
}

TEST_F(Pipeline, OtherNodesForwardToTheMaster) {
  BeMaster(false);
  LogCapture log;
  Message m = Msg(8194, std::nullopt);
  go_protos::UserMessage u;
  u.GroupId = B58String(Addr(7));
  m.Body->Content = Req(8194, std::nullopt, std::nullopt, u.Marshal());
  Handle(m);
  EXPECT_TRUE(appended.empty());
  EXPECT_TRUE(consumed.empty());
  ASSERT_EQ(forwarded.size(), 1u);
  const clustermgr::Task t = forwarded[0];
  // The task carries the master as raw bytes, decoded from the Base58 text the cluster manager
  // returned.
  EXPECT_EQ(t.To, Addr(101));
  EXPECT_EQ(t.MsgId, 24020);
  EXPECT_EQ(t.ClusterId, bean::GetVirtualClusterIdByAddr(u.GroupId));
  EXPECT_NE(t.LogIndex, 0);
  // The forwarding node leaves the round at its default; the master asks for its own round when it
  // appends.
  EXPECT_EQ(t.Round, 0);
  EXPECT_FALSE(t.Hash.empty());
  go_protos::ForwardMsg fm;
  ASSERT_TRUE(fm.Unmarshal(t.Data));
  EXPECT_EQ(fm.Vid, t.ClusterId);
  EXPECT_EQ(fm.Message, zelbim::common::MarshalMessageJson(m));
  EXPECT_EQ(fm.TaskHash, t.Hash);
  EXPECT_EQ(fm.MsgID, 8194u);
  // The lower bound tells milliseconds from seconds, which would be about a thousand times
  // smaller.
  EXPECT_GT(fm.CreateTime, 1700000000000);
  EXPECT_EQ(log.Count("我不是主节点-转发给主节点群消息回执 to:" + B58String(Addr(101))), 1);
  // Two forwards of one request are two tasks.
  Handle(m);
  ASSERT_EQ(forwarded.size(), 2u);
  // The index and the hash must both differ, or the master would confirm the second task as a
  // resend without logging it.
  EXPECT_NE(forwarded[1].LogIndex, t.LogIndex);
  EXPECT_NE(forwarded[1].Hash, t.Hash);
  // Without a spawn of its own the forward runs as a pool task.
  PipelineRoutes pooled;
  pooled.selfId = [] { return B58String(Addr(100)); };
  pooled.addForwardTask = [this](const clustermgr::Task& task) {
    std::lock_guard lock(mu);
    forwarded.push_back(task);
    return utils::Status();
  };
  SetPipelineRoutes(std::move(pooled));
  Handle(m);
  // The pool task runs on another thread, so the test polls. The predicate takes the same lock as
  // the callback that adds the task.
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return forwarded.size() == 3;
  }));
  // A forward that cannot be queued ends with its line.
  PipelineRoutes failing;
  failing.selfId = [] { return B58String(Addr(100)); };
  // Inline again, so that the error line is already captured when it is counted.
  failing.spawn = [](std::function<void()> f) { f(); };
  SetPipelineRoutes(std::move(failing));
  Handle(m);
  EXPECT_EQ(log.Count("processClientMsg clustermgr.AddTaskDataToDb error forward task manager is nil"), 1);
}

// 24020 as it arrives from another cluster node.
Message Forwarded(const std::string& sender, const go_protos::ForwardMsg& fm) {
  // SenderSuperId stays unset: these messages go straight to HandleForwardMsg and skip the head
  // checks of PipelineHandler.
  Message m;
  m.Head.Sender = sender;
  auto& b = m.Body.emplace();
  b.MessageId = MSGID_CLUSTER_FORWARD_MSG;
  b.Content = fm.Marshal();
  return m;
}

TEST_F(Pipeline, AForwardedRequestIsTakenOnceByTheMasterAndPassedOnByOthers) {
  // Makes three nodes known to the cluster. Addr(9) is left out on purpose and plays the stranger
  // further down.
  cluster.fake().SetRaftNodes({{B58String(Addr(100)), clustermgr::RaftNodeState_Service},
                               {B58String(Addr(101)), clustermgr::RaftNodeState_Online},
                               {B58String(Addr(102)), clustermgr::RaftNodeState_Online}});
  const Message req = Msg(706, Req(706, Addr(1), std::nullopt));
  go_protos::ForwardMsg fm;
  fm.Vid = VidOf(Addr(1));
  fm.Message = zelbim::common::MarshalMessageJson(req);
  fm.TaskHash = "t1";
  fm.MsgID = 706;
  LogCapture log;
  Message m = Forwarded(Addr(101), fm);
  auto got = HandleForwardMsg(nullptr, {}, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->taskHash, "t1");
  EXPECT_EQ(got->vid, fm.Vid);
  ASSERT_EQ(appended.size(), 1u);
  // The request's own bytes are logged, and its consumer sees its head.
  EXPECT_EQ(appended[0].payload, fm.GetMessage());
  // The id comes from the forwarded message's MsgID and not from the 24020 of the envelope.
  EXPECT_EQ(appended[0].msgId, 706u);
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(replicated.size(), 1u);
  // Sent again (the confirmation was lost): confirmed, not appended twice.
  m = Forwarded(Addr(101), fm);
  ASSERT_TRUE(HandleForwardMsg(nullptr, {}, m));
  // The hash is in the cache by now, so the answer comes from there and no second append follows.
  EXPECT_EQ(appended.size(), 1u);
  // Not from a cluster node: dropped.
  m = Forwarded(Addr(9), fm);
  EXPECT_FALSE(HandleForwardMsg(nullptr, {}, m));
  EXPECT_EQ(log.Count("forwardMsgHandler: sender"), 1);
  // Another node is the master: passed on as a task of this node's own.
  BeMaster(false);
  fm.TaskHash = "t2";
  m = Forwarded(Addr(102), fm);
  got = HandleForwardMsg(nullptr, {}, m);
  ASSERT_TRUE(got);
  // The sender gets its own hash back, while the task passed on has a new one. Each hop is
  // confirmed separately.
  EXPECT_EQ(got->taskHash, "t2");
  EXPECT_EQ(appended.size(), 1u);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].To, Addr(101));
  EXPECT_EQ(forwarded[0].MsgId, 24020);
  go_protos::ForwardMsg on;
  ASSERT_TRUE(on.Unmarshal(forwarded[0].Data));
  EXPECT_EQ(on.TaskHash, forwarded[0].Hash);
  EXPECT_EQ(on.GetMessage(), fm.GetMessage());
  EXPECT_EQ(on.MsgID, 706u);
  // No master known: unconfirmed, so the sender tries again.
  clustermgr::DbCluster none;
  // No masterNodeId is set, so the lookup yields an empty master.
  none.inCluster = true;
  cluster.fake().SetEveryCluster(none);
  fm.TaskHash = "t3";
  m = Forwarded(Addr(102), fm);
  EXPECT_FALSE(HandleForwardMsg(nullptr, {}, m));
  // Still the one task from t2.
  EXPECT_EQ(forwarded.size(), 1u);
}

// Handlers run side by side: a resend that arrives while the first copy is
// still being appended is left unconfirmed, not appended a second time (the
// second entry went out to the members first and left the first behind).
TEST_F(Pipeline, ACopyArrivingWhileTheFirstIsAppendedIsNotAppendedAgain) {
  // Both nodes must be known, or the copies would be refused as strangers before they could race.
  cluster.fake().SetRaftNodes({{B58String(Addr(100)), clustermgr::RaftNodeState_Service},
                               {B58String(Addr(101)), clustermgr::RaftNodeState_Online}});
  go_protos::ForwardMsg fm;
  fm.Vid = VidOf(Addr(1));
  fm.Message = zelbim::common::MarshalMessageJson(Msg(706, Req(706, Addr(1), std::nullopt)));
  fm.TaskHash = "racing";
  fm.MsgID = 706;
  // Guards entered, released and appends, which the appending thread and the test thread both use.
  std::mutex gate;
  std::condition_variable cv;
  bool entered = false, released = false;
  int appends = 0;
  PipelineRoutes r;
  r.selfId = [] { return B58String(Addr(100)); };
  r.masterAddLog = [&](int64_t vid, uint64_t msgId, std::string_view payload, int64_t) {
    std::unique_lock lock(gate);
    ++appends;
    entered = true;
    cv.notify_all();
    // Waiting gives up the gate, so the test thread can go on while the first copy sits inside its
    // append with its claim held. The time limit keeps a failing run from hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    go_protos::Log e;
    e.MsgID = msgId;
    e.VirtualNode = vid;
    e.Index = static_cast<uint64_t>(appends);
    e.Data = std::string(payload);
    return utils::Result<go_protos::Log>(e);
  };
  SetPipelineRoutes(std::move(r));
  std::optional<ForwardConfirm> first;
  std::thread t([&] {
    Message m = Forwarded(Addr(101), fm);
    first = HandleForwardMsg(nullptr, {}, m);
  });
  {
    std::unique_lock lock(gate);
    // Once entered is set, the first copy is past the cache check and holds the claim but has not
    // finished, which is the moment the second copy must meet.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  Message copy = Forwarded(Addr(101), fm);
  // The task is not in the cache yet, so only the claim can stop this copy. Without it the call
  // would append as well and raise the count checked at the end.
  EXPECT_FALSE(HandleForwardMsg(nullptr, {}, copy));
  {
    std::lock_guard lock(gate);
    released = true;
  }
  cv.notify_all();
  // first is written by the thread and may be read only after the join.
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->taskHash, "racing");
  // Sent again once more: taken, so confirmed without an append.
  copy = Forwarded(Addr(101), fm);
  EXPECT_TRUE(HandleForwardMsg(nullptr, {}, copy));
  std::lock_guard lock(gate);
  // Still one after three deliveries: the first was taken, the second left unconfirmed and the
  // third only confirmed.
  EXPECT_EQ(appends, 1);
}

// The forwards a node took, in a store that outlives its process; each
// step can be made to fail.
struct TakenStore {
  // Not guarded by a mutex: the tests that use the store call the handler from one thread.
  std::set<std::string> marks;
  bool readFails = false, writeFails = false;
  // The callbacks capture this object, so the store has to live as long as routes wired to it may
  // be used.
  void Wire(PipelineRoutes& r) {
    r.wasTaken = [this](std::string_view key) -> utils::Result<bool> {
      // The constant stands for any failure here; the tests match the handler's own wording and
      // not this text.
      if (readFails) return utils::Fail(kErrNoClusterLog);
      return marks.contains(std::string(key));
    };
    r.markTaken = [this](std::string_view key) -> utils::Status {
      if (writeFails) return utils::Fail(kErrNoClusterLog);
      marks.insert(std::string(key));
      return {};
    };
    r.unmarkTaken = [this](std::string_view key) -> utils::Status {
      // Shares the switch with markTaken, so a store that cannot write can neither set nor remove
      // a mark.
      if (writeFails) return utils::Fail(kErrNoClusterLog);
      marks.erase(std::string(key));
      return {};
    };
  }
};

go_protos::ForwardMsg ForwardOf(uint64_t id, const std::string& from, std::string hash) {
  go_protos::ForwardMsg fm;
  // Taken from the same address as the request itself, so the envelope and its content name one
  // cluster.
  fm.Vid = VidOf(from);
  fm.Message = zelbim::common::MarshalMessageJson(Msg(id, Req(id, from, std::nullopt)));
  fm.TaskHash = std::move(hash);
  fm.MsgID = id;
  return fm;
}

// A node's process can end after it took a forward and before its
// confirmation left: the sender sends the task to the node's next process,
// which must not log the request again, whether it masters the cluster again
// or another node does now (the old master's log, re-forwarded, brings the
// request there already), nor pass it on a second time.
TEST_F(Pipeline, AForwardTakenBeforeARestartIsOnlyConfirmed) {
  cluster.fake().SetRaftNodes({{B58String(Addr(100)), clustermgr::RaftNodeState_Service},
                               {B58String(Addr(101)), clustermgr::RaftNodeState_Online}});
  TakenStore store;
  PipelineRoutes r = BaseRoutes();
  store.Wire(r);
  SetPipelineRoutes(std::move(r));
  struct Case {
    const char* name;
    bool masterBefore, masterAfter;
  };
  // The four pairs of roles before and after the restart. Each role comes first twice, which gives
  // the totals after the loop.
  for (const Case& c : {Case{"logged, masters again", true, true}, Case{"logged, another masters now", true, false},
                        Case{"passed on, masters now", false, true}, Case{"passed on, passes on", false, false}}) {
    SCOPED_TRACE(c.name);
    // The case name makes each hash unique, so a mark left by one case cannot answer the next.
    const go_protos::ForwardMsg fm = ForwardOf(706, Addr(1), std::string("task ") + c.name);
    BeMaster(c.masterBefore);
    Message m = Forwarded(Addr(101), fm);
    ASSERT_TRUE(HandleForwardMsg(nullptr, {}, m));
    // Counted after the first delivery, so any increase below comes from the resend.
    const std::size_t logged = appended.size(), passed = forwarded.size();
    ForgetTakenForwards();  // the process ends; the store stays
    BeMaster(c.masterAfter);
    m = Forwarded(Addr(101), fm);
    // The cache is empty now, so only the store can know the task. The master has changed in two
    // of the cases and must not matter.
    const auto again = HandleForwardMsg(nullptr, {}, m);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->taskHash, fm.TaskHash);
    EXPECT_EQ(appended.size(), logged);
    EXPECT_EQ(forwarded.size(), passed);
  }
  // Two tasks were first taken as master and two as forwarder, and each of the four left one mark.
  EXPECT_EQ(appended.size(), 2u);
  EXPECT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(store.marks.size(), 4u);
}

// The record is written before the request is logged or passed on, and taken
// back when that fails; a record that cannot be read or written leaves the
// task unconfirmed, so that it comes again.
TEST_F(Pipeline, AForwardWhoseTakenRecordFailsComesAgain) {
  cluster.fake().SetRaftNodes({{B58String(Addr(100)), clustermgr::RaftNodeState_Service},
                               {B58String(Addr(101)), clustermgr::RaftNodeState_Online}});
  TakenStore store;
  bool appendFails = false, queueFails = false;
  PipelineRoutes r = BaseRoutes();
  store.Wire(r);
  // base copies the working callback before the assignment replaces it, so the wrapper calls the
  // original and not itself.
  r.masterAddLog = [&appendFails, base = r.masterAddLog](int64_t vid, uint64_t msgId, std::string_view payload,
                                                                int64_t round) -> utils::Result<go_protos::Log> {
    if (appendFails) return utils::Fail(kErrNoClusterLog);
    return base(vid, msgId, payload, round);
  };
  r.addForwardTask = [&queueFails, base = r.addForwardTask](const clustermgr::Task& t) -> utils::Status {
    if (queueFails) return utils::Fail(kErrNoForwardManager);
    return base(t);
  };
  SetPipelineRoutes(std::move(r));
  struct Case {
    const char* name;
    bool master;
    bool readFails, writeFails, appendFails, queueFails;
    const char* line;
  };
  // The first two cases fail before the request is touched. The last two fail after the mark was
  // written, so the handler has to take it back.
  const Case cases[] = {
      {"unreadable", true, true, false, false, false, "its taken record unreadable"},
      {"unwritable", true, false, true, false, false, "its taken record not written"},
      {"append fails", true, false, false, true, false, "forwardMsgHandler add message to temp db error"},
      {"pass-on fails", false, false, false, false, true, "forwardMsgHandler clustermgr.AddTaskDataToDb error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const go_protos::ForwardMsg fm = ForwardOf(706, Addr(1), std::string("task ") + c.name);
    BeMaster(c.master);
    // Set again for each case, so that exactly one step is broken at a time.
    store.readFails = c.readFails, store.writeFails = c.writeFails;
    appendFails = c.appendFails, queueFails = c.queueFails;
    const std::size_t logged = appended.size(), passed = forwarded.size();
    Message m = Forwarded(Addr(101), fm);
    EXPECT_FALSE(HandleForwardMsg(nullptr, {}, m));
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(appended.size(), logged);
    EXPECT_EQ(forwarded.size(), passed);
    // Empty for two reasons: in the first two cases no mark was written, in the last two it was
    // removed. A mark left behind would make the resend look taken and lose the request.
    EXPECT_TRUE(store.marks.empty());
    // Working again, the task sent again is taken, once.
    store.readFails = store.writeFails = appendFails = queueFails = false;
    m = Forwarded(Addr(101), fm);
    ASSERT_TRUE(HandleForwardMsg(nullptr, {}, m));
    // The sum is compared because the case decides whether the request is appended or passed on;
    // either way it must happen once.
    EXPECT_EQ(appended.size() + forwarded.size(), logged + passed + 1);
    EXPECT_EQ(store.marks.size(), 1u);
    // The next case expects an empty store after its failed delivery.
    store.marks.clear();
  }
}

TEST_F(Pipeline, NoMasterOrNoContentRoutesNothing) {
  LogCapture log;
  // The empty address text is cluster 0, which has no master.
  Handle(Msg(706, Req(706, std::string(), std::nullopt)));
  EXPECT_TRUE(appended.empty());
  // A cluster without a master is passed over without any line.
  EXPECT_EQ(log.Text(), "");
  // 23100 skips the table; its empty content ends before any encoding.
  common_map::ClearFuncs();
  // Empty content still decodes, as a record with no field set, so the expected line comes from
  // processClientMsg and not from a decoding failure.
  Message empty = Msg(23100, std::string());
  SingleNodeHandler(nullptr, {}, empty);
  EXPECT_EQ(log.Count("processClientMsg: received forwardMsg.Message.Len == 0, sender: " + B58String(Addr(200)) +
                      ", msgId: 23100"),
            1);
  Message bodiless = Msg(23100, std::nullopt);
  bodiless.Body.reset();
  SingleNodeHandler(nullptr, {}, bodiless);
  EXPECT_EQ(log.Count("SingleNodeHandler: message without body dropped"), 1);
  go_protos::CommonData data;
  data.Addr = "abc";
  Message m = Msg(23100, data.Marshal());
  SingleNodeHandler(nullptr, {}, m);
  // The message is appended although the table was cleared above, which shows that this handler
  // does not ask it. It is also the only append of the test.
  EXPECT_EQ(Vids(), std::vector<int64_t>{bean::GetVirtualClusterIdByAddr("abc")});
}

}  // namespace
}  // namespace zelbim::chat::common
