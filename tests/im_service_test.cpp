// The messaging service started on a loopback area of three real areas
// (application node, its god node, a server node): the load-time defaults,
// the handler registration, the pipeline entry, the reply receivers, the
// server-node lookup through the god node, and the stores' links to the
// overlay. Only the cluster manager is faked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "suite_selected.h"
#include "utils/sync.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/chat/common/reply_receivers.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/registration/register.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/common/message_json.h"
#include "zelbim/common_map/func_map.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/im_client.h"
#include "zelbim/imdb/db/services.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/testing/im_area.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim {
namespace im_service_test {
namespace {

using namespace std::chrono_literals;
using chat::registration::Registration;
using chat::registration::Via;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
using testing::ImArea;
namespace flood = rive2duraz::message_center::flood;
namespace b58 = keystore::adapter::base58;

// The stores in a temporary directory, before any test opens one.
struct TempStores : ::testing::Environment {
  // The five names are the suites defined in this file. A new suite that opens a store must be
  // added here, or a run of that suite alone would skip the switch to the temporary root.
  void SetUp() override {
    if (!zelb::tests::SuitesSelected({"Service", "ServiceLoad", "ServiceTables", "ServiceWithoutArea", "ServiceWithoutProxy"})) {
      return;
    }
    imdb::db::testing::UseTempDefaultRoot();
  }
};
// Registering from a namespace-scope initialiser puts the environment in place before the tests
// start. GoogleTest takes ownership of the object and deletes it, so the pointer is kept merely to
// give the initialiser a name.
[[maybe_unused]] auto* const kStores = ::testing::AddGlobalTestEnvironment(new TempStores);

// Runs first: nothing in this binary has touched the level yet.
TEST(ServiceLoad, ShowSetAndLogLevel) {
  EXPECT_EQ(rive2duraz::engine::Log().Level(), 6);
  // Every entry of the set is tried and a failing one is named, since EXPECT lets the loop go on.
  // The two checks after the loop show that sharing the part before the dot is not enough:
  // pushMessage is shown, other is not.
  for (std::string_view e : kServiceShowSet) EXPECT_TRUE(tools::ShowMethod(e)) << e;
  EXPECT_TRUE(tools::ShowMethod("message_push.pushMessage"));
  EXPECT_FALSE(tools::ShowMethod("message_push.other"));
  // Pins the size, so an added or removed entry fails here even when all the entries left are
  // shown.
  EXPECT_EQ(kServiceShowSet.size(), 29u);
}

// ---- the tables, as the service's registration lists them ----

struct Row {
  uint64_t id;
  // ExpectTable turns Via::kSearchSuper into 'S' and anything else into 'R', so a third kind of
  // path would pass as 'R'.
  char via;  // 'S' or 'R'
  const char* name;
};

// Compared index by index, so the order of the rows is part of the expectation and must follow the
// registration, not the numeric ids: 7022 stands second, before 701. A name may stand under
// several ids, as GetUserInfo_recv does under 702, 19004, 9997 and 19998.
const Row kChatRows[] = {
    {700, 'S', "PipelineHandler"},       {7022, 'S', "UserBackupFile"},
    {701, 'S', "GetUserInfo"},           {7013, 'S', "GetUserDev"},
    {702, 'R', "GetUserInfo_recv"},      {7011, 'S', "GetUserInfoOnly"},
    {7021, 'R', "GetUserInfoOnly_recv"}, {706, 'S', "PipelineHandler"},
    {7061, 'R', "SendmsghandlerRecv"},   {7062, 'S', "PipelineHandler"},
    {23004, 'S', "AuthorizedLogin"},     {70711, 'S', "GetNodeId"},
    {70712, 'S', "GetNodeIdRecv"},       {7004, 'S', "PipelineHandler"},
    {7005, 'S', "GetAddrData_H1"},       {7009, 'S', "GetFriendLocalVersion"},
    {70021, 'S', "GetAddrDataRecv_H"},   {7090, 'S', "PipelineHandler"},
    {7093, 'S', "PipelineHandler"},      {7095, 'S', "PipelineHandler"},
    {7094, 'S', "PipelineHandler"},      {70901, 'S', "GetAddrDataRecv_H"},
    {7300, 'S', "SetUserProxy"},         {7301, 'S', "GetUserFriendVer"},
    {7200, 'S', "RecDisConnectProxy"},   {7201, 'S', "ConnectProxy"},
    {7202, 'S', "DevProxySave"},         {7203, 'S', "PipelineHandler"},
    {7204, 'S', "BindTempProxyAddr"},    {7205, 'S', "SendP2pMsgToNode"},
    {7206, 'S', "SendMediaMsgToNode"},   {7207, 'S', "SetDeviceNotice"},
    {7208, 'S', "GetDeviceNotice"},      {7209, 'S', "ReportData"},
    {12000, 'R', "QPSTest"},             {17000, 'R', "ScanLogin"},
    {18000, 'R', "PipelineHandler"},     {18001, 'R', "GetChamberData"},
    {18002, 'R', "PipelineHandler"},     {18003, 'R', "GetChamberVersionListByVer_H"},
    {19001, 'R', "PipelineHandler"},     {19002, 'R', "FindBindDomain"},
    {190012, 'R', "GetBindDomain"},      {19003, 'R', "ImageRepairHandler"},
    {19004, 'R', "GetUserInfo_recv"},    {9997, 'R', "GetUserInfo_recv"},
    {19005, 'R', "PipelineHandler"},     {19998, 'R', "GetUserInfo_recv"},
    {21004, 'R', "ReqClientInfoes"},     {21003, 'R', "ClearLoginInfo"},
    {70662, 'R', "GetAllUsers"},         {22001, 'R', "UpdateDelFile"},
    {22002, 'R', "RemoveDelFile"},       {23001, 'S', "GetAllOnlineClient"},
    {23002, 'R', "CloseOnlineMachine"},  {23005, 'R', "CloseOnlineMachineV2"},
    {23333, 'R', "NotifyMasterOkV2"},    {23100, 'R', "SingleNodeHandler"},
    {23101, 'R', "GetCommonData"},
};

// Held to the same positional comparison as the chat rows. PipelineHandler occurs in both tables
// and must be the same function in both, which the shared map in HandlersByNameAndSharedReceivers
// checks.
const Row kGroupRows[] = {
    {80112, 'S', "GenericGroupRecv"},   {80114, 'S', "PipelineHandler"},   {8113, 'S', "PipelineHandler"},
    {80223, 'S', "PipelineHandler"},    {80134, 'S', "PipelineHandler"},   {8173, 'S', "PipelineHandler"},
    {8194, 'S', "PipelineHandler"},     {8195, 'S', "PipelineHandler"},    {8094, 'S', "PipelineHandler"},
    {806, 'S', "GetGroupInfoMsg_H"},    {808, 'S', "GetGroupInfoPic"},     {8081, 'S', "GenericGroupRecv"},
    {4024, 'S', "GetGroupMemberList"},  {809, 'S', "GetIsGroupMembers"},   {8092, 'S', "GetInGroupMembers"},
    {80881, 'S', "WakeGroupManage"},    {4023, 'S', "GroupPushRun"},       {23007, 'S', "PipelineHandler"},
    {23009, 'S', "PipelineHandler"},    {23011, 'S', "SaveOfficialGroupId"}, {23012, 'S', "GetOfficialGroupId"},
};

// N is deduced from the array, so the expected length follows the rows and is not written a second
// time.
template <std::size_t N>
void ExpectTable(std::span<const Registration> got, const Row (&want)[N]) {
  // Stops before got[i] could run past a shorter table. ASSERT returns from this helper alone, so
  // the caller still goes on to compare its second table.
  ASSERT_EQ(got.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    // Reports the position, because the id itself may be the wrong value; the two checks below can
    // name the row by its expected id.
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].via == Via::kSearchSuper ? 'S' : 'R', want[i].via) << want[i].id;
    EXPECT_EQ(got[i].name, want[i].name) << want[i].id;
  }
}

TEST(ServiceTables, IdsPathsAndNamesInOrder) {
  ExpectTable(chat::registration::HandlerTable(), kChatRows);
  ExpectTable(chat::registration::GroupHandlerTable(), kGroupRows);
}

TEST(ServiceTables, HandlersByNameAndSharedReceivers) {
  // The keys are views of the names held by the tables, not copies.
  std::map<std::string_view, chat::common::Handler> byName;
  for (auto table : {chat::registration::HandlerTable(), chat::registration::GroupHandlerTable()}) {
    for (const auto& r : table) {
      // emplace leaves an existing entry alone, so for a repeated name it->second is the handler
      // of the first row that used it. Comparing that with the current row catches one name bound
      // to two functions.
      auto [it, fresh] = byName.emplace(r.name, r.handler);
      // One function per name, so each name is one handler.
      EXPECT_EQ(it->second, r.handler) << r.id;
      (void)fresh;
    }
  }
  EXPECT_EQ(byName.at("PipelineHandler"), &chat::common::PipelineHandler);
  EXPECT_EQ(byName.at("SingleNodeHandler"), &chat::common::SingleNodeHandler);
  EXPECT_EQ(byName.at("GetUserInfo_recv"), &chat::common::GetUserInfo_recv);
  EXPECT_EQ(byName.at("GetAddrDataRecv_H"), &chat::common::GetAddrDataRecv_H);
  EXPECT_EQ(byName.at("GenericGroupRecv"), &group::handler::GenericGroupRecv);
  EXPECT_EQ(byName.at("GetGroupInfoMsg_H"), &group::handler::GetGroupInfoMsg_H);
  EXPECT_EQ(byName.at("CloseOnlineMachine"), &chat::common::CloseOnlineMachine);
  EXPECT_EQ(byName.at("GetUserInfo"), &chat::handler::GetUserInfo);
  // Every other name is a stand-in or a distinct receiver.
  // The group handlers by the rows they publish.
  for (const auto& row : group::handler::GroupHandlerRows()) {
    // target gives null unless the wrapper holds exactly this function pointer type, so a row
    // publishing a lambda stops at the ASSERT below before the pointer is dereferenced.
    auto* fn = row.handler.target<chat::common::Handler>();
    ASSERT_NE(fn, nullptr) << row.id;
    // at throws for a name that neither table lists, which fails the test as well.
    EXPECT_EQ(byName.at(row.name), *fn) << row.id;
  }
  // 26 stand-ins, 9 chat and 10 group handlers, the pipeline pair, 23002, five receivers.
  EXPECT_EQ(byName.size(), 53u);
}

// ---- on the loopback area ----

class Service : public ::testing::Test {
 protected:
  // The wait is process-wide and one test shortens it. Restoring it here also covers a test that
  // leaves early through an ASSERT.
  void TearDown() override { clustermgr::SetGodNodeWait(clustermgr::kGodNodeWait); }
  rive2duraz::message_center::Router& AppRouter() { return im.app.area->MessageCenter().router(); }
  // GoogleTest builds a new fixture for each test, so handlers registered on these routers do not
  // carry over. The area is still alive during TearDown, as members are destroyed after it.
  ImArea im;
};

TEST_F(Service, RouterHoldsEveryTabledHandler) {
  for (auto table : {chat::registration::HandlerTable(), chat::registration::GroupHandlerTable()}) {
    for (const auto& r : table) {
      // A null result means that the id is not bound, as the check on 20002 after the loops relies
      // on.
      auto h = AppRouter().GetHandler(r.id);
      ASSERT_NE(h, nullptr) << r.id;
      // std::function has no equality, so the stored function pointer is taken out and compared.
      // This also proves that the table's function was registered directly, with no wrapping
      // lambda.
      auto* fn = h->target<chat::common::Handler>();
      ASSERT_NE(fn, nullptr) << r.id;
      EXPECT_EQ(*fn, r.handler) << r.id;
    }
  }
  EXPECT_EQ(AppRouter().GetHandler(20002), nullptr);  // the SDK core binds it
}

TEST_F(Service, SecondStartChangesNothing) {
  // Taken before the second start. The later comparison is between the pointers that GetHandler
  // returns, not between the functions they hold.
  auto before = AppRouter().GetHandler(701);
  RegisterIMClient(im.app.area);
  EXPECT_EQ(AppRouter().GetHandler(701), before);
  // The service's node-closed callbacks run in pool tasks that hold the
  // area: a counter registered after them shows when the event went out,
  // and the pause lets the service's own copies end before teardown.
  std::atomic<int> seen{0};
  im.app.area->Messaging().Register_nodeClosedCallback(
      [&](const std::string&, const std::string&, const std::string&) { ++seen; });
  im.app.area->Messaging().Dispatch(rive2duraz::message_center::AreaMessaging::NodeEvent::kClosed, "x", "mach",
                                    "dev", 1);
  ASSERT_TRUE(Eventually([&] { return seen.load() == 1; }));
  std::this_thread::sleep_for(200ms);
  // Checked again after the pause: the poll above ends as soon as the count is 1 and would miss a
  // second call.
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(Service, PipelineDropsWithItsLine) {
  LogCapture log;
  Message m;
  // Sender and super node differ here on purpose. With equal values the message is ignored without
  // a line, which is the case set up further down.
  m.Head.Sender = std::string(32, '\x01');
  m.Head.SenderSuperId = std::string(32, '\x02');
  m.Body.emplace();
  m.Body->MessageId = 700;
  // Called directly, with no controller and an empty packet, so the line is already written when
  // the count is read.
  chat::common::PipelineHandler(nullptr, {}, m);
  EXPECT_EQ(log.Count("msgid not register, err: 700"), 1);
  // A sender that is its own super node (every node of this area) is
  // ignored without a line, also over the network.
  ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(700, im.app.raw, "profile").err.has_value());
  // The err member holds a value when the send succeeded and an error otherwise, so has_value() is
  // the success test here and in the tests below.
  ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(23002, im.app.raw, "close").err.has_value());
  m.Head.SenderSuperId = m.Head.Sender;
  chat::common::PipelineHandler(nullptr, {}, m);
  // A line that must not appear cannot be polled for, so the test gives the two network messages a
  // fixed time to be handled.
  std::this_thread::sleep_for(200ms);
  // Still the one line of the first direct call: neither the 700 sent by the god node nor the
  // second direct call added another.
  EXPECT_EQ(log.Count("msgid not register"), 1);
  EXPECT_EQ(log.Count("not registered"), 0);  // 23002 is taken and does nothing
}

TEST_F(Service, PipelineEntryRunsWhenTheClusterFillsIt) {
  std::atomic<int> ran{0};
  std::atomic<int64_t> vid{0};
  // The function captures ran and vid by reference, so it has to leave the process-wide map before
  // this test returns; ClearFuncs below does that.
  ASSERT_TRUE(common_map::AddFunc(8195, [&](auto*, auto&, const zelbim::common::ConsumerParam& p) {
    vid = p.Vid;
    ++ran;
  }));
  // An id takes one function. The second attempt is refused and the first stays in place, which
  // the final count of 1 confirms.
  EXPECT_FALSE(common_map::AddFunc(8195, [](auto*, auto&, const zelbim::common::ConsumerParam&) {}));
  clustermgr::testing::ScopedClusterManager cluster;  // "self" masters every cluster
  chat::common::PipelineRoutes routes;
  // Has to match the master that the fake manager reports, so that this node counts as the master
  // and the message goes to masterAddLog.
  routes.selfId = [] { return std::string("self"); };
  routes.masterAddLog = [](int64_t v, uint64_t id, std::string_view payload, int64_t round) {
    go_protos::Log e;
    e.MsgID = id;
    e.VirtualNode = v;
    // The payload is handed back in the entry, together with its id, cluster and round, as an
    // appended log entry would carry it.
    e.Data = std::string(payload);
    e.Round = round;
    return utils::Result<go_protos::Log>(e);
  };
  chat::common::SetPipelineRoutes(routes);
  // Two layers: the group message is marshalled into Data of the business request, and that
  // request becomes the body content. GroupId is the value from which the expected cluster is
  // computed at the end.
  go_protos::GroupMessageRecv recv;
  recv.GroupId = "g";
  go_protos::GlobalBusinessReq req;
  req.Data = recv.Marshal();
  Message m;
  m.Head.Sender = std::string(32, '\x01');
  m.Head.SenderSuperId = std::string(32, '\x02');
  m.Body.emplace();
  m.Body->MessageId = 8195;
  m.Body->Content = req.Marshal();
  chat::common::PipelineHandler(nullptr, {}, m);
  // Routes and functions are both process-wide. They are reset ahead of the checks so that a
  // failure leaves nothing behind for the next test.
  chat::common::SetPipelineRoutes({});
  common_map::ClearFuncs();
  // Read without polling: the handler is expected to have run the function by the time it returns.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(vid.load(), bean::GetVirtualClusterIdByAddr("g"));
}

TEST_F(Service, ReplyReceiversHandTheContentToTheWaiter) {
  // god answers each probe id under one reply id.
  for (uint64_t replyId : {702, 7021, 7061, 70712, 70021, 70901, 19004, 9997, 19998, 80112, 8081}) {
    // The remainder lies in 0..96, so the probes lie in 901..997; 702 % 97 is 23 and gives 924.
    // The eleven reply ids listed give eleven different probes, but that is a property of this
    // list: check a new id for a clash.
    const uint64_t probe = 901 + replyId % 97;  // a request id of its own per reply id
    im.Answer(im.god, probe, replyId, [replyId](const Message&) { return "r" + std::to_string(replyId); });
    auto r = im.app.area->Messaging().SendP2pMsgWaitRequest(probe, im.god.raw, "q", 3s);
    ASSERT_TRUE(r.err.has_value()) << replyId << ": " << r.err.error().message();
    // The replacement text sets a missing reply apart from a wrong one in the failure output.
    EXPECT_EQ(r.reply.value_or("<none>"), "r" + std::to_string(replyId)) << replyId;
  }
}

TEST_F(Service, DefineDataBackDropsUnwaitedReplies) {
  Message m;
  m.Body.emplace();
  // The hash is the key that ties a reply to its waiter, so the same value is used for
  // registering, delivering and waiting.
  m.Body->Hash = std::string(32, '\x5a');
  m.Body->Content = std::string("late");
  chat::common::GetDefineDataBack(nullptr, {}, m);  // nobody waits: dropped
  flood::RegisterRequest(*m.Body->Hash);
  // Registering after the delivery must not bring the earlier content back: the wait runs out its
  // 100 ms with no value.
  EXPECT_FALSE(flood::WaitResponse(*m.Body->Hash, 100ms).has_value());
  flood::RegisterRequest(*m.Body->Hash);
  chat::common::GetDefineDataBack(nullptr, {}, m);
  // The outer optional says whether an answer came in time, the inner one whether it had content.
  // value() throws on a timeout, which fails the test.
  EXPECT_EQ(flood::WaitResponse(*m.Body->Hash, 1s).value().value_or(""), "late");
}

TEST_F(Service, ReplyReachesItsWaiterWhileEveryHandlerBlocks) {
  constexpr int kBlocked = 64;
  // Shared with the handler tasks, which may still be waking after the test.
  auto release = std::make_shared<utils::Latch>();
  auto blocked = std::make_shared<std::atomic<int>>(0);
  // Opens the latch on every way out, including the return inside a failing ASSERT; otherwise the
  // handlers would stay blocked while the area is torn down. On the normal path the latch is set
  // twice.
  struct Release {
    std::shared_ptr<utils::Latch> l;
    ~Release() { l->Set(); }
  } guard{release};
  AppRouter().Register(
      950,
      [release, blocked](auto*, auto&, Message&) {
        // Counted before waiting, so a count of 64 means that 64 handlers have started and none
        // can finish until the latch opens.
        ++*blocked;
        release->Wait();
      },
      false);
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(950, im.app.raw, std::to_string(i)).err.has_value());
  }
  // Reached if 64 handlers can be in progress at once. If they had to take turns on fewer threads,
  // the count would stop short and the assertion would fail.
  ASSERT_TRUE(Eventually([&] { return blocked->load() == kBlocked; }, 10s));
  im.Answer(im.god, 951, 702, [](const Message&) { return std::string("through"); });
  auto r = im.app.area->Messaging().SendP2pMsgWaitRequest(951, im.god.raw, "q", 5s);
  EXPECT_EQ(blocked->load(), kBlocked);  // still held
  // Comes after the wait for 951 has returned, so a reply received there arrived while the latch
  // was still closed.
  release->Set();
  ASSERT_TRUE(r.err.has_value()) << r.err.error().message();
  EXPECT_EQ(r.reply.value_or(""), "through");
}

TEST_F(Service, RoutedGroupQueryReachesTheGroupHandler) {
  // The asker takes the answer under 80112.
  ASSERT_TRUE(im.god.area->Messaging().Register_p2p(group::handler::MSGID_imnew_group_recv,
                                                    group::handler::GenericGroupRecv));
  go_protos::GroupInfo req;
  req.GroupId = imdb::db::testing::FreshAddress();  // never stored
  // The field takes the base58 text of the address, whereas the send functions take the raw 32
  // bytes.
  req.Sender = b58::Encode(im.god.raw);
  auto r = im.god.area->Messaging().SendP2pMsgWaitRequest(group::handler::MSGID_imnew_get_group_info, im.app.raw,
                                                          req.Marshal(), 5s);
  ASSERT_TRUE(r.err.has_value()) << r.err.error().message();  // answered: the stand-in never answers
  // Checked apart from err, because a request can succeed and still carry no content.
  ASSERT_TRUE(r.reply.has_value());
  go_protos::GroupInfo got;
  ASSERT_TRUE(got.Unmarshal(*r.reply));
  EXPECT_FALSE(got.GetInGroup());
  EXPECT_EQ(got.GetVersion(), 0);
}

TEST_F(Service, SingleNodeHandler) {
  // The god node waits for the answer under 19998.
  im.god.area->MessageCenter().router().Register(19998, chat::common::GetUserInfo_recv, false);
  // A lone 0xff byte has the varint continuation bit set with nothing after it, so it cannot be
  // decoded. The handler is expected to answer with the decode error's text instead of staying
  // silent.
  auto bad = im.god.area->Messaging().SendP2pMsgWaitRequest(23100, im.app.raw, std::string("\xff", 1), 3s);
  ASSERT_TRUE(bad.err.has_value());
  go_protos::CommonData probe;
  // The expected text comes from decoding the same byte here, so the test does not depend on the
  // wording of the message.
  const auto decodeErr = probe.Unmarshal(std::string("\xff", 1));
  ASSERT_FALSE(decodeErr.has_value());
  EXPECT_EQ(bad.reply.value_or(""), decodeErr.error().message());

  go_protos::CommonData data;
  data.Addr = "abc";  // cluster 499
  {
    // Lives until the end of this block, so the last request of the test runs without a manager.
    clustermgr::testing::ScopedClusterManager cluster;  // "self" masters every cluster
    std::mutex mu;
    std::vector<std::pair<int64_t, std::string>> logged;  // guarded by mu
    chat::common::PipelineRoutes routes;
    routes.selfId = [] { return std::string("self"); };
    // Runs on a handler's thread while the test polls, hence the lock around logged. It captures
    // locals of this block by reference, so the routes must be cleared before the block ends.
    routes.masterAddLog = [&](int64_t v, uint64_t id, std::string_view payload, int64_t) {
      std::lock_guard lock(mu);
      logged.emplace_back(v, std::string(payload));
      go_protos::Log e;
      e.MsgID = id;
      e.VirtualNode = v;
      return utils::Result<go_protos::Log>(e);
    };
    chat::common::SetPipelineRoutes(routes);
    ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(23100, im.app.raw, data.Marshal()).err.has_value());
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return logged.size() == 1;
    }));
    chat::common::SetPipelineRoutes({});
    std::lock_guard lock(mu);
    EXPECT_EQ(logged[0].first, 499);
    // The logged payload is the whole message as JSON, not the bare content, so the id and the
    // content are both checked after parsing it.
    auto sent = zelbim::common::UnmarshalMessageJson(logged[0].second);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->Body);
    EXPECT_EQ(sent->Body->MessageId, 23100u);
    EXPECT_EQ(sent->Body->GetContent(), data.Marshal());
  }
  // Without a manager nothing further happens (and nothing is answered).
  auto none = im.god.area->Messaging().SendP2pMsgWaitRequest(23100, im.app.raw, data.Marshal(), 300ms);
  // No answer is the expected result here, so the request ends with a timeout error; the short 300
  // ms wait keeps that cheap.
  EXPECT_FALSE(none.err.has_value());
}

// Builds the god node's answer to a server-node lookup: marshalled entries in the given order,
// with the raw node id as the one field set.
std::string NodeList(const std::vector<std::string>& ids) {
  go_protos::NodeAddrRepeated list;
  for (const auto& id : ids) {
    list.Nodes.emplace_back();
    list.Nodes.back().Nid = id;
  }
  return list.Marshal();
}

TEST_F(Service, ServerNodeThroughTheGodNode) {
  const std::string user(32, '\x09');
  const std::string other(32, '\x0a');
  std::string asked;
  std::mutex mu;
  // In answer, nullopt means that the god node stays silent, while an empty string is a reply
  // without content. In want, nullopt means that the lookup finds no node.
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: silence
    std::optional<std::string> want;
  };
  // The first case lists two nodes and expects the first. The others expect no node, whatever the
  // reason.
  const Case cases[] = {
      {"list", NodeList({im.server.raw, other}), im.server.raw},
      {"empty list", NodeList({}), std::nullopt},
      {"empty answer", std::string(), std::nullopt},
      {"silence", std::nullopt, std::nullopt},
  };
  // Keeps the silent case to half a second; the fixture's TearDown restores the normal wait.
  clustermgr::SetGodNodeWait(500ms);
  // Read by the answering function on another thread, so it is set under mu before each lookup and
  // must not be null when a request arrives.
  const Case* current = nullptr;
  im.Answer(im.god, clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997, [&](const Message& m) {
    std::lock_guard lock(mu);
    asked = m.Body->GetContent();
    return current->answer;
  });
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    // A new capture for each case, so a timeout line from one case is not counted in another.
    LogCapture log;
    EXPECT_EQ(clustermgr::GetOneServerNodeAddressNet(user, "tok"), c.want) << c.name;
    // Taken after the lookup has returned. Holding mu across the call would block the answering
    // function, which needs the same lock, and each lookup would time out.
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, user) << c.name;  // the 32 raw bytes
    // Silence alone writes the timeout line; an empty list and an empty reply give no node without
    // it.
    EXPECT_EQ(log.Count("GetOneServerNodeAddressNet err: wait message timeout"), c.answer ? 0 : 1) << c.name;
  }
  EXPECT_EQ(clustermgr::GetOneServerNodeAddressNet(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(clustermgr::GetOneServerNodeAddressNet(std::string(), ""), std::nullopt);
  auto missing = clustermgr::GetServerNodesForAddrByGodNode(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "GetServerNodesForAddrByGodNode addr is nil, id: []");
}

TEST(ServiceWithoutArea, LookupsAndSendsRefuse) {
  // The area is process-wide, and this test has no fixture to install one, so the lookups below
  // meet a null area whichever test ran before.
  imconfig::SetArea(nullptr);
  auto r = clustermgr::GetServerNodesForAddrByGodNode(std::string(32, '\x01'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GetServerNodesForAddrByGodNode area is nil, area: <nil>");
  EXPECT_EQ(clustermgr::GetOneServerNodeAddressNet(std::string(32, '\x01'), ""), std::nullopt);
  auto st = clustermgr::SendSeverP2pMsg(nullptr, 7000, std::string(32, '\x01'), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), clustermgr::kErrAreaIsNil);
  // Bytes are printed as unsigned decimals, so 0xff reads 255 and not -1.
  EXPECT_EQ(clustermgr::BytesValueText(std::string("\x01\xff", 2)), "[1 255]");
}

TEST(ServiceWithoutProxy, MasterFromTheClusterManager) {
  ImArea im(false);
  const std::string user(32, '\x01');  // cluster 701
  // With no manager installed there is no master to take, and the result is empty. The same call
  // after the fake is set up shows that the manager makes the difference.
  EXPECT_EQ(clustermgr::GetOneServerNodeAddressNet(user, ""), std::nullopt);
  clustermgr::testing::ScopedClusterManager cluster;
  // The manager holds the master's id as base58 text, while the lookup must return the raw bytes,
  // so the expectation below also covers the decoding.
  cluster.fake().SetEveryCluster({.inCluster = true, .masterNodeId = b58::Encode(im.server.raw), .nodes = {},
                                  .sortNodes = {}});
  EXPECT_EQ(clustermgr::GetOneServerNodeAddressNet(user, ""), im.server.raw);
}

TEST_F(Service, SendSeverP2pMsgReachesTheServer) {
  // The handler adds the result of a comparison, 1 for the expected content and 0 for other
  // content, so a garbled message leaves the poll below to fail.
  std::atomic<int> got{0};
  im.server.area->MessageCenter().router().Register(
      7777, [&](auto*, auto&, Message& m) { got += m.Body->GetContent() == "one-way"; }, false);
  ASSERT_TRUE(clustermgr::SendSeverP2pMsg(im.app.area, 7777, im.server.raw, "one-way").has_value());
  EXPECT_TRUE(Eventually([&] { return got.load() == 1; }));
  LogCapture log;
  // An empty node id is refused with an error result and one log line, not with an exception.
  EXPECT_FALSE(clustermgr::SendSeverP2pMsg(im.app.area, 7777, "", "x").has_value());
  EXPECT_EQ(log.Count(" SendSeverP2pMsg error: "), 1);
}

// ---- the stores' links ----

TEST_F(Service, DeviceRecordQueryAsksTheServerNode) {
  // First of two hops: the god node names the server node, and the query then goes to that node
  // under MSGID_imnew_get_user_dev.
  im.Answer(im.god, clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997,
            [&](const Message&) { return NodeList({im.server.raw}); });
  bean::DisConnectProxyMsg stored;
  stored.Addr = b58::Encode(std::string(32, '\x0b'));
  stored.MachineId = "m1";
  stored.DevName = "phone";
  std::string asked;
  // Shared with the answering function and changed later in the test, so both sides touch it under
  // mu.
  std::optional<std::string> answer = stored.Proto().value();
  std::mutex mu;
  im.Answer(im.server, chat::api::MSGID_imnew_get_user_dev, 702, [&](const Message& m) {
    std::lock_guard lock(mu);
    asked = m.Body->GetContent();
    return answer;
  });
  auto* q = imdb::db::GetDeviceRecordQuery();
  ASSERT_NE(q, nullptr);
  bean::DisConnectProxyMsg req;
  req.Addr = stored.Addr;
  req.MachineId = "m1";
  // Two layers again: the outer result says whether the query worked, the inner optional whether a
  // record was found.
  auto got = q->GetUserInfoDev(req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, stored);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, req.Proto().value());
    // An empty reply must come out as a successful query without a record. The block releases mu
    // before the next query, whose answer needs it.
    answer = std::string();
  }
  auto empty = q->GetUserInfoDev(req);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST_F(Service, OnlineCheckReadsTheAreasSessions) {
  auto* c = imdb::db::GetOnlineCheck();
  ASSERT_NE(c, nullptr);
  // Node and machine must both match a session: the right node with another machine, and an
  // unknown node with the right machine, both count as offline.
  EXPECT_TRUE(c->CheckProxyClientIsOnline(im.god.raw, "godMachG"));
  EXPECT_FALSE(c->CheckProxyClientIsOnline(im.god.raw, "otherMch"));
  EXPECT_FALSE(c->CheckProxyClientIsOnline(std::string(32, '\x0c'), "godMachG"));
  EXPECT_FALSE(c->CheckProxyClientIsOnline("", ""));
}

TEST_F(Service, OfficialIdAnnounceToTheFirstNodeNotOffline) {
  clustermgr::testing::ScopedClusterManager cluster;
  // The offline node stands first, so a push that simply took the first entry would never reach
  // the server.
  cluster.fake().SetRaftNodes({{b58::Encode(std::string(32, '\x0d')), clustermgr::RaftNodeState_Offline},
                               {b58::Encode(im.server.raw), clustermgr::RaftNodeState_Online}});
  std::vector<std::string> got;
  std::mutex mu;
  bool answer = true;
  // The return type is spelled out because the two return statements yield different types, which
  // a lambda cannot deduce.
  im.Answer(im.server, 23011, 702, [&](const Message& m) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    // Recorded before the choice to stay silent, so the unanswered push is seen as well.
    got.push_back(m.Body->GetContent());
    if (!answer) return std::nullopt;
    return std::string("ok");
  });
  {
    LogCapture log;
    // The id is checked directly afterwards without polling, since the push waits for the server's
    // answer before it returns.
    imdb::PushOfficialGroupId("group-1");
    std::lock_guard lock(mu);
    EXPECT_EQ(got, std::vector<std::string>{"group-1"});
    EXPECT_EQ(log.Count("SyncOfficialGroupId err"), 0);
    answer = false;
  }
  // This wait is process-wide and the fixture does not reset it, so it is restored right after the
  // push, with no assertion in between that could leave early.
  imdb::SetOfficialIdAnnounceWait(300ms);
  LogCapture log;
  imdb::PushOfficialGroupId("group-2");
  imdb::SetOfficialIdAnnounceWait(imdb::kOfficialIdAnnounceWait);
  EXPECT_EQ(log.Count("SyncOfficialGroupId err: wait message timeout"), 1);
  std::lock_guard lock(mu);
  // One request per push: the push that timed out was not sent again.
  EXPECT_EQ(got, (std::vector<std::string>{"group-1", "group-2"}));
}

}  // namespace
}  // namespace im_service_test
}  // namespace zelbim
