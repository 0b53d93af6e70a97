// The SDK's group operations on a loopback area: the node under test is the
// application node, its god node answers the group requests from scripts.
// The node keeps its group secrets in its own store under its own
// key-agreement key; the members have their own keys and stores and take
// the secrets in from what the node sent.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/group/api/api.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/testing/im_area.h"
#include "zelbim/testing/scripted_ids.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/group_send.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace sdk_group_ops_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
using ::utils::HexEncode;
namespace b58 = ::keystore::adapter::base58;
namespace gapi = ::zelbim::group::api;

// The message id handed to the area for the scripted handlers' replies; SetUp registers the eight
// request ids with this one.
constexpr uint64_t kBusinessReply = 19998;

using zelbim::testing::Resp;

// Takes raw id bytes to the Base58 text the client side uses. b58::Decode is the way back, which
// the tests use to compare texts with the raw ids found in requests.
std::string B58(std::string_view raw) { return rive2duraz::nodestore::address::B58String(std::string(raw)); }

// A member: its own key-agreement key and its own store of secrets.
struct Member {
  // The seed byte, repeated 32 times, serves both as the key-agreement private key and as the
  // Ed25519 seed. The same seed therefore gives the same Id() in each run, and members of one test
  // need different seeds to be told apart.
  explicit Member(char seed) {
    node->dhPrivate = std::string(32, seed);
    auto ed = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed));
    node->edPrivate = ed->private_key;
    node->edPublic = ed->public_key;
    auto s = ::utils::ledis::CreateLedisDB(dir.Sub("ledissdk"));
    EXPECT_TRUE(s);
    store = std::move(*s);
    node->db = store->GetDB();
    // Built over the node only after the node has its db, since this object keeps the member's
    // secrets apart from those of the node under test.
    secrets = std::make_unique<GroupSecrets>(node);
  }
  std::string Id() const { return node->OwnB58(); }
  std::string CurPuk() const { return HexEncode(node->DhPublic()); }

  ::utils::testutil::TempDir dir{"groupmember"};
  std::shared_ptr<testing::FakeNode> node = std::make_shared<testing::FakeNode>();
  // Destruction runs in reverse order: the secrets go first, then the store, and the directory
  // holding the store's files last. node->db comes from this store, so a copy of node must not use
  // it after the member is gone.
  std::unique_ptr<::utils::ledis::LedisDB> store;
  std::unique_ptr<GroupSecrets> secrets;
};

// The SDK calls start tasks that send a request to the god and put a result on the process-wide
// client queue. The handlers here record what arrived and answer from a script, so a test sets
// Answer(), makes the call, takes Result() and only then looks at Got().
class GroupOps : public testing::GroupFixture {
 protected:
  // The waits are cut to 2 s so that a request the script leaves unanswered gives up well inside
  // the 5 s that Result() waits for its record.
  void SetUp() override {
    ::zelbim::chat::api::SetWaits({.business = 2s, .direct = 2s, .domain = 2s, .proxy = 2s});
    for (uint64_t id : {gapi::MSGID_imnew_create_group_transaction3, gapi::MSGID_imnew_update_group_info3,
                        gapi::MSGID_imnew_change_group_member_v3, gapi::MSGID_IMNEW_apply_join_group_v3,
                        gapi::MSGID_IMNEW_send_group_msg_v3, gapi::MSGID_imnew_dissolve_group_v3,
                        gapi::MSGID_imnew_kill_group_member, gapi::MSGID_imnew_check_group_member}) {
      // The handler unwraps the business envelope and keeps only its data. It records the request
      // before it picks the answer, so a request left without a reply still shows up in Got() and
      // Order().
      im.Answer(im.god, id, kBusinessReply, [this, id](const Message& m) {
        go_protos::GlobalBusinessReq env;
        EXPECT_TRUE(env.Unmarshal(m.Body->GetContent()));
        std::lock_guard lock(mu);
        order.push_back(id);
        got[id].push_back(env.GetData());
        return answers.contains(id) ? answers[id] : std::optional<std::string>(Resp(0));
      });
    }
    SetMachineId("machine-ops");
    // The queue outlives a single test. A record left over from an earlier one would otherwise be
    // taken by Result() as the answer to this test's call.
    while (base::CH().TryPop()) {
    }
  }
  void TearDown() override {
    // Tasks must end before the waits are reset and before the fixture is destroyed, because their
    // requests end in handlers that use mu, answers, got and order.
    EXPECT_TRUE(Eventually([] { return GroupTasksRunning() == 0; }, 5s));
    ::zelbim::chat::api::SetWaits({});
  }

  // An answer stays in force for later requests of the same id until it is replaced. A test that
  // scripts a failure for one call must script success again if a later call needs it.
  void Answer(uint64_t id, std::optional<std::string> a) {
    std::lock_guard lock(mu);
    answers[id] = std::move(a);
  }
  // Returns a copy, so the caller can read it while handlers go on recording. For an id never
  // requested the list is empty, so back() on it is valid only after a request is known to have
  // arrived, normally by taking Result() first.
  std::vector<std::string> Got(uint64_t id) {
    std::lock_guard lock(mu);
    return got[id];
  }
  std::vector<uint64_t> Order() {
    std::lock_guard lock(mu);
    return order;
  }
  // The next result on the client queue.
  std::pair<utils::P2PMessage, int64_t> Result() {
    // On a timeout the expectation fails and an empty record with type 0 is returned, so the test
    // goes on and its later checks fail too instead of reading a missing item.
    auto item = base::CH().PopFor(5s);
    EXPECT_TRUE(item);
    if (!item) return {};
    auto rec = utils::ParseP2PMessage(item->Msg);
    EXPECT_TRUE(rec);
    return {rec.value_or(utils::P2PMessage{}), item->MsgType};
  }
  // Waits for every task to end; nothing queued.
  void NothingQueued() {
    // The wait comes first: a task still running could queue its record just after the look at the
    // queue, and the check would miss it.
    EXPECT_TRUE(Eventually([] { return GroupTasksRunning() == 0; }, 5s));
    EXPECT_FALSE(base::CH().TryPop());
  }
  go_protos::UserMessage RawMessage(std::string_view raw) {
    go_protos::UserMessage m;
    EXPECT_TRUE(m.Unmarshal(raw));
    return m;
  }

  // The client's request as the SDK takes it: a Base64 text around the envelope. "client-op" is a
  // marker that shows whether the SDK put its own operation in place, and "req-42" lets a test see
  // that the request's hash comes back in the result.
  std::string Envelope(std::string body, std::string operation = "client-op", std::string cmd = "12") {
    go_protos::GroupBufMsg env;
    env.Body = std::move(body);
    env.Cmd = std::move(cmd);
    env.Hash = "req-42";
    env.Operation = std::move(operation);
    return groupBufMsgToBase64(env);
  }
  go_protos::GroupBufMsg ParseEnv(std::string_view text) {
    auto env = utils::ParseContentProto(text);
    EXPECT_TRUE(env);
    return env ? *env : go_protos::GroupBufMsg{};
  }

  // The acting identity, given as texts; its keys are the node's own.
  std::string nodeId() { return node_->OwnB58(); }
  // Keys travel as hex texts in the calls that name the acting identity; text that is not hex,
  // such as "zz", is refused.
  std::string pub() { return HexEncode(node_->edPublic); }
  std::string cur() { return HexEncode(node_->DhPublic()); }
  std::string pri() { return HexEncode(node_->edPrivate); }

  std::mutex mu;
  // A missing entry means success, Resp(0). An entry holding nullopt means that the god sends no
  // reply at all.
  std::map<uint64_t, std::optional<std::string>> answers;  // guarded by mu
  std::map<uint64_t, std::vector<std::string>> got;        // guarded by mu
  // Arrival order across all scripted ids, which got cannot show because it keeps a separate list
  // per id.
  std::vector<uint64_t> order;                             // guarded by mu
  ::zelbim::testing::ImArea im;  // last: its handlers go first
};

// ---- creation ----

std::string CreationBody(const std::string& groupText, const std::vector<Member*>& members, std::string sign = "") {
  // The group id is written as Base58 text in both places, the client's form. The SDK turns it
  // into raw bytes for the service and gives the text back in the result.
  go_protos::GroupTransactions tx;
  tx.GroupId = groupText;
  auto& info = tx.GroupInfo.Emplace();
  info.GroupId = groupText;
  info.NickName = "friends";
  // Without a sign the field is left unset rather than set to an empty string.
  if (!sign.empty()) info.Sign = sign;
  auto& list = tx.GroupMemberList.Emplace();
  for (Member* m : members) {
    auto& w = list.List.emplace_back();
    w.MemberId = m->Id();
    w.CurPuk = m->CurPuk();
  }
  return tx.Marshal();
}

// The version 1 secret is stored and the address returned by the call itself, while the service's
// answer arrives later as a queued record. The refused case therefore still finds the secret
// stored, and only Reach and the result's body depend on the answer.
TEST_F(GroupOps, CreationStoresVersionOneAndHandsItToEveryMember) {
  Member a('\x31'), b('\x32'), c('\x33');
  struct Case {
    const char* name;
    std::string clientSign;
    std::string answer;
    const char* reach;
  } cases[] = {
      {"accepted", "", Resp(0), "true"},
      {"client sign cleared first", std::string(64, '\x01'), Resp(0), "true"},
      {"refused", "", Resp(7, "no"), "false"},
  };
  // Raised before use, so the three cases get groups made of the bytes 0x41, 0x42 and 0x43.
  char seed = '\x40';
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string group(32, ++seed);  // members never take another secret for a held version
    const std::string groupText = B58(group);
    Answer(gapi::MSGID_imnew_create_group_transaction3, cs.answer);
    // Requests pile up over the cases, so the check below is for one more than before, not for a
    // fixed count.
    const size_t before = Got(gapi::MSGID_imnew_create_group_transaction3).size();
    const std::string content = Envelope(CreationBody(groupText, {&a, &b, &c}, cs.clientSign));
    auto addr = CreateGroupV3WithApi2(secrets(), nodeId(), pub(), cur(), pri(), content);
    // The address is answered before the service is asked.
    EXPECT_EQ(addr, groupText);
    auto v1 = secrets().GetAppVerGS(groupText, 1);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->size(), 32u);
    EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB(groupText), 1);

    auto [rec, msgType] = Result();
    EXPECT_EQ(rec.Reach, cs.reach);
    EXPECT_EQ(rec.Type, config::MsgTypeCreateGroup);
    EXPECT_EQ(msgType, 0);
    auto sent = Got(gapi::MSGID_imnew_create_group_transaction3);
    ASSERT_EQ(sent.size(), before + 1);
    go_protos::GroupTransactions tx;
    ASSERT_TRUE(tx.Unmarshal(sent.back()));
    // The request carries the raw 32 bytes, while the accepted result further down carries the
    // Base58 text again.
    EXPECT_EQ(tx.GetGroupId(), group);
    ASSERT_TRUE(tx.GroupInfo);
    EXPECT_EQ(tx.GroupInfo->GetOwner(), node_->OwnAddress());
    EXPECT_EQ(tx.GroupInfo->Version, 1);
    EXPECT_TRUE(go_protos::VerifyGroupInfo(*tx.GroupInfo));
    ASSERT_EQ(tx.GroupMemberList->List.size(), 3u);
    EXPECT_EQ(tx.GroupMemberList->List[0].GetMemberId(), b58::Decode(a.Id()));

    go_protos::UserMessage msg = RawMessage(tx.GetRawContent());
    EXPECT_EQ(msg.Cmd, "GroupCmdAdd");
    EXPECT_EQ(msg.Data, a.Id() + "," + b.Id() + "," + c.Id());
    EXPECT_EQ(msg.GsVer, 1);
    EXPECT_EQ(msg.MachineId, "machine-ops");
    ASSERT_TRUE(msg.GsModel);
    ASSERT_EQ(msg.GsModel->Updates.size(), 3u);
    // A member opens its own entry of the shared record with its own key and files the secret
    // under version 1. Comparing with *v1 shows that all three end with the very secret the node
    // stored, not merely with some readable value.
    for (Member* m : {&a, &b, &c}) {
      EXPECT_TRUE(m->secrets->decryptAddGs(msg.GsModel.get(), groupText));
      auto got = m->secrets->GetAppVerGS(groupText, 1);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *v1);
    }
    const go_protos::GroupBufMsg env = ParseEnv(rec.Message);
    EXPECT_EQ(env.Hash, "req-42");
    if (std::string(cs.reach) == "true") {
      go_protos::GroupInfo info;
      ASSERT_TRUE(info.Unmarshal(env.GetBody()));
      EXPECT_EQ(info.GetGroupId(), groupText);
      EXPECT_EQ(info.GetSender(), nodeId());
      EXPECT_EQ(info.GetOwner(), nodeId());
      EXPECT_TRUE(info.GetSign().empty());
      EXPECT_EQ(info.Timestamp.size(), 13u);
    }
  }
}

// This form takes the identity from the node instead of from key texts. It makes no secret, so the
// highest version stays 0 and the members are handed nothing.
TEST_F(GroupOps, HeldIdentityCreationSignsWithItsKeyStoreAndMakesNoSecret) {
  Member a('\x31');
  const std::string groupText = B58(std::string(32, '\x4e'));
  auto addr = CreateGroupV3WithApi(Envelope(CreationBody(groupText, {&a})), node_);
  EXPECT_EQ(addr, groupText);
  auto [rec, type] = Result();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.To, nodeId());
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB(groupText), 0);
  go_protos::GroupTransactions tx;
  ASSERT_TRUE(tx.Unmarshal(Got(gapi::MSGID_imnew_create_group_transaction3).back()));
  EXPECT_TRUE(go_protos::VerifyGroupInfo(*tx.GroupInfo));
  EXPECT_EQ(tx.GroupInfo->GetEdpuk(), node_->edPublic);
  go_protos::UserMessage msg = RawMessage(tx.GetRawContent());
  EXPECT_EQ(msg.GsVer, 0);
  // With no group secret the message says GsVer 0 and carries a 16-byte AdminCruPuk in place of a
  // GsModel. A group send has the same shape until a secret is saved.
  EXPECT_EQ(msg.GetAdminCruPuk().size(), 16u);
  EXPECT_FALSE(msg.GsModel);
  EXPECT_EQ(msg.Cmd, "GroupCmdAdd");
}

// The calls spoil one argument at a time: the public key, the key-agreement key, the envelope
// text, and a body without a member list. The version check after them shows that arguments are
// checked before a secret is made, so a refused call leaves no version 1 behind.
TEST_F(GroupOps, RefusedCreationsStartNothing) {
  Member a('\x31');
  const std::string groupText = B58(std::string(32, '\x45'));
  go_protos::GroupTransactions noList;
  noList.GroupId = groupText;
  noList.GroupInfo.Emplace();
  const std::string good = Envelope(CreationBody(groupText, {&a}));
  EXPECT_FALSE(CreateGroupV3WithApi2(secrets(), nodeId(), "zz", cur(), pri(), good));
  EXPECT_FALSE(CreateGroupV3WithApi2(secrets(), nodeId(), pub(), "zz", pri(), good));
  EXPECT_FALSE(CreateGroupV3WithApi2(secrets(), nodeId(), pub(), cur(), pri(), "%%"));
  EXPECT_FALSE(CreateGroupV3WithApi2(secrets(), nodeId(), pub(), cur(), pri(), Envelope(noList.Marshal())));
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB(groupText), 0);
  EXPECT_FALSE(base::CH().TryPop());
}

// ---- the group send ----

TEST_F(GroupOps, SendUsesTheHighestSecretAndReportsOnce) {
  const std::string groupText = B58(std::string(32, '\x46'));
  const std::string content = Envelope("hello", "GroupCmdSend", "50");
  std::string index(8, '\0');
  index[0] = 9;
  // For a group send, 200 is the accepted code. Code 0, which means success for a creation, counts
  // as a failure here, as the loop below shows.
  Answer(gapi::MSGID_IMNEW_send_group_msg_v3, Resp(200, "", index));
  // Unlike the other operations, the send returns the service's verdict itself, and it also queues
  // one record holding the client's content unchanged.
  EXPECT_TRUE(sendGroupMsg4WithApi(secrets(), nodeId(), pub(), cur(), pri(), content, groupText, 62, "m"));
  auto [rec, type] = Result();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Message, content);
  go_protos::UserMessage first = RawMessage(Got(gapi::MSGID_IMNEW_send_group_msg_v3).back());
  EXPECT_EQ(first.GsVer, 0);
  EXPECT_EQ(first.GetAdminCruPuk().size(), 16u);
  EXPECT_EQ(first.Cmd, "50");

  // A secret saved with true becomes the group's highest, so the sends from here on are encrypted
  // under version 3.
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 3, std::string(32, 'k'), true));
  for (uint32_t code : {500u, 0u}) {
    Answer(gapi::MSGID_IMNEW_send_group_msg_v3, Resp(code, "busy"));
    EXPECT_FALSE(sendGroupMsg4WithApi(secrets(), nodeId(), pub(), cur(), pri(), content, groupText, 62, "m"));
    EXPECT_EQ(Result().first.Reach, "false");
    EXPECT_FALSE(base::CH().TryPop());
  }
  // A failure while offline starts one reconnection.
  int reconnects = 0;
  // The scripted answer is still code 0, so the next send fails, and CheckOnline then reports
  // offline. The hook captures a local by reference, so the hooks must be cleared before the test
  // ends.
  SetConnectionHooks({.CheckOnline = [] { return false; }, .ReConnect = [&] {
                        ++reconnects;
                        return std::string(" ok");
                      }});
  {
    LogCapture log;
    EXPECT_FALSE(sendGroupMsg4WithApi(secrets(), nodeId(), pub(), cur(), pri(), content, groupText, 62, "m"));
    EXPECT_EQ(Result().first.Reach, "false");
    EXPECT_EQ(log.Count("reconnect .... ok"), 1);
  }
  SetConnectionHooks({});
  EXPECT_EQ(reconnects, 1);
  // The last request was the one made while offline. It shows the keyed shape: GsVer 3, no
  // AdminCruPuk, and the whole client envelope encrypted under the 32 'k' bytes.
  go_protos::UserMessage keyed = RawMessage(Got(gapi::MSGID_IMNEW_send_group_msg_v3).back());
  EXPECT_EQ(keyed.GsVer, 3);
  EXPECT_TRUE(keyed.GetAdminCruPuk().empty());
  EXPECT_FALSE(keyed.GsModel);
  EXPECT_EQ(*crypt::decryptCBC(keyed.GetContent(), std::string(32, 'k')), content);

  const size_t sends = Got(gapi::MSGID_IMNEW_send_group_msg_v3).size();
  // This private key is valid hex but is not the node's key. The send is refused before a request
  // leaves, so neither the request count nor the queue changes.
  EXPECT_FALSE(sendGroupMsg4WithApi(secrets(), nodeId(), pub(), cur(), HexEncode(std::string(32, 'p')), content,
                                    groupText, 62, "m"));
  EXPECT_EQ(Got(gapi::MSGID_IMNEW_send_group_msg_v3).size(), sends);
  EXPECT_FALSE(base::CH().TryPop());
}

// ---- member changes ----

std::string ChangeBody(const std::string& groupText, int32_t code, const std::vector<Member*>& members,
                       std::string passwd = "", std::string firstId = "") {
  // Members go into both the full list and the change list. firstId goes only into the full list
  // and ahead of the members, which lets a test choose who stands first without making that
  // identity part of the change.
  go_protos::GroupMemberChange change;
  change.GroupId = groupText;
  change.GroupOperationTypes = code;
  auto& list = change.GroupMemberList.Emplace();
  // The client states the list version it knows; the SDK sends it raised by one, so 6 here is 7 in
  // the request.
  list.Version = 6;
  if (!passwd.empty()) list.Passwd = passwd;
  if (!firstId.empty()) list.List.emplace_back().MemberId = firstId;
  for (Member* m : members) {
    auto& w = list.List.emplace_back();
    w.MemberId = m->Id();
    w.CurPuk = m->CurPuk();
    change.ChangeList.emplace_back().MemberId = m->Id();
  }
  change.OperationMember.Emplace().MemberId = "owner-id";
  return change.Marshal();
}

// An addition makes or reuses the secret one above the highest and hands it to the added members.
// Storing that secret does not make it the highest: with 4 as the highest, version 5 is stored and
// sent while the highest stays 4.
TEST_F(GroupOps, AddingMovesToTheNextSecretWithoutRaisingTheHighest) {
  Member a('\x31'), b('\x32');
  const std::string groupText = B58(std::string(32, '\x47'));
  // Runs one complete addition and returns the message inside the request. The version is checked
  // in the member list and in the message, since both must name the same secret.
  auto change = [&](int64_t wantVer) {
    EXPECT_TRUE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(),
                                             Envelope(ChangeBody(groupText, 0, {&a, &b}))));
    auto [rec, type] = Result();
    EXPECT_EQ(rec.Reach, "true");
    EXPECT_EQ(type, config::MsgTypeGroupMemberChange);
    go_protos::GroupMemberChange sent;
    EXPECT_TRUE(sent.Unmarshal(Got(gapi::MSGID_imnew_change_group_member_v3).back()));
    EXPECT_EQ(sent.GroupMemberList->GsVer, wantVer);
    EXPECT_EQ(sent.GroupMemberList->Version, 7);
    go_protos::UserMessage msg = RawMessage(sent.GetRawContent());
    EXPECT_EQ(msg.GsVer, wantVer);
    EXPECT_EQ(msg.Cmd, "GroupCmdMemberAdd");
    EXPECT_EQ(msg.Data, a.Id() + "," + b.Id());
    EXPECT_TRUE(msg.GsModel);
    return msg;
  };
  // No secret yet: version 1 with its record.
  go_protos::UserMessage first = change(1);
  EXPECT_TRUE(a.secrets->decryptAddGs(first.GsModel.get(), groupText));
  auto got = a.secrets->GetAppVerGS(groupText, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *secrets().GetAppVerGS(groupText, 1));

  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 3, std::string(32, '3'), true));
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 4, std::string(32, '4'), true));
  go_protos::UserMessage five = change(5);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB(groupText), 4);
  const std::string secret5 = *secrets().GetAppVerGS(groupText, 5);
  // KeepGs is the new secret encrypted under the current highest one, so a node that already holds
  // version 4 can open version 5 without an entry of its own.
  EXPECT_EQ(*AesDecrypt(five.GsModel->KeepGs, std::string(32, '4')), secret5);
  change(5);  // still 4: the stored 5 is handed out again
  EXPECT_EQ(*secrets().GetAppVerGS(groupText, 5), secret5);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB(groupText), 4);
}

TEST_F(GroupOps, RemovalDropsKeysFirstAndRepliesDecide) {
  Member a('\x31'), b('\x32');
  const std::string groupText = B58(std::string(32, '\x48'));
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 1, std::string(32, '1'), true));
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 2, std::string(32, '2'), true));
  const std::string remove = Envelope(ChangeBody(groupText, 1, {&a, &b}));

  EXPECT_TRUE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(), remove));
  EXPECT_EQ(Result().first.Reach, "true");
  // The old keys are dropped first, and only then is the change announced.
  EXPECT_EQ(Order(), (std::vector<uint64_t>{gapi::MSGID_imnew_kill_group_member,
                                            gapi::MSGID_imnew_change_group_member_v3}));
  go_protos::GroupMemberModel kill;
  ASSERT_TRUE(kill.Unmarshal(Got(gapi::MSGID_imnew_kill_group_member).back()));
  EXPECT_EQ(kill.GetGId(), b58::Decode(groupText));
  // A removal makes no new secret: it names the current highest version, 2, and the hex
  // key-agreement keys to drop, and its message has no GsModel.
  EXPECT_EQ(kill.NewVer, 2);
  EXPECT_EQ(kill.DelCurPubKeys, (std::vector<std::string>{a.CurPuk(), b.CurPuk()}));
  go_protos::GroupMemberChange sent;
  ASSERT_TRUE(sent.Unmarshal(Got(gapi::MSGID_imnew_change_group_member_v3).back()));
  go_protos::UserMessage msg = RawMessage(sent.GetRawContent());
  EXPECT_EQ(msg.Cmd, "GroupCmdMemberRemove");
  EXPECT_FALSE(msg.GsModel);

  // A failed removal sends no change and queues nothing.
  Answer(gapi::MSGID_imnew_kill_group_member, Resp(500, "down"));
  // The first removal may still be finishing after its result was taken, so its task is waited out
  // before the failing one starts.
  EXPECT_TRUE(Eventually([] { return GroupTasksRunning() == 0; }, 5s));
  EXPECT_TRUE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(), remove));
  NothingQueued();
  // The one change on record is from the first, successful removal. The call above still returned
  // true, because true only says that the task was started.
  EXPECT_EQ(Got(gapi::MSGID_imnew_change_group_member_v3).size(), 1u);

  // The change's reply: only success drops the cached password.
  struct Case {
    uint32_t code;
    const char* reach;
    int64_t type;
    // Both 0 and 200 count as success here. Failures are queued with type 0 instead of the
    // member-change type, and 50002 also leaves its own log line.
    int released;
  } cases[] = {{50002, "false", 0, 0}, {500, "false", 0, 0}, {0, "true", 58, 1}, {200, "true", 58, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture log;
    Answer(gapi::MSGID_imnew_change_group_member_v3, Resp(c.code, "x"));
    // Operation 2 is an update. The key removal is still scripted to fail with 500, yet the change
    // goes out, so an update does not pass through that step.
    EXPECT_TRUE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(),
                                             Envelope(ChangeBody(groupText, 2, {&a}))));
    auto [rec, type] = Result();
    EXPECT_EQ(rec.Reach, c.reach);
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(Eventually([] { return GroupTasksRunning() == 0; }, 5s));  // the release follows the result
    EXPECT_EQ(log.Count("UpdateGroupMemberCallback"), c.released);
    EXPECT_EQ(log.Count("====== 版本号不正确 ==="), c.code == 50002 ? 1 : 0);
  }
}

// The operation text follows from the numeric code, and the member text from the change list. Code
// 4 alone puts the operating member first, giving "own,x1,x2", and a code without a text of its
// own, such as 5, leaves the client's operation in place.
TEST_F(GroupOps, OperationTextsAndMemberLists) {
  struct Case {
    int32_t code;
    std::string operation;
    std::string members;
  } cases[] = {
      {0, "GroupCmdMemberAdd", "x1,x2"},      {16, "GroupCmdMemberAdd", "x1,x2"},
      {1, "GroupCmdMemberRemove", "x1,x2"},   {8, "GroupCmdMemberRemove", "x1,x2"},
      {2, "GroupCmdMemberUpdate", "x1,x2"},   {29, "GroupCmdMemberUpdate", "x1,x2"},
      {4, "GroupCmdMemberUpdate", "own,x1,x2"}, {19, "GroupCmdMemberJoinAdd", "x1,x2"},
      {20, "GroupCmdApplyJoin", "x1,x2"},     {5, "client-op", "x1,x2"},
  };
  for (const auto& c : cases) {
    go_protos::GroupMemberChange change;
    change.GroupOperationTypes = c.code;
    change.OperationMember.Emplace().MemberId = "own";
    change.ChangeList.emplace_back().MemberId = "x1";
    change.ChangeList.emplace_back().MemberId = "x2";
    go_protos::GroupBufMsg env;
    env.Operation = "client-op";
    const std::string bytes = buildGroupMemberChangeMsgBody(change, env);
    EXPECT_EQ(env.Operation, c.operation) << c.code;
    EXPECT_EQ(env.MemberList, c.members) << c.code;
    // The envelope is changed in place and the returned bytes are its encoding after the change,
    // so callers may use either.
    EXPECT_EQ(bytes, env.Marshal());
    // A dissolution keeps its text whatever the code says. The dissolution test below depends on
    // this outcome: its body has code 0, which would otherwise read as an addition.
    env.Operation = "GroupCmdDissolve";
    (void)buildGroupMemberChangeMsgBody(change, env);
    EXPECT_EQ(env.Operation, "GroupCmdDissolve") << c.code;
  }
}

// Operation 7 with a password is accepted only when the list's first member is the acting
// identity. A list led by someone else and an empty list are both refused.
TEST_F(GroupOps, PasswordChangesOnlyForTheActingIdentity) {
  Member a('\x31');
  // A fixed store key pair: the stored secret has no integrity check, so
  // under a random pair about one run in 256 decrypts it under the other
  // key below to a well padded (wrong) secret. This pair never does.
  testing::FakeNode storeKey;
  storeKey.dhPrivate = std::string(32, '\x0c');
  // Only the public half is put in the store, before the first secret is saved. Opening a secret
  // also takes the node's own private key, which is why replacing dhPrivate further down makes the
  // stored version 2 unreadable.
  ASSERT_TRUE(node_->db->Set(config::DBGroupPubKey, storeKey.DhPublic()));
  const std::string groupText = B58(std::string(32, '\x49'));
  EXPECT_TRUE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(),
                                           Envelope(ChangeBody(groupText, 7, {}, "pw", nodeId()))));
  EXPECT_EQ(Result().first.Reach, "true");
  EXPECT_FALSE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(),
                                            Envelope(ChangeBody(groupText, 7, {&a}, "pw"))));
  EXPECT_FALSE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(),
                                            Envelope(ChangeBody(groupText, 7, {}, "pw"))));
  // A group whose highest secret cannot be read is refused.
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 2, std::string(32, '2'), true));
  Restart();
  node_->dhPrivate = std::string(32, '\x08');  // another key: the store no longer opens
  EXPECT_FALSE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(),
                                            Envelope(ChangeBody(groupText, 7, {&a}))));
  EXPECT_FALSE(groupMemberChangeV3WithApiV2(secrets(), nodeId(), pub(), cur(), pri(), Envelope("")));
  EXPECT_FALSE(base::CH().TryPop());
}

// ---- dissolution, joins, updates ----

TEST_F(GroupOps, DissolutionRaisesTheVersionAndStampsTheResult) {
  const std::string groupText = B58(std::string(32, '\x4a'));
  go_protos::GroupMemberChange change;
  change.GroupId = groupText;
  change.GroupOperationTypes = 0;
  // The client's version 4 comes back as 5 in the result, together with a timestamp the client did
  // not send.
  change.GroupInfo.Emplace().Version = 4;
  change.ChangeList.emplace_back().MemberId = "gone";
  const std::string content = Envelope(change.Marshal());
  LogCapture log;
  EXPECT_TRUE(DissolveGroupV3WithApi2(secrets(), nodeId(), pub(), cur(), pri(), content));
  auto [rec, type] = Result();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Type, config::MsgTypeGroupMemberChange);
  go_protos::GroupMemberChange result;
  ASSERT_TRUE(result.Unmarshal(ParseEnv(rec.Message).GetBody()));
  EXPECT_EQ(result.GroupInfo->Version, 5);
  EXPECT_EQ(result.Timestamp.size(), 13u);
  // The release of the cached password is logged after the result is queued, so the count is read
  // only once the task has ended.
  EXPECT_TRUE(Eventually([] { return GroupTasksRunning() == 0; }, 5s));
  EXPECT_EQ(log.Count("UpdateGroupMemberCallback"), 1);
  go_protos::GroupMemberChange sent;
  ASSERT_TRUE(sent.Unmarshal(Got(gapi::MSGID_imnew_dissolve_group_v3).back()));
  go_protos::UserMessage msg = RawMessage(sent.GetRawContent());
  EXPECT_EQ(msg.Cmd, "GroupCmdDissolve");
  EXPECT_EQ(msg.Data, "gone");

  // The answer is not read: a refusal still reads as delivered, silence not.
  Answer(gapi::MSGID_imnew_dissolve_group_v3, Resp(500, "no"));
  EXPECT_TRUE(DissolveGroupV3WithApi(content, node_));
  EXPECT_EQ(Result().first.Reach, "true");
  // No reply at all: the request runs into the 2 s wait from SetUp, and only this turns Reach to
  // "false".
  Answer(gapi::MSGID_imnew_dissolve_group_v3, std::nullopt);
  EXPECT_TRUE(DissolveGroupV3WithApi(content, node_));
  auto [held, heldType] = Result();
  EXPECT_EQ(held.Reach, "false");
  // This undelivered record has the dissolution type, while the delivered one from the key-text
  // call above had the member-change type. A reader of the queue must be ready for both.
  EXPECT_EQ(held.Type, config::MsgTypeDissolveGroup);
  EXPECT_EQ(held.To, nodeId());
}

TEST_F(GroupOps, JoinApplicationUsesTheNodesOwnIdentity) {
  const std::string group(32, '\x4b');
  go_protos::ApplyJoinGroupList join;
  join.GroupId = B58(group);
  // A value other than 0, so that the 0 found in the request below shows that the SDK resets the
  // field.
  join.ApplyType = 3;
  Answer(gapi::MSGID_IMNEW_apply_join_group_v3, Resp(500, "refused"));
  EXPECT_TRUE(ApplyJoinGroupV3WithApi(Envelope(join.Marshal(), "x", "50"), node_));
  auto [rec, type] = Result();
  EXPECT_EQ(rec.Reach, "true");  // only an undelivered request is a failure
  EXPECT_EQ(rec.Type, config::MsgTypeGroupApplyJoin);
  EXPECT_EQ(rec.From, nodeId());
  go_protos::ApplyJoinGroupList sent;
  ASSERT_TRUE(sent.Unmarshal(Got(gapi::MSGID_IMNEW_apply_join_group_v3).back()));
  EXPECT_EQ(sent.ApplyType, 0);
  go_protos::UserMessage msg = RawMessage(sent.GetRawContent());
  EXPECT_EQ(msg.GetFrom(), node_->OwnAddress());
  EXPECT_EQ(msg.GroupVersion, 1);
  EXPECT_EQ(msg.Cmd, "50");
  // Decrypts the message in place, so GetContent() afterwards is the envelope. Its operation "x"
  // was replaced by "GroupCmdApplyJoin", while the client's Cmd "50" was kept.
  ASSERT_TRUE(decryptMessageV1(msg));
  EXPECT_EQ(ParseEnv(msg.GetContent()).Operation, "GroupCmdApplyJoin");
  // A list without a group id is refused at once and starts no request.
  EXPECT_FALSE(ApplyJoinGroupV3WithApi(Envelope(go_protos::ApplyJoinGroupList{}.Marshal()), node_));
}

TEST_F(GroupOps, UpdateRaisesTheVersionAndKeepsTheClientsRawContent) {
  go_protos::GroupMemberChange change;
  change.GroupId = B58(std::string(32, '\x4c'));
  change.GroupInfo.Emplace().GroupId = change.GroupId;
  change.GroupInfo->Version = 8;
  // The raw content has two fates: the service gets a message built by the SDK in this field, and
  // the client gets its own bytes back in the result.
  change.RawContent = "client raw";
  EXPECT_TRUE(UpdateGroupV3WithApi(Envelope(change.Marshal()), node_));
  auto [rec, type] = Result();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Type, config::MsgTypeUpdateGroup);
  go_protos::GroupMemberChange result;
  ASSERT_TRUE(result.Unmarshal(ParseEnv(rec.Message).GetBody()));
  EXPECT_EQ(result.GroupInfo->Version, 9);
  EXPECT_EQ(result.GetRawContent(), "client raw");
  go_protos::GroupMemberChange sent;
  ASSERT_TRUE(sent.Unmarshal(Got(gapi::MSGID_imnew_update_group_info3).back()));
  EXPECT_EQ(sent.GroupInfo->Version, 9);
  EXPECT_EQ(RawMessage(sent.GetRawContent()).Cmd, "GroupCmdUpdate");

  // In contrast to a dissolution, an update's answer is read: code 3 gives "false".
  Answer(gapi::MSGID_imnew_update_group_info3, Resp(3, "stale"));
  EXPECT_TRUE(UpdateGroupV3WithApi(Envelope(change.Marshal()), node_));
  EXPECT_EQ(Result().first.Reach, "false");
  // The outer GroupId is still set here, so the refusal shows that the id inside GroupInfo is
  // required by itself.
  change.GroupInfo->GroupId.reset();
  EXPECT_FALSE(UpdateGroupV3WithApi(Envelope(change.Marshal()), node_));
}

// ---- renewal on a push ----

TEST_F(GroupOps, RenewalInAPushTaskAsksTheService) {
  const std::string groupText = B58(std::string(32, '\x4d'));
  const std::string v3(32, '3'), v4(32, '4');
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText, 3, v3, true));
  // The answer is built as another holder of the secrets would build it: version 4 is encrypted
  // under version 3, then under the key agreed between a one-time private key and the node's
  // public key. The node needs its own private key, ToPuk and the stored version 3 to undo both
  // layers.
  auto oneTime = GenerateCurve25519KeyPar();
  ASSERT_TRUE(oneTime);
  go_protos::GroupPwdModel pwd;
  pwd.ToPuk = HexEncode(oneTime->second);
  pwd.NewPwd = crypt::Encrypt(crypt::KeyExchange(oneTime->first, node_->DhPublic()), *AesEncrypt(v4, v3));
  Answer(gapi::MSGID_imnew_check_group_member, Resp(0, "", pwd.Marshal()));
  // The hook sends a real request through the area, so the scripted answer travels the same way as
  // a service's reply.
  node_->renew = [](const go_protos::GroupMemberModel& m) { return gapi::CheckGroupMemberRetPwd(m); };
  ::utils::RunGuarded([this, groupText] { secrets().checkMemberPwd(groupText, 3, nullptr); });
  ASSERT_TRUE(Eventually([&] { return secrets().GetAppVerGS(groupText, 4).has_value(); }, 5s));
  EXPECT_EQ(*secrets().GetAppVerGS(groupText, 4), v4);
  // The renewed secret is stored but not made the highest, just as after an addition.
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB(groupText), 3);
  go_protos::GroupMemberModel asked;
  ASSERT_TRUE(asked.Unmarshal(Got(gapi::MSGID_imnew_check_group_member).back()));
  // The request shows knowledge of the current secret by its SHA-256 hash, without sending the
  // secret, and asks for the version after it: 3 is held, so 4 is asked for.
  EXPECT_EQ(asked.GetOPwdHash(), ::keystore::v1::crypto::Sha256(v3));
  EXPECT_EQ(asked.NewVer, 4);
  EXPECT_EQ(asked.GetGId(), b58::Decode(groupText));
}

}  // namespace
}  // namespace sdk_group_ops_test
}  // namespace zelbsdk::module::im
