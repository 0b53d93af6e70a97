// The messaging handlers on a loopback area: an asker, this node (the
// handlers registered on its message centre, the service's area set to
// it) and a cluster node. The cluster manager is the one fake; the stores
// are the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/testing/area_peer.h"
#include "zelbim/bean/codecs.h"
#include "zelbim/bean/machine.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/common/reply_receivers.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/machine_store.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::handler {
namespace im_handler_test {
namespace {

using namespace std::chrono_literals;
using imdb::db::testing::FreshAddress;
using rive2duraz::nodestore::address::B58String;
using rive2duraz::testing::Peer;

// Passes the reply's content on under the hash of its body, the same key for which the asker's
// request is waiting. A message without a body is dropped.
void Sink(Controller*, const Packet&, Message& m) {
  if (m.Body) rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

// A deterministic identity: one character repeated 32 times is the Ed25519 seed, so the same
// letter gives the same address in every test. The tests share one store root, so a new test
// should take a letter no other test uses, or it may find records left by that one.
struct Signer {
  keystore::v1::crypto::Ed25519Keys keys;
  std::string addr;  // raw
  explicit Signer(char seed) {
    keys = keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
    addr = rive2duraz::nodestore::BuildAddr(keys.public_key);
  }
  std::string Text() const { return B58String(addr); }
  // A signed user message from this signer carrying content; from
  // overrides the From field after signing.
  std::string UserMessage(const std::string& content, std::optional<std::string> from = std::nullopt,
                          std::string machine = "") const {
    // From and To both start as the signer, and machine names the device the message speaks for.
    // Calls without overrides therefore give a message whose From, key and signature agree.
    bean::UserMessage u;
    u.From = addr;
    u.To = addr;
    u.EDPuk = keys.public_key;
    u.Content = content;
    u.MachineId = std::move(machine);
    // The override is in place before the signature is made, so the signature is computed on the
    // message as it is sent. What does not fit then is From against EDPuk, and that is the
    // mismatch the handlers have to notice.
    if (from) u.From = *from;
    u.Sign = keystore::v1::crypto::Ed25519Sign(keys.private_key, u.SignProto()).value();
    return u.Proto().value();
  }
  // The envelope counterpart of UserMessage: body is the marshalled request, and From may name
  // somebody other than the owner of EDPuk. SignBody runs last because it fills in Sign for the
  // fields set before it.
  std::string Base(const std::string& body, std::optional<std::string> from = std::nullopt) const {
    go_protos::NewUserMessageBase b;
    b.From = from.value_or(addr);
    b.EDPuk = keys.public_key;
    b.Body = body;
    EXPECT_TRUE(go_protos::SignBody(b, keys.private_key));
    return b.Marshal();
  }
};

// An all-default RespBase encodes to no bytes, which arrive as no content.
go_protos::RespBase Resp(const std::optional<std::string>& bytes) {
  // Without bytes the default object is returned: Code 0, empty Msg, no Body. A request that got
  // no answer in time reads the same, so a test that wants Code 0 should also check Msg or Body
  // where the handler sets one.
  go_protos::RespBase r;
  if (bytes) {
    EXPECT_TRUE(r.Unmarshal(*bytes));
  }
  return r;
}

// The three peers live for the whole suite and are shared by the tests. A request goes from asker_
// to the handler on self_, whose reply comes back under another message id to a sink on asker_,
// which releases the waiting Ask. Handler registrations, store contents and nodeSeen_ outlast a
// single test, so a test must clear whatever a later one could trip over.
class Handlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first, so that the stores opened by the peers, the handlers and the tests lie under
    // the temporary root.
    imdb::db::testing::UseTempDefaultRoot();
    asker_ = new Peer('\x11', "machineA");
    self_ = new Peer('\x12', "machineB");
    node_ = new Peer('\x13', "machineC");
    // The links form a chain, asker to self to node. The asker and the node are neither dialled
    // nor made known to each other, so self_ is the only one that can reach both.
    ASSERT_TRUE(asker_->Dial(*self_));
    ASSERT_TRUE(self_->Dial(*node_));
    for (auto [a, b] : {std::pair{asker_, self_}, {self_, asker_}, {self_, node_}, {node_, self_}}) a->Know(*b);
    // Functions such as DisConnectProxy and CheckClientVersion take no area argument; they depend
    // on this process-wide setting to find the node they send from.
    imconfig::SetArea(self_->area);
    auto& messaging = self_->area->Messaging();
    // Request ids and their handlers, registered on self_ only. A request with an id that is not
    // registered there has no handler to answer it.
    const std::vector<std::pair<uint64_t, void (*)(Controller*, const Packet&, Message&)>> rows = {
        {701, GetUserInfo},        {7011, GetUserInfoOnly},
        {7013, GetUserDev},        {7301, GetUserFriendVer},
        {7009, GetFriendLocalVersion}, {70711, GetNodeId},
        {70662, GetAllUsers},      {12000, QPSTest},
        {7005, GetAddrData_H1},    {18001, GetChamberData},
        {18003, GetChamberVersionListByVer_H}, {19002, FindBindDomain},
        {190012, GetBindDomain},   {19003, ImageRepairHandler},
        {23001, GetAllOnlineClient}, {23005, CloseOnlineMachineV2},
        {23004, AuthorizedLogin},  {7300, SetUserProxy},
        {7200, RecDisConnectProxy},
    };
    for (auto [id, h] : rows) ASSERT_TRUE(messaging.Register_p2p(id, h));
    // The service's own reply sinks; 708 has none in the service.
    namespace cc = chat::common;
    // Reply ids, registered on the asker's side. A handler's answer arrives under one of these and
    // not under the request's id, so a new handler with its own reply id needs a row here or Ask
    // runs into its timeout.
    const std::vector<std::pair<uint64_t, void (*)(Controller*, const Packet&, Message&)>> sinks = {
        {702, cc::GetUserInfo_recv},   {7021, cc::GetUserInfoOnly_recv}, {708, Sink},
        {70712, cc::GetNodeIdRecv},    {70021, cc::GetAddrDataRecv_H},   {70901, cc::GetAddrDataRecv_H},
    };
    for (auto [id, h] : sinks) ASSERT_TRUE(asker_->area->Messaging().Register_p2p(id, h));
    // The cluster nodes keep what reaches them.
    for (Peer* p : {node_, asker_}) {
      // On these two peers 7300 only records what arrives, while on self_ the same id runs
      // SetUserProxy. The peer pointer is stored with the content so that NodeCallbacks can tell
      // which node was reached, and the lock keeps the tests' reads apart from the handler's
      // writes.
      ASSERT_TRUE(p->area->Messaging().Register_p2p(7300, [p](Controller*, const Packet&, Message& m) {
        std::lock_guard lock(seenMu_);
        nodeSeen_.emplace_back(p, m.Body ? m.Body->GetContent() : "");
      }));
    }
  }
  static void TearDownTestSuite() {
    // The process-wide pointer is cleared before self_ is deleted, so it does not point to a
    // destroyed area.
    imconfig::SetArea(nullptr);
    delete asker_;
    delete self_;
    delete node_;
  }

  // Sends content to self_ under id and blocks until the reply sink delivers or wait has passed; a
  // timeout gives nullopt. The 5 seconds are an upper bound for requests that are answered. The
  // 7300 and 7200 tests throw the result away and pass 300 ms, then look at the stores instead.
  static std::optional<std::string> Ask(uint64_t id, std::optional<std::string_view> content,
                                        std::chrono::milliseconds wait = 5s) {
    // A missing content is sent as an empty one, so the handler cannot tell the two apart.
    auto r = asker_->area->Sends().SendP2pMsgWaitRequest(id, self_->raw, content.value_or(""), wait);
    return r.reply;
  }
  static std::shared_ptr<imdb::db::IDB> AllNodes() { return imdb::db::GetDB(imdb::kAllNodesDB); }

 public:
  // Public because the free function OnlineDevice needs the node's address and cannot reach the
  // protected self_.
  static const std::string& SelfRaw() { return self_->raw; }

 protected:

  static inline Peer* asker_ = nullptr;
  static inline Peer* self_ = nullptr;
  static inline Peer* node_ = nullptr;
  static inline std::mutex seenMu_;
  static inline std::vector<std::pair<Peer*, std::string>> nodeSeen_;  // guarded by seenMu_
};

// ---- profile and node queries ----

TEST_F(Handlers, ProfileQueries) {
  const std::string stored = FreshAddress();
  const std::string profile = Signer('p').UserMessage("profile");
  // The record lies in the user's own database, named by the Base58 address, while the key inside
  // it ends in the raw address. The profile comes from a different signer than the address it is
  // stored under, and the queries still return it byte for byte.
  ASSERT_TRUE(imdb::db::GetDB(B58String(stored))->Set(std::string(imconfig::DBKEYPRE_userinfo) + stored, profile));
  struct Row {
    const char* name;
    uint64_t id;
    std::string content;
    std::string want;
  } rows[] = {
      {"701 stored", 701, stored, profile},
      {"701 unknown", 701, FreshAddress(), ""},
      {"701 20 bytes", 701, std::string(20, '\x07'), ""},
      {"701 31 bytes", 701, std::string(31, '\x07'), ""},
      {"7011 stored", 7011, stored, profile},
      {"7011 20 bytes", 7011, std::string(20, '\x07'), ""},
      {"7011 31 bytes", 7011, std::string(31, '\x07'), ""},
      {"7301 never stored", 7301, B58String(FreshAddress()), "0"},
      {"12000 echo", 12000, "qps-bytes", "qps-bytes"},
      {"12000 empty", 12000, "", ""},
      {"70711 node id", 70711, "", self_->raw},
  };
  // An empty answer arrives as no content.
  for (const auto& r : rows) {
    // For the rows that want an empty string, value_or makes an empty answer and a missing one
    // look alike. Those rows show that no profile came back, not how the request was turned down.
    EXPECT_EQ(Ask(r.id, r.content).value_or(""), r.want) << r.name;
  }
  // 7009 wraps its answer in a RespBase and puts the version as text into Msg, whereas 7301 above
  // sends the bare text.
  const auto v = Resp(Ask(7009, B58String(FreshAddress())));
  EXPECT_EQ(v.Code, 200u);
  EXPECT_EQ(v.Msg, "0");
  EXPECT_FALSE(v.Body.has_value());
}

TEST_F(Handlers, MachineRecordQuery) {
  const std::string user = FreshAddress();
  bean::DisConnectProxyMsg rec;
  rec.Addr = B58String(user);
  rec.MachineId = "winM1";
  rec.Version = 4;
  const std::string bytes = rec.Proto().value();
  // The machine records of all users share one database: one hash per raw user address, with the
  // machine id as field.
  ASSERT_TRUE(AllNodes()->HSet(std::string(imconfig::DBKEYPRE_user_proxy) + user, "winM1", bytes));
  // The request is itself a machine record, from which the handler takes the address and the
  // machine id to look up. Here the request and the stored record are the same bytes.
  EXPECT_EQ(Ask(7013, bytes), std::optional<std::string>(bytes));
  // Same user, other machine: the hash exists but has no field winM2, so nothing is returned.
  rec.MachineId = "winM2";
  EXPECT_EQ(Ask(7013, rec.Proto().value()).value_or(""), "");
  // Two 0xff bytes are not a valid protobuf message: both have the continuation bit set, so the
  // first tag is cut off. The other tests use the same bytes as undecodable input.
  EXPECT_EQ(Ask(7013, "\xff\xff").value_or(""), "");
}

TEST_F(Handlers, SyncUserList) {
  auto local = imdb::db::GetDB("localNode__");
  // The database is shared with other tests and the answer is compared as a whole, so the hash has
  // to be empty at the start.
  ASSERT_TRUE(local->HClear("\x55"));
  // No users give an empty JSON array, which is a real answer and not missing content.
  EXPECT_EQ(Ask(70662, ""), std::optional<std::string>("[]"));
  // The answer holds the values and not the field names a and b. Each 32-byte value becomes 44
  // Base64 characters: ten full groups of three bytes give 40, and the last two bytes give three
  // more and one padding sign.
  ASSERT_TRUE(local->HSet("\x55", "a", std::string(32, '\x01')));
  ASSERT_TRUE(local->HSet("\x55", "b", std::string(32, '\x02')));
  // Base64 texts from python3's base64 module.
  EXPECT_EQ(Ask(70662, ""), std::optional<std::string>("[\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\","
                                                      "\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\"]"));
  ASSERT_TRUE(local->HClear("\x55"));
}

// ---- address data, chambers, domains, image repair ----

TEST_F(Handlers, SignedEnvelopeQueries) {
  const Signer owner('o');
  const Signer other('x');
  // Left at its defaults because both 7005 rows are to be refused because of their envelope,
  // before the list request matters.
  go_protos::NewUserMessageListBase listReq;
  go_protos::ChamberData mine;
  // 18001 asks for three things to agree: the signature, From with the key, and the NodeId inside
  // the body with the signer. Each refused row breaks one of them and keeps the others as in the
  // answered row.
  mine.NodeId = owner.Text();
  go_protos::ChamberData theirs;
  theirs.NodeId = other.Text();
  struct Row {
    const char* name;
    uint64_t id;
    std::string content;
    bool answered;  // a non-empty answer
  } rows[] = {
      {"7005 undecodable", 7005, "\xff\xff\xff", false},
      {"7005 From not the key's", 7005, owner.Base(listReq.Marshal(), other.addr), false},
      {"18001 own node", 18001, owner.Base(mine.Marshal()), true},
      {"18001 another nodeId", 18001, owner.Base(theirs.Marshal()), false},
      {"18001 From not the key's", 18001, owner.Base(mine.Marshal(), other.addr), false},
  };
  for (const auto& r : rows) {
    // Only whether something came back is compared; the content of the chamber answer is not
    // checked here.
    EXPECT_EQ(!Ask(r.id, r.content).value_or("").empty(), r.answered) << r.name;
  }
  // A bad signature over an otherwise valid envelope.
  go_protos::NewUserMessageBase bad;
  // Starts from the envelope that was answered in the table and flips a single bit of its
  // signature, so the signature is the only possible reason for the empty answer.
  ASSERT_TRUE(bad.Unmarshal(owner.Base(mine.Marshal())));
  (*bad.Sign)[0] ^= 1;
  EXPECT_EQ(Ask(18001, bad.Marshal()).value_or(""), "");
  go_protos::NodeMachineByVersion byVer;
  byVer.NodeId = owner.Text();
  // Nothing was stored for this owner, so the lowest version and a higher one both come back
  // empty.
  for (int64_t v : {0, 7}) {
    byVer.Version = v;
    EXPECT_EQ(Ask(18003, byVer.Marshal()).value_or(""), "") << v;
  }
}

TEST_F(Handlers, AddressDataOfTheSigner) {
  const Signer owner('d');
  auto db = imdb::db::GetDB(owner.Text());
  ASSERT_TRUE(db);
  // The hash key is the prefix, the raw address and the type "2". The version key set below has
  // the same ending but holds the address in Base58, so the two must not be built by one shared
  // helper.
  const std::string hash = std::string(imconfig::DBKEYPRE_addr_data_new) + owner.addr + "2";
  go_protos::NewUserMessageBase older, newer;
  older.Version = 2;
  older.Body = "old";
  newer.Version = 5;
  newer.Body = "new";
  ASSERT_TRUE(db->HSet(hash, "k-old", older.Marshal()));
  ASSERT_TRUE(db->HSet(hash, "k-new", newer.Marshal()));
  ASSERT_TRUE(db->Set(std::string(imconfig::DBKEYPRE_addr_data_new_version) + owner.Text() + "2", "9"));
  go_protos::NewUserMessageListBase req;
  req.Type = "2";
  // With 3 on the device, the entry of version 2 is left out and the one of version 5 is sent.
  req.LocalVersion = 3;
  const auto got = Ask(7005, owner.Base(req.Marshal()));
  go_protos::NewUserMessageListBase list;
  ASSERT_TRUE(list.Unmarshal(got.value_or("")));
  ASSERT_EQ(list.List.size(), 1u);  // only what is at least the device's version
  EXPECT_EQ(list.List[0].Version, 5);
  EXPECT_EQ(list.List[0].Body, std::optional<std::string>("new"));
  // The reply's version is the 9 stored under the version key. It is not derived from the entries,
  // whose highest version is 5.
  EXPECT_EQ(list.LocalVersion, 9);
  // Another type holds nothing: an empty list with its version 0.
  req.Type = "3";
  // A fresh object, so that entries from the first answer cannot be mistaken for part of this one.
  go_protos::NewUserMessageListBase none;
  ASSERT_TRUE(none.Unmarshal(Ask(7005, owner.Base(req.Marshal())).value_or("")));
  EXPECT_TRUE(none.List.empty());
  EXPECT_EQ(none.LocalVersion, 0);
}

// An answer that comes after its asker stopped waiting is dropped by the
// reply sink; the next request gets its own answer.
TEST_F(Handlers, LateAnswerIsDropped) {
  static constexpr uint64_t kSlow = 64999;
  // The reply is sent under an id the asker has a sink for; otherwise the late answer would not
  // get to the code under test. The handler stays registered on self_ after the test and captures
  // nothing, so that does no harm.
  ASSERT_TRUE(self_->area->Messaging().Register_p2p(kSlow, [](Controller*, const Packet&, Message& m) {
    std::this_thread::sleep_for(400ms);
    SendReply(m, MSGID_imnew_get_userinfo_recv, "late");
  }));
  // The asker gives up after 100 ms while the handler answers after about 400 ms. The 500 ms sleep
  // that follows ends at about 600 ms, which leaves some 200 ms for the answer to travel.
  EXPECT_EQ(Ask(kSlow, "x", 100ms), std::nullopt);
  std::this_thread::sleep_for(500ms);  // the late answer has reached the sink
  // If the late bytes were handed to whoever waits next, this would return "late" instead of the
  // echo.
  EXPECT_EQ(Ask(12000, "fresh"), std::optional<std::string>("fresh"));
  EXPECT_EQ(Ask(7301, B58String(FreshAddress())), std::optional<std::string>("0"));
}

TEST_F(Handlers, Domains) {
  // The key is the byte 0x2a, the domain "a" and the version 12 in decimal. The literal is split
  // in two because a hex escape takes in every hex digit that follows, and would swallow a12 as
  // well.
  ASSERT_TRUE(AllNodes()->HSet("\x2a" "a12", "1", "bound-answer"));
  go_protos::BindDomainReq req;
  req.Domain = "a";
  req.Version = 12;
  auto r = Resp(Ask(19002, req.Marshal()));
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Body, std::optional<std::string>("bound-answer"));
  // Version 13 leads to a key that does not exist. That is no error: the code stays 0 and only the
  // body is missing.
  req.Version = 13;
  r = Resp(Ask(19002, req.Marshal()));
  EXPECT_EQ(r.Code, 0u);
  EXPECT_FALSE(r.Body.has_value());
  r = Resp(Ask(19002, "\xff\xff"));
  EXPECT_EQ(r.Code, 500u);
  // Only the beginning is fixed; the rest is the text of the parse error.
  EXPECT_TRUE(r.Msg.starts_with("BindDomainReq 参数解析err: ")) << r.Msg;

  const std::string node = FreshAddress();
  go_protos::BindDomainReq get;
  get.NodeId = B58String(node);
  get.BindType = (int64_t{1} << 32) + 5;  // cut to 32 bits: 5
  get.Version = 3;
  r = Resp(Ask(190012, get.Marshal()));
  EXPECT_EQ(r.Code, 200u);
  go_protos::BindDomainList list;
  ASSERT_TRUE(list.Unmarshal(r.Body.value_or("")));
  EXPECT_EQ(list.NodeId, get.NodeId);
  // The 64-bit BindType comes back as Cmd after the cut: 4294967301 less 4294967296 leaves 5.
  EXPECT_EQ(list.Cmd, 5);
  EXPECT_TRUE(list.DomainList.empty());
  go_protos::UserDomain d;
  d.Domain = "dom";
  // The set key is the byte 0x2b, the raw node address and the version 3 as eight bytes, highest
  // first. The length is given explicitly because the literal starts with zero bytes and would
  // otherwise end at once.
  const std::string setKey = std::string("\x2b") + node + std::string("\0\0\0\0\0\0\0\x03", 8);
  // The second member cannot be decoded. The handler leaves it out and still delivers the first,
  // hence the list of one.
  const std::vector<std::string> members{d.Marshal(), "\xff\xff"};
  ASSERT_TRUE(AllNodes()->SAdd(setKey, members));
  r = Resp(Ask(190012, get.Marshal()));
  ASSERT_TRUE(list.Unmarshal(r.Body.value_or("")));
  ASSERT_EQ(list.DomainList.size(), 1u);
  EXPECT_EQ(list.DomainList[0].Domain, "dom");
  // Unlike 19002, this query answers undecodable input with 200 and no body, so a caller cannot
  // recognise the error by the code.
  r = Resp(Ask(190012, "\xff\xff"));
  EXPECT_EQ(r.Code, 200u);
  EXPECT_FALSE(r.Body.has_value());
}

TEST_F(Handlers, ImageRepair) {
  clustermgr::testing::ScopedClusterManager cm(false);
  const std::string id = B58String(FreshAddress());
  go_protos::ImageRepairList save;
  // IsSave chooses between the two uses of 19003: with it the entries of List are stored, without
  // it the entry for NodeId is read.
  save.IsSave = true;
  go_protos::ImageRepair first;
  first.NodeId = id;
  first.FileHash = "h1";
  go_protos::ImageRepair second = first;
  second.FileHash = "h2";
  // Both entries have the same NodeId and differ only in FileHash. One entry is kept per node, so
  // the order in the list decides which one survives.
  save.List = {first, second};
  // Unlisted sender: refused, nothing stored.
  auto r = Resp(Ask(19003, save.Marshal()));
  EXPECT_EQ(r.Code, 500u);
  go_protos::ImageRepairList read;
  read.NodeId = id;
  // Reading is not restricted to cluster nodes: the asker is not listed yet and still gets 200.
  // The missing body shows that the refused save left nothing behind.
  r = Resp(Ask(19003, read.Marshal()));
  EXPECT_EQ(r.Code, 200u);
  EXPECT_FALSE(r.Body.has_value());
  // A listed cluster node saves; the later entry wins.
  cm.fake().SetRaftNodes({{B58String(asker_->raw), clustermgr::RaftNodeState_Online}});
  r = Resp(Ask(19003, save.Marshal()));
  EXPECT_EQ(r.Code, 200u);
  r = Resp(Ask(19003, read.Marshal()));
  // The body is the single stored ImageRepair, not a list around it.
  EXPECT_EQ(r.Body, std::optional<std::string>(second.Marshal()));
  r = Resp(Ask(19003, "\xff\xff"));
  EXPECT_EQ(r.Code, 200u);
  EXPECT_FALSE(r.Body.has_value());
}

// ---- machine list, closing machines, authorised login ----

void StoreMachine(const std::string& user, const std::string& mid, int32_t devType, int32_t version) {
  // Writes a machine record straight into the store, past the handlers and their checks. The tests
  // use device type 1 for the main machine and 3 for secondary ones. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  bean::DisConnectProxyMsg rec;
  rec.Addr = B58String(user);
  rec.MachineId = mid;
  rec.DevType = devType;
  rec.Version = version;
  ASSERT_TRUE(imdb::db::GetDB(imdb::kAllNodesDB)
                  ->HSet(std::string(imconfig::DBKEYPRE_user_proxy) + user, mid, rec.Proto().value()));
  // Dropped after the write, so that the next lookup builds the machine table from the new record
  // and not from an older cached copy.
  imdb::db::DropMachineTable(B58String(user));
}

TEST_F(Handlers, OnlineMachines) {
  const Signer owner('m');
  const Signer other('n');
  StoreMachine(owner.addr, "winMain", 1, 1);
  StoreMachine(owner.addr, "iosSecond", 3, 1);
  go_protos::GetAllOnlineClient req;
  req.Addr = owner.Text();
  req.Hash = "h";
  auto r = Resp(Ask(23001, owner.UserMessage(req.Marshal())));
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Msg, "OK");
  go_protos::GetAllOnlineClient got;
  ASSERT_TRUE(got.Unmarshal(r.Body.value_or("")));
  EXPECT_EQ(got.Hash, "h");
  EXPECT_EQ(got.List.size(), 2u);
  // Another user's list, the From of another key, undecodable inputs.
  req.Addr = other.Text();
  r = Resp(Ask(23001, owner.UserMessage(req.Marshal())));
  EXPECT_EQ(r.Code, 503u);
  EXPECT_EQ(r.Msg, "签名验证失败");
  req.Addr = owner.Text();
  r = Resp(Ask(23001, owner.UserMessage(req.Marshal(), other.addr)));
  EXPECT_EQ(r.Code, 503u);
  // Two layers can fail to decode: the signed message as a whole, and the request in its Content.
  // Both give 500, while failed ownership gives 503.
  EXPECT_EQ(Resp(Ask(23001, "\xff\xff\xff")).Code, 500u);
  EXPECT_EQ(Resp(Ask(23001, owner.UserMessage("\xff\xff"))).Code, 500u);
  // No machines: an empty list.
  const Signer fresh('f');
  req.Addr = fresh.Text();
  r = Resp(Ask(23001, fresh.UserMessage(req.Marshal())));
  EXPECT_EQ(r.Code, 0u);
  go_protos::GetAllOnlineClient none;
  ASSERT_TRUE(none.Unmarshal(r.Body.value_or("")));
  // A user without machines still gets a full answer that repeats the address, so an empty list
  // can be told from a failure.
  EXPECT_EQ(none.Addr, fresh.Text());
  EXPECT_TRUE(none.List.empty());
}

TEST_F(Handlers, CloseMachines) {
  const Signer owner('c');
  StoreMachine(owner.addr, "winMain", 1, 5);
  StoreMachine(owner.addr, "iosA", 3, 5);  // its version would pass
  StoreMachine(owner.addr, "andB", 3, 1);
  go_protos::CloseMachine req;
  req.Type = 2;
  req.IsDel = true;
  // The request must carry the asking machine's stored version plus one: winMain is stored with 5,
  // so 6 is accepted.
  req.Version = 6;
  // Built once and sent twice, so that the replay row sends exactly the same bytes. Signing a new
  // message for it could give different ones.
  const std::string ok = owner.UserMessage(req.Marshal(), std::nullopt, "winMain");
  struct Row {
    const char* name;
    std::string content;
    uint32_t code;
  } rows[] = {
      {"undecodable", "\xff\xff\xff", 500},
      {"secondary machine", owner.UserMessage(req.Marshal(), std::nullopt, "iosA"), 504},
      {"unknown machine", owner.UserMessage(req.Marshal(), std::nullopt, "winNone"), 502},
      {"From of another key", owner.UserMessage(req.Marshal(), Signer('z').addr, "winMain"), 500},
      {"type 2 with isDel", ok, 0},
      {"replayed", ok, 503},
  };
  // The order of the rows matters. The refused requests come first and must leave the records
  // untouched, then the valid one closes the machines, and only after it can its repetition count
  // as a replay.
  for (const auto& r : rows) {
    EXPECT_EQ(Resp(Ask(23005, r.content)).Code, r.code) << r.name;
  }
  auto left = imdb::db::GetUserProxyAll(owner.addr);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->contains("winMain"));
  // The stored version is not raised: a request for the same version is
  // refused, one not one more than stored too.
  req.Version = 5;
  EXPECT_EQ(Resp(Ask(23005, owner.UserMessage(req.Marshal(), std::nullopt, "winMain"))).Code, 503u);
  // Version 6 is accepted again in a new message, as the stored 5 was not raised, so the replay
  // above was not refused for its number. Type 1 names a single machine, and one that is not in
  // the table is answered with OK as well.
  req.Type = 1;
  req.Version = 6;
  req.Machine = "unknown";
  auto r = Resp(Ask(23005, owner.UserMessage(req.Marshal(), std::nullopt, "winMain")));
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Msg, "OK");
}

// An online device record of the user's machine, held by this node.
void OnlineDevice(const Signer& user, const std::string& mid) {
  // Makes the machine look online with this node as its proxy. The record carries no signature,
  // unlike those in MachineStatements, where the signed word of the user is what is being tested.
  go_protos::DeviceProxy p;
  p.Addr = user.Text();
  p.MachineId = mid;
  p.ProxyId = B58String(Handlers::SelfRaw());
  p.IsOnline = true;
  p.Version = 1;
  ASSERT_TRUE(imdb::db::SetDeviceProxy(p));
}

std::optional<go_protos::OffLine> QueuedOffLine(const Signer& user, const std::string& mid) {
  // Reads the notice waiting for one machine, looked up by raw address and machine id. Neither a
  // missing pool entry nor an entry without an offline notice counts as queued.
  auto e = msgpool::DefaultPool().Lookup(user.addr, mid);
  if (!e) return std::nullopt;
  // The return value is filled while the slot lock is held, so the caller gets a notice that no
  // other thread is changing.
  std::lock_guard lock(e->slotMu);
  return e->offLine;
}

// Type 2 closes every secondary machine of the machine table: the stored
// machine records and the machines known only by their device records; each
// gets its own offline notice in the push pool. The main device, online
// with a device record of its own, is not closed.
TEST_F(Handlers, CloseMachinesQueuesOfflineNotices) {
  clustermgr::testing::ScopedClusterManager cm(true);  // this node pushes
  const Signer owner('e');
  StoreMachine(owner.addr, "winMain", 1, 3);
  StoreMachine(owner.addr, "iosStored", 3, 3);
  // andDevOnly and macDevOnly get no machine record at all, so they can only be found through
  // these device records.
  for (const std::string mid : {"winMain", "iosStored", "andDevOnly", "macDevOnly"}) OnlineDevice(owner, mid);
  go_protos::CloseMachine req;
  req.Type = 2;
  req.IsDel = true;
  req.Version = 4;
  auto r = Resp(Ask(23005, owner.UserMessage(req.Marshal(), std::nullopt, "winMain")));
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Msg, "OK");
  // Collects the hashes of the three notices; a set of three proves that the notices do not share
  // one.
  std::set<std::string> hashes;
  for (const std::string mid : {"iosStored", "andDevOnly", "macDevOnly"}) {
    SCOPED_TRACE(mid);
    auto off = QueuedOffLine(owner, mid);
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->IsDel);
    EXPECT_EQ(off->Hash.size(), 36u);
    hashes.insert(off->Hash);
  }
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_FALSE(QueuedOffLine(owner, "winMain"));
  auto left = imdb::db::GetUserProxyAll(owner.addr);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->contains("winMain"));
  // Type 1 for one machine known only by its device record, without isDel.
  const Signer single('g');
  StoreMachine(single.addr, "winMain", 1, 1);
  OnlineDevice(single, "andOne");
  OnlineDevice(single, "andTwo");
  req.Type = 1;
  req.IsDel = false;
  // One more than the stored version 1 of this user's main machine; the version 4 used above would
  // be refused here.
  req.Version = 2;
  req.Machine = "andOne";
  r = Resp(Ask(23005, single.UserMessage(req.Marshal(), std::nullopt, "winMain")));
  EXPECT_EQ(r.Code, 0u);
  auto off = QueuedOffLine(single, "andOne");
  ASSERT_TRUE(off);
  // The notice repeats the request's IsDel, so the client can tell a plain logout from one that
  // deletes. It was true in the first half of the test.
  EXPECT_FALSE(off->IsDel);
  EXPECT_FALSE(QueuedOffLine(single, "andTwo"));
}

// The signature covers the message with EDPuk filled in and Sign empty. The key must therefore be
// set first and any earlier signature removed before marshalling. req is taken by value, so the
// caller's copy stays unsigned and can be changed and used again.
std::string SignedLogin(go_protos::AuthorizedLogin req, const Signer& s) {
  req.EDPuk = s.keys.public_key;
  req.Sign.reset();
  req.Sign = keystore::v1::crypto::Ed25519Sign(s.keys.private_key, req.Marshal()).value();
  return req.Marshal();
}

TEST_F(Handlers, AuthorizedLoginRefusals) {
  const Signer owner('a');
  // The main machine has a machine record but no online device record. The first request is thus
  // correctly signed and fails only because the main device is offline.
  StoreMachine(owner.addr, "winMain", 1, 1);
  go_protos::AuthorizedLogin req;
  req.ToAddr = owner.Text();
  req.P2PMachineId = "andNew";
  req.MsgDeBody = "secret-body-bytes";
  req.Method = 2;
  auto r = Resp(Ask(23004, SignedLogin(req, owner)));
  EXPECT_EQ(r.Code, 1002u);
  EXPECT_EQ(r.Msg, "主设备不在线");
  // The signature itself is valid, but the key belongs to owner and ToAddr to somebody else.
  req.ToAddr = Signer('b').Text();
  r = Resp(Ask(23004, SignedLogin(req, owner)));
  EXPECT_EQ(r.Code, 500u);
  EXPECT_EQ(r.Msg, "参数验签失败");
  std::string tampered = SignedLogin(req, owner);
  go_protos::AuthorizedLogin t;
  ASSERT_TRUE(t.Unmarshal(tampered));
  // The opposite case: address and key now match, but the address was changed after signing, so
  // only the signature check can refuse this.
  t.ToAddr = owner.Text();
  r = Resp(Ask(23004, t.Marshal()));
  EXPECT_EQ(r.Code, 500u);
  r = Resp(Ask(23004, "\xff\xff\xff"));
  EXPECT_EQ(r.Code, 500u);
  EXPECT_TRUE(r.Msg.starts_with("参数解析错误 err: ")) << r.Msg;
  // Method 1 naming another machine.
  req.ToAddr = owner.Text();
  req.Method = 1;
  go_protos::ActionMachine a;
  // The login is asked for andNew while the action list names andOther. Method 1 needs the list to
  // speak of the machine being authorised.
  a.MachineId = "andOther";
  req.ActionMachine = {a};
  r = Resp(Ask(23004, SignedLogin(req, owner)));
  EXPECT_EQ(r.Code, 1002u);
  EXPECT_EQ(r.Msg, "授权参数错误，必须传入被授权设备数据");
  // Carried out now: the notice goes out whatever the store answered, and
  // the log names ids only.
  rive2duraz::engine::testing::LogCapture log;
  // An empty list lifts the refusal above. The log capture already exists at this point, so it
  // covers the whole handling of the request.
  req.ActionMachine.clear();
  (void)Ask(23004, SignedLogin(req, owner));
  const std::string text = log.Text();
  EXPECT_NE(text.find("AuthorizedLogin from"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-body-bytes"), std::string::npos) << text;
}

// ---- machine records and the version check ----

TEST_F(Handlers, VersionCheck) {
  // The type comes from the beginning of the machine name, regardless of upper and lower case;
  // Darwin counts as mac.
  EXPECT_EQ(MachineType("AndroidPhone"), "android");
  EXPECT_EQ(MachineType("Darwin-1"), "mac");
  EXPECT_EQ(MachineType("iOS-7"), "ios");
  EXPECT_EQ(MachineType("winX"), "win");
  const std::string user = FreshAddress();
  struct Row {
    std::string machine;
    uint32_t version;
    bool outdated;
  } rows[] = {
      {"AndroidA", 0, true},          {"AndroidA", 16777216, true}, {"AndroidA", 16777217, false},
      {"Darwin-1", 16777217, false},  {"iOS-7", 16777217, false},   {"linux1", 16777217, true},
  };
  // 16777216 is outdated and 16777217 is the first accepted version. linux1 is outdated even with
  // that one, as its name gives none of the known types. The rows run in order: the third AndroidA
  // row also shows that an accepted version removes the mark set by the two before it.
  for (const auto& r : rows) {
    CheckClientVersion(user, r.machine, r.version);
    // The mark is kept under the Base58 address directly followed by the machine name, with no
    // separator.
    EXPECT_EQ(IsInvalidMachine(B58String(user) + r.machine), r.outdated) << r.machine << " " << r.version;
  }
  // Too short for a type: the mark stays as it was.
  CheckClientVersion(user, "ab", 0);
  EXPECT_FALSE(IsInvalidMachine(B58String(user) + "ab"));
  // The mark is set by hand because the check will not set it for so short a name. The accepted
  // version that follows does not remove it either.
  invalidClient(B58String(user) + "ab", 0, "x");
  CheckClientVersion(user, "ab", 16777217);
  EXPECT_TRUE(IsInvalidMachine(B58String(user) + "ab"));
}

TEST_F(Handlers, VersionPush) {
  // Static: the handler stays registered after the test.
  static std::atomic<int> pushes{0};
  static std::string body;  // guarded by mu
  static std::mutex mu;
  ASSERT_TRUE(asker_->area->Messaging().Register_p2p(MSGID_pull_sig, [](Controller*, const Packet&, Message& m) {
    std::lock_guard lock(mu);
    body = m.Body ? m.Body->GetContent() : "";
    // Counted after body is written, so a test that sees the counter above zero finds the content
    // already there.
    ++pushes;
  }));
  // An empty area table pushes nothing.
  CheckClientVersion(asker_->raw, "machineA", 16777217);
  // That nothing arrives can only be shown by waiting for a while; the same holds for the pause
  // after the first push below.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pushes.load(), 0);
  bean::AreaVer current;
  current.AreaVersionUint32 = 16777300;
  // The entry is stored under "mac" because the asker's machine name, machineA, starts with these
  // letters and so falls under that type.
  bean::ChacheAreaContent().Set("mac", current);
  CheckClientVersion(asker_->raw, "machineA", 16777300);  // current: nothing
  // 16777217 passes the minimum but is below the current 16777300, so this machine is not outdated
  // and is only told about the newer version.
  CheckClientVersion(asker_->raw, "machineA", 16777217);
  // Polls for up to 30 seconds and stops at the first push; the 100 ms after it would reveal a
  // second one.
  for (int i = 0; i < 3000 && pushes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pushes.load(), 1);
  go_protos::ToSdkOnlineMsg msg;
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(msg.Unmarshal(body));
  }
  EXPECT_EQ(msg.Cmd, 82u);
  // The table is process-wide. Left in place, the entry could cause pushes to machines of this
  // type in later tests.
  bean::ChacheAreaContent().Delete("mac");
}

TEST_F(Handlers, MachineStatements) {
  clustermgr::testing::ScopedClusterManager cm(false);
  const auto userKeys = keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x6b')).value();
  const std::string user = rive2duraz::nodestore::BuildAddr(userKeys.public_key);
  // The user's own signed device record of a machine, naming its proxy.
  auto bindDevice = [&](const std::string& machine, const std::string& proxy) {
    go_protos::DeviceProxy dev;
    dev.Addr = B58String(user);
    dev.MachineId = machine;
    dev.ProxyId = B58String(proxy);
    dev.EdPuk = userKeys.public_key;
    dev.IsOnline = true;
    // Signing comes after the last field is set. The machine's proxy is accepted only on the
    // user's own signature, so the record must not change afterwards.
    ASSERT_TRUE(go_protos::SignDeviceProxy(dev, userKeys.private_key));
    ASSERT_TRUE(imdb::db::SetDeviceProxy(dev));
  };
  bean::DisConnectProxyMsg rec;
  rec.Addr = B58String(user);
  rec.MachineId = "winStmt";
  rec.Version = 1;
  rec.DevType = 3;  // online reports drop typeless machines that are offline
  // The asker is neither the record's proxy nor a cluster node.
  rec.ProxyId = B58String(node_->raw);
  (void)Ask(7300, rec.Proto().value(), 300ms);
  // The reply is of no interest here; after the 300 ms the store must still be empty.
  EXPECT_TRUE(imdb::db::GetUserProxyAll(user)->empty());
  // From the record's proxy, but the user's device record names none, or
  // another proxy: the proxy's word alone is not taken.
  rec.ProxyId = B58String(asker_->raw);
  (void)Ask(7300, rec.Proto().value(), 300ms);
  // The device record exists now but names node_, while the statement comes from asker_ and names
  // asker_.
  bindDevice("winStmt", node_->raw);
  (void)Ask(7300, rec.Proto().value(), 300ms);
  EXPECT_TRUE(imdb::db::GetUserProxyAll(user)->empty());
  // Once it names that proxy: saved.
  bindDevice("winStmt", asker_->raw);
  // iosOld is bound to the right proxy as well, so that the later refusal of its statement can
  // only come from its version.
  bindDevice("iosOld", asker_->raw);
  (void)Ask(7300, rec.Proto().value(), 300ms);
  // Saving may finish after the request's wait has ended, so positive results are polled for up to
  // 20 seconds. The condition is evaluated once more at the end, and that value is returned.
  auto wait = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };
  EXPECT_TRUE(wait([&] { return imdb::db::GetUserProxyAll(user)->contains("winStmt"); }));
  // An outdated machine's statements are ignored until it announces more.
  const std::string outdated = "iosOld";
  // Version 1 is below the minimum and marks the machine as outdated; 16777217 below takes the
  // mark away, and the same statement is then saved.
  CheckClientVersion(user, outdated, 1);
  rec.MachineId = outdated;
  (void)Ask(7300, rec.Proto().value(), 300ms);
  EXPECT_FALSE(imdb::db::GetUserProxyAll(user)->contains(outdated));
  CheckClientVersion(user, outdated, 16777217);
  (void)Ask(7300, rec.Proto().value(), 300ms);
  EXPECT_TRUE(wait([&] { return imdb::db::GetUserProxyAll(user)->contains(outdated); }));
  // A black-listed user's statement is not saved.
  const std::string black = FreshAddress();
  ASSERT_TRUE(imdb::db::GetDB("localNode__")->HSet(imdb::db::DB_KEY_BLACK_ADDR, B58String(black), "1"));
  imdb::db::GetBlackAddrList();
  bean::DisConnectProxyMsg blackRec = rec;
  blackRec.Addr = B58String(black);
  blackRec.MachineId = "winBlack";
  (void)Ask(7300, blackRec.Proto().value(), 300ms);
  EXPECT_TRUE(imdb::db::GetUserProxyAll(black)->empty());
  // 7200 from a cluster node updates the cached table.
  cm.fake().SetRaftNodes({{B58String(asker_->raw), clustermgr::RaftNodeState_Online}});
  rec.MachineId = "winCached";
  // The proxy named is not the sender. For 7200 it is enough that the sender is a listed cluster
  // node.
  rec.ProxyId = "elsewhere";
  (void)Ask(7200, rec.Proto().value(), 300ms);
  EXPECT_TRUE(wait([&] {
    // winStmt must still be there: the new record is added to the table and does not replace it.
    auto t = imdb::db::GetMachineIdByAddr(user);
    return t && t->contains("winCached") && t->contains("winStmt");
  }));
}

TEST_F(Handlers, NodeCallbacks) {
  clustermgr::testing::ScopedClusterManager cm(false);
  const std::string user = FreshAddress();
  StoreMachine(user, "winGone", 3, 9);  // names no proxy: another node's
  // Returns a copy made under the lock, so the test can go through it while further messages come
  // in.
  const auto seen = [] {
    std::lock_guard lock(seenMu_);
    return nodeSeen_;
  };
  const auto clear = [] {
    std::lock_guard lock(seenMu_);
    nodeSeen_.clear();
  };
  // Waits up to 30 seconds for n messages and returns what is there, even if it is fewer. The
  // callers therefore check the size before they index.
  const auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 3000 && seen().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return seen();
  };
  // Messages from earlier tests may still be in the shared list, and waitFor counts whatever it
  // holds.
  clear();
  // Without raft nodes nothing is sent.
  DisConnectProxy(user, "winGone", "dev");
  cm.fake().SetRaftNodes({{B58String(node_->raw), clustermgr::RaftNodeState_Online},
                          {B58String(asker_->raw), clustermgr::RaftNodeState_Online}});
  // Not a super node: nothing either.
  self_->area->NodeManager().NodeSelf()->SetIsSuper(false);
  DisConnectProxy(user, "winGone", "dev");
  // This one pause covers both silent cases, the call without raft nodes and the one as an
  // ordinary node.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(seen().empty());
  // self_ serves the whole suite, so it must be a super node again for more than the next call.
  self_->area->NodeManager().NodeSelf()->SetIsSuper(true);
  DisConnectProxy(user, "winGone", "dev");
  auto got = waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].first, got[1].first);  // both nodes
  for (const auto& [who, bytes] : got) {
    auto rec = bean::ParseDisConnectProxyMsg(bytes);
    ASSERT_TRUE(rec);
    // Stored is version 9. If it had been carried on, this would be 10; since the record is not
    // this node's own, counting starts at 1.
    EXPECT_EQ(rec->Version, 1);  // the stored record names another proxy
    EXPECT_TRUE(rec->IsNotOnline);
    EXPECT_EQ(rec->ProxyId, B58String(self_->raw));
    EXPECT_EQ(rec->MachineId, "winGone");
    EXPECT_EQ(rec->DevName, "dev");
  }
  // Became-god: the stored version whatever its proxy, online.
  clear();
  UpdateUserProxy(user, "winGone", "dev");
  got = waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  auto rec = bean::ParseDisConnectProxyMsg(got[0].second);
  ASSERT_TRUE(rec);
  // Here the stored version is carried on: 9 plus one gives 10, although the record names no
  // proxy.
  EXPECT_EQ(rec->Version, 10);
  EXPECT_FALSE(rec->IsNotOnline);
}

}  // namespace
}  // namespace im_handler_test
}  // namespace zelbim::chat::handler
