// The chat handlers of common data, reports, QR logins, login clearing,
// deleted files, backup switch notices and task receipts, started by
// RegisterIMClient on a loopback area: the god node asks, the node under
// test answers from its real stores. The data centre, push server and cloud
// service are local HTTP servers; only the cluster manager is faked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/protos/node.pb.h"
#include "rive2duraz/testing/signed_nodes.h"
#include "suite_selected.h"
#include "utils/codec.h"
#include "utils/testing/loopback_http.h"
#include "zelbim/bean/machine.h"
#include "zelbim/bean/tables.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/common/reply_receivers.h"
#include "zelbim/chat/handler/backup_tasks.h"
#include "zelbim/chat/handler/common_data.h"
#include "zelbim/chat/handler/login_files.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/task.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/config/config.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/group/handler/testing/test_group.h"
#include "zelbim/imdb/backup.h"
#include "zelbim/imdb/db/cloud.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/machine_store.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/protos/task_info.pb.h"
#include "zelbim/testing/im_area.h"

namespace zelbim::chat::handler {
namespace chat_handler_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::LoopbackServer;
namespace b58 = keystore::adapter::base58;
namespace crypto = keystore::v1::crypto;

// Content-Length has to equal the length of the body, 2 for "ok". With Connection: close the
// client opens a new connection for its next post.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// The push server and the cloud service for the whole binary.
LoopbackServer* push = nullptr;
LoopbackServer* cloud = nullptr;
// The set-up runs once, before the first test. Both pointers stay null when the ChatHandlers suite
// is not selected, so only tests of that suite may use them.
struct Services : ::testing::Environment {
  void SetUp() override {
    if (!zelb::tests::SuitesSelected({"ChatHandlers"})) return;
    imdb::db::testing::UseTempDefaultRoot();
    push = new LoopbackServer(kOk);
    cloud = new LoopbackServer(kOk);
    // The URLs can be read only now that the two servers exist. Configure takes effect for the
    // whole process, so the tests share these two servers.
    config::Settings s;
    s.PushUrl = push->Url();
    s.CloudUrl = cloud->Url();
    s.HttpTimeout = 3s;
    ASSERT_TRUE(config::Configure(s));
  }
};
// Registering from a static initialiser puts the environment in place before the tests are run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Services);

// Everything after the first blank line, the 4 skipped characters being the blank line's own
// "\r\n\r\n". A request with no end of headers gives an empty body rather than a failure.
std::string Body(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}
// When there is no line break, find gives npos and the whole text is returned.
std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// GoogleTest builds a new fixture, and so a new area, for each test. The push and cloud servers
// and the stores under the default root outlive it. That is why tests take fresh addresses and
// compare request counts with a count read at their start.
class ChatHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers arrive under ids of their own, so the asking node needs a receiver for each id that
    // the handlers answer with. A handler that starts to answer under another id needs it added
    // here, or Ask reports 9999.
    for (uint64_t id : {MSGID_GlobalBusiness_recv, MSGID_imnew_set_msg_receipt_new_recv,
                        MSGID_imnew_get_addr_data_recv, MSGID_imnew_get_group_member_recv}) {
      im.god.area->MessageCenter().router().Register(id, common::GetUserInfo_recv, false);
    }
  }
  // The god node's request and the decoded answer (code 9999 when none came).
  go_protos::RespBase Ask(uint64_t id, const std::string& content) {
    // Blocks the calling thread until the answer arrives or 5 seconds pass.
    auto r = im.god.area->Messaging().SendP2pMsgWaitRequest(id, im.app.raw, content, 5s);
    go_protos::RespBase resp;
    resp.Code = 9999;
    if (r.err) {  // answered; an all-zero answer has no content
      // Fields that are zero are left off the wire, so the 9999 has to go before decoding.
      // Otherwise an answer whose code is 0 could still read as no answer at all.
      resp.Code = 0;
      EXPECT_TRUE(resp.Unmarshal(r.reply.value_or("")));
    }
    return resp;
  }
  // The text form of the god node's id, as records and cluster node lists carry it. Message heads
  // take im.god.raw, the byte form, instead.
  std::string God() const { return b58::Encode(im.god.raw); }
  // The caller owns the scoped manager, so the god node counts as a cluster node only inside the
  // caller's scope. Requests made before this call are judged as those of an ordinary node.
  void GodIsClusterNode(clustermgr::testing::ScopedClusterManager& c) {
    c.fake().SetRaftNodes({{God(), clustermgr::RaftNodeState_Online}});
  }
  testing::ImArea im;
};

// ---- 23101 ----

go_protos::CommonData Rec(std::string addr, std::string key, int32_t op, int64_t version, std::string data = "") {
  go_protos::CommonData c;
  c.Addr = std::move(addr);
  c.Key = std::move(key);
  c.OpType = op;
  c.Version = version;
  c.Data = std::move(data);
  return c;
}

TEST_F(ChatHandlers, CommonDataVersionRows) {
  // The god node's store is shared by the tests, so a fresh key is what makes the "never stored"
  // rows true.
  const std::string key = "k-" + b58::Encode(imdb::db::testing::FreshAddress());
  struct Row {
    const char* name;
    int32_t op;
    int64_t version;
    uint32_t code;
    const char* msg;
    int64_t bodyVersion;  // -1: empty body
  };
  // The rows run in order on one key, each starting from what the last one left. An add needs a
  // version above the stored one, with nothing stored counting as 0: 0 fails, 1 passes, 1 and 0
  // then fail, 3 passes. A delete needs the exact version, so 1 fails against 3. A refused change
  // still returns the record that is stored, which is why those rows expect a body of version 1 or
  // 3.
  const Row rows[] = {
      {"find never stored", 0, 0, 200, "ok", -1},
      {"add version 0 never stored", 1, 0, 501, "failed", -1},
      {"delete never stored version 0", -1, 0, 200, "ok", -1},
      {"add version 1", 1, 1, 200, "ok", 1},
      {"add the same version", 1, 1, 501, "failed", 1},
      {"add a lower version", 1, 0, 501, "failed", 1},
      {"add version 3", 1, 3, 200, "ok", 3},
      {"find", 0, 0, 200, "ok", 3},
      {"delete another version", -1, 1, 501, "failed", 3},
      {"delete the stored version", -1, 3, 200, "ok", -1},
      {"find after delete", 0, 0, 200, "ok", -1},
      {"unknown operation", 2, 0, 400, "无效操作类型", -1},
  };
  // Whole seconds, read before the first request. Rec leaves UpdateTime unset, so a time between
  // this one and the one read after each answer can only have been set by the answering node.
  const int64_t before = utils::UnixSeconds(utils::RealClock());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto resp = Ask(MSGID_imnew_get_common_data, Rec(God(), key, r.op, r.version, "payload").Marshal());
    EXPECT_EQ(resp.Code, r.code);
    EXPECT_EQ(resp.Msg, r.msg);
    if (r.bodyVersion < 0) {
      EXPECT_EQ(resp.Body.value_or(""), "");
      continue;
    }
    go_protos::CommonData got;
    ASSERT_TRUE(got.Unmarshal(resp.Body.value_or("")));
    EXPECT_EQ(got.Version, r.bodyVersion);
    EXPECT_EQ(got.Key, key);
    EXPECT_EQ(got.GetData(), "payload");
    EXPECT_GE(got.UpdateTime, before);
    EXPECT_LE(got.UpdateTime, utils::UnixSeconds(utils::RealClock()));
  }
}

TEST_F(ChatHandlers, CommonDataRefusals) {
  const std::string other = b58::Encode(imdb::db::testing::FreshAddress());
  go_protos::CommonData probe;
  // Decoding the same byte here yields the decoder's own error text for the first row, so the
  // wording is not copied into the test. 0xff announces a further byte of the field tag that never
  // comes.
  const auto decodeErr = probe.Unmarshal(std::string("\xff", 1));
  ASSERT_FALSE(decodeErr);
  struct Row {
    const char* name;
    std::string content;
    std::string msg;
  };
  // The second row lacks the key as well as the address, so its message shows which check runs
  // first. The last row is complete and fails only on whose record it asks for.
  const Row rows[] = {
      {"undecodable", std::string("\xff", 1), "CommonData Unmarshal err: " + decodeErr.error().message()},
      {"no address (checked first)", Rec("", "", 0, 0).Marshal(), "Addr 不得为空"},
      {"no key", Rec(God(), "", 0, 0).Marshal(), "Key 不得为空"},
      {"another user's record", Rec(other, "k", 0, 0).Marshal(), std::string(kSenderRefused)},
  };
  for (const auto& r : rows) {
    auto resp = Ask(MSGID_imnew_get_common_data, r.content);
    EXPECT_EQ(resp.Code, 500u) << r.name;
    EXPECT_EQ(resp.Msg, r.msg) << r.name;
  }
  // A cluster node may ask for any user.
  clustermgr::testing::ScopedClusterManager cluster;
  // This has to come after the rows: with the god node in the cluster, the row asking for another
  // user's record would be answered. The address is fresh, so adding version 1 succeeds.
  GodIsClusterNode(cluster);
  auto resp = Ask(MSGID_imnew_get_common_data, Rec(other, "k", 1, 1).Marshal());
  EXPECT_EQ(resp.Code, 200u);
}

// Version 16 is higher than anything else that can be stored, so it has to be accepted whatever
// the order of the threads. It can be lost only if another add compares against an old version and
// writes after it, so comparing and writing must be one step in the handler.
TEST_F(ChatHandlers, RacingAddsKeepTheHighestVersion) {
  const std::string owner = imdb::db::testing::FreshAddress();
  constexpr int kAdds = 16;
  std::vector<std::thread> threads;
  for (int v = 1; v <= kAdds; ++v) {
    threads.emplace_back([&, v] {
      Message m;
      // The sender is the raw form of the address that the record carries as text. The two must
      // name the same user, or each add would be refused and nothing stored.
      m.Head.Sender = owner;
      m.Body.emplace();
      m.Body->Content = Rec(b58::Encode(owner), "race", 1, v).Marshal();
      GetCommonData(nullptr, {}, m);  // the answer goes nowhere
    });
  }
  for (auto& t : threads) t.join();
  // Read from the owner's store directly, after the joins, so no add is still running. The record
  // lies under the common data prefix followed by its key.
  auto stored = imdb::db::GetDB(b58::Encode(owner))->Get(std::string(kCommonDataKey) + "race");
  // Two separate conditions: the outer result says that the read worked, the inner optional that a
  // record is there.
  ASSERT_TRUE(stored && *stored);
  go_protos::CommonData got;
  ASSERT_TRUE(got.Unmarshal(**stored));
  EXPECT_EQ(got.Version, kAdds);
}

// ---- 7209 ----

struct Reporter {
  crypto::Ed25519Keys keys = crypto::Ed25519FromSeed(std::string(32, '\x31')).value();
  // Sign is filled last, since the signature covers the record's bytes with Sign still empty. A
  // field changed afterwards makes it fail. Addr is derived from the same key, so the record is
  // consistent unless a test alters it.
  go_protos::ReportData Signed(int32_t id, std::string data) const {
    go_protos::ReportData r;
    r.MessageId = id;
    r.Data = std::move(data);
    r.EdPuk = keys.public_key;
    r.Addr = b58::Encode(rive2duraz::nodestore::BuildAddr(keys.public_key));
    r.Sign = crypto::Ed25519Sign(keys.private_key, r.Marshal()).value();
    return r;
  }
};

TEST_F(ChatHandlers, ReportsGoToTheDataCentre) {
  LoopbackServer center(kOk);
  tools::CenterSettings s;
  s.host = center.Url();
  s.timeout = 3s;
  // The setting is global and points at a server local to this test, so it has to be cleared
  // before the test ends.
  SetReportCenter(s);
  const Reporter rep;
  // {"b":[1,2.5],"a":"<x>"} and the text "[1]"
  const std::string object = "eyJiIjpbMSwyLjVdLCJhIjoiPHg+In0=";
  const std::string list = "WzFd";
  struct Row {
    int32_t id;
    std::string data;
    const char* line;
    const char* body;
  };
  // The object comes out with its keys sorted and the angle brackets escaped, so the body is
  // encoded again and not copied from the request. Data that decodes to a list, as "[1]" does, is
  // posted as an empty object. Id 1 goes to /report_file, 2 to /collection and 3 to the root path.
  const Row rows[] = {
      {1, object, "POST /report_file HTTP/1.1", R"({"a":"\u003cx\u003e","b":[1,2.5]})"},
      {2, object, "POST /collection HTTP/1.1", R"({"a":"\u003cx\u003e","b":[1,2.5]})"},
      {3, list, "POST / HTTP/1.1", "{}"},
  };
  int sent = 0;
  for (const auto& r : rows) {
    auto resp = Ask(MSGID_imnew_Report_data_center, rep.Signed(r.id, r.data).Marshal());
    EXPECT_EQ(resp.Code, 200u) << r.id;
    EXPECT_EQ(resp.Msg, "ok") << r.id;
    // The count has to rise before Request() is read, or the checks below could look at the
    // previous row's post.
    ASSERT_TRUE(Eventually([&] { return center.Requests() == sent + 1; }));
    ++sent;
    EXPECT_EQ(RequestLine(center.Request()), r.line);
    EXPECT_EQ(Body(center.Request()), r.body);
  }
  auto badSign = rep.Signed(1, object);
  // The signature was made over the object, so swapping the data afterwards makes it fail while
  // every other field still fits.
  badSign.Data = list;
  auto otherAddr = rep.Signed(1, object);
  otherAddr.Addr = God();
  // Signed() signs with an empty Sign, so the old signature has to be cleared before signing
  // again. The new one holds, which leaves the address not matching the key as the only reason to
  // refuse.
  otherAddr.Sign.clear();
  otherAddr.Sign = crypto::Ed25519Sign(rep.keys.private_key, otherAddr.Marshal()).value();
  const std::pair<go_protos::ReportData, std::string> refused[] = {
      {badSign, "ReportData 参数验签错误"},
      {otherAddr, std::string(kReportAddrMismatch)},
      {rep.Signed(1, "not base64!"), "参数错误"},
  };
  for (const auto& [req, msg] : refused) {
    auto resp = Ask(MSGID_imnew_Report_data_center, req.Marshal());
    EXPECT_EQ(resp.Code, 500u) << msg;
    EXPECT_EQ(resp.Msg, msg);
  }
  // Still 3, one for each accepted row: the refused reports never reached the centre.
  EXPECT_EQ(center.Requests(), sent);
  // The settings leave the host unset: the client's error.
  SetReportCenter(std::nullopt);
  auto resp = Ask(MSGID_imnew_Report_data_center, rep.Signed(1, object).Marshal());
  EXPECT_EQ(resp.Code, 500u);
  EXPECT_FALSE(resp.Msg.empty());
}

// ---- 17000 ----

struct LoginUser {
  crypto::Ed25519Keys keys;
  std::string addr;
  // The seed byte repeated 32 times is the whole key seed, so equal seeds give the same user on
  // every run. The address is kept raw; QrUsed turns it into text to find the store.
  explicit LoginUser(char seed) : keys(crypto::Ed25519FromSeed(std::string(32, seed)).value()) {
    addr = rive2duraz::nodestore::BuildAddr(keys.public_key);
  }
  // inner: whose message the login carries (this user's by default);
  // signer: whose key signs that message (its author's by default).
  std::string Request(std::string qr, uint64_t version, std::optional<std::string> from = std::nullopt,
                      const LoginUser* inner = nullptr, const LoginUser* signer = nullptr) const {
    // Passing inner moves the author and its public key together, giving a well signed message of
    // someone else. Passing signer alone changes just the signing key, giving a message whose
    // signature does not hold against the key it names.
    const LoginUser& author = inner ? *inner : *this;
    bean::UserMessage msg;
    msg.From = author.addr;
    msg.To = std::string(32, '\x44');
    msg.EDPuk = author.keys.public_key;
    msg.Version = version;
    msg.Content = "login with " + qr;
    // The message's signature is made after the fields above are set. Wrap then adds a second
    // signature by this user, so a login carries two that can be broken separately.
    msg.Sign = crypto::Ed25519Sign((signer ? *signer : author).keys.private_key, msg.SignProto()).value();
    return Wrap(std::move(qr), version, msg.Proto().value(), from);
  }
  // A login carrying `raw` as its message, signed by this user.
  std::string Wrap(std::string qr, uint64_t version, std::string raw,
                   std::optional<std::string> from = std::nullopt) const {
    // The message is taken as it comes and never decoded here, so a test can pass bytes that are
    // no message at all.
    go_protos::ScanLogin scan;
    scan.RawContent = std::move(raw);
    scan.Qr = std::move(qr);
    go_protos::NewUserMessageBase base;
    base.Body = scan.Marshal();
    // Replacing From leaves EDPuk and the signing key alone. The signature covers Body only and
    // still holds, so such a request can be told apart only by comparing From with the address of
    // the key.
    base.From = from.value_or(addr);
    base.EDPuk = keys.public_key;
    base.Version = static_cast<int64_t>(version);
    base.Sign = crypto::Ed25519Sign(keys.private_key, *base.Body).value();
    return base.Marshal();
  }
  // Used codes are kept in each user's own store, so a code spent by one user is not marked for
  // another.
  bool QrUsed(const std::string& qr) const {
    return imdb::db::GetDB(b58::Encode(addr))->SIsMember(kUsedQrKey, qr).value() == 1;
  }
};

TEST_F(ChatHandlers, ScanLogin) {
  rive2duraz::engine::testing::FakeClock clock;
  // The clock is a process-wide setting and now points at a local object. It must be set back
  // before this test returns.
  imdb::SetSeenHashClock(&clock);
  const LoginUser user('\x51');
  // Kept as a string because a replay has to be the same bytes. Calling Request again with version
  // 10002 changes the bytes but not the code.
  const std::string first = user.Request("qr-1", 10001);
  struct Row {
    const char* name;
    std::string content;
    uint32_t code;
    std::string_view msg;
  };
  // Order matters here. The second row repeats the first one's bytes and is stopped as a replay.
  // The third has new bytes, gets past that check and is stopped by the spent code, which shows
  // that the two refusals are separate.
  const Row rows[] = {
      {"a login", first, 0, ""},
      {"the same content again", first, 400, kScanReplay},
      {"another request, same code", user.Request("qr-1", 10002), 400, kQrUsed},
      {"undecodable", std::string("\xff\xff", 2), 500, kScanUndecodable},
  };
  for (const auto& r : rows) {
    auto resp = Ask(MSGID_scan_login, r.content);
    EXPECT_EQ(resp.Code, r.code) << r.name;
    EXPECT_EQ(resp.Msg, r.msg) << r.name;
  }
  EXPECT_TRUE(user.QrUsed("qr-1"));
  // Once the seen set forgets the content, the used code still refuses it.
  clock.Advance(imdb::kSeenHashRetention + 1h);
  auto late = Ask(MSGID_scan_login, first);
  EXPECT_EQ(late.Code, 400u);
  EXPECT_EQ(late.Msg, kQrUsed);
  // Signed well, but by a key that is not From's: nothing stored.
  const LoginUser other('\x52');
  auto forged = Ask(MSGID_scan_login, other.Request("qr-2", 10001, user.addr));
  EXPECT_EQ(forged.Code, 500u);
  EXPECT_EQ(forged.Msg, kScanBadSign);
  // Both stores are looked at, since the code could have been recorded under the claimed sender or
  // under the signer's own address.
  EXPECT_FALSE(user.QrUsed("qr-2"));
  EXPECT_FALSE(other.QrUsed("qr-2"));
  // Signed by the user, but carrying another's message, or one whose
  // signature does not hold: nothing stored, the code not spent.
  const std::pair<const char*, std::string> refusedInner[] = {
      {"another's message", user.Request("qr-3", 10001, std::nullopt, &other)},
      {"a signature that does not hold", user.Request("qr-3", 10001, std::nullopt, nullptr, &other)},
  };
  for (const auto& [name, content] : refusedInner) {
    auto resp = Ask(MSGID_scan_login, content);
    EXPECT_EQ(resp.Code, 500u) << name;
    EXPECT_EQ(resp.Msg, kScanBadSign) << name;
  }
  EXPECT_FALSE(user.QrUsed("qr-3"));
  // Signed by the user, but its message does not decode: refused before
  // the code is spent, which a sound login then uses.
  auto undecodable = Ask(MSGID_scan_login, user.Wrap("qr-4", 10001, std::string("\xff\xff", 2)));
  EXPECT_EQ(undecodable.Code, 500u);
  EXPECT_FALSE(user.QrUsed("qr-4"));
  EXPECT_EQ(Ask(MSGID_scan_login, user.Request("qr-4", 10003)).Code, 0u);
  EXPECT_TRUE(user.QrUsed("qr-4"));
  // The fake clock is about to go out of scope, and the seen set would be left with a pointer to
  // it.
  imdb::SetSeenHashClock(&utils::RealClock());
}

// ---- 21003, 21004 ----

TEST_F(ChatHandlers, ClearLoginAndClientInfo) {
  // The push server is shared with other tests, so later counts are taken relative to this one.
  const int before = push->Requests();
  // The content is split at dashes: the address, then the machine, and what follows the second
  // dash is ignored. Base58 has no dash in its alphabet, so the address cannot be cut short. This
  // request therefore clears machine "mach1".
  auto done = Ask(MSGID_ClearLoginInfo, God() + "-mach1-extra");
  EXPECT_EQ(done.Code, 0u);
  ASSERT_TRUE(Eventually([&] { return push->Requests() == before + 1; }));
  EXPECT_EQ(RequestLine(push->Request()), "POST /pushclear-login HTTP/1.1");
  EXPECT_NE(Body(push->Request()).find("\"mach1\""), std::string::npos);
  EXPECT_EQ(Body(push->Request()).find("extra"), std::string::npos);
  // The bare address has no dash and so names no machine. The second is well formed but names a
  // user who is not the sender.
  const std::pair<std::string, std::string_view> refused[] = {
      {God(), kNoMachine},
      {b58::Encode(imdb::db::testing::FreshAddress()) + "-mach1", kSenderRefused},
  };
  for (const auto& [content, msg] : refused) {
    auto resp = Ask(MSGID_ClearLoginInfo, content);
    EXPECT_EQ(resp.Code, 500u) << content;
    EXPECT_EQ(resp.Msg, msg);
  }
  std::this_thread::sleep_for(200ms);  // a post would have arrived by now
  EXPECT_EQ(push->Requests(), before + 1);
  auto info = Ask(MSGID_RequestClientInfoes, "ignored");
  EXPECT_EQ(info.Code, 0u);
  EXPECT_EQ(info.Body.value_or(""), "[]");
}

// ---- 22001, 22002 ----

TEST_F(ChatHandlers, DeletedFileRegister) {
  go_protos::DelFileMsg file;
  file.FileHash = "file-" + b58::Encode(imdb::db::testing::FreshAddress());
  file.CreateTime = 7;
  file.CloudBody = "stored-body";
  // Only cluster nodes.
  EXPECT_EQ(Ask(MSGID_imnew_update_del_file, file.Marshal()).Msg, kClusterOnly);
  EXPECT_EQ(Ask(MSGID_imnew_remove_del_file, file.Marshal()).Msg, kClusterOnly);
  clustermgr::testing::ScopedClusterManager cluster;
  GodIsClusterNode(cluster);
  const int before = cloud->Requests();
  // Same hash, different cloud body. The body posted later shows whether a removal uses the
  // registered record or the one in the request.
  go_protos::DelFileMsg asked = file;
  asked.CloudBody = "asked-body";
  // Nothing is registered under this hash yet. The answer is a plain success, yet no cloud call
  // may follow; the final request count checks that.
  auto never = Ask(MSGID_imnew_remove_del_file, asked.Marshal());
  EXPECT_EQ(never.Code, 0u);
  auto update = Ask(MSGID_imnew_update_del_file, file.Marshal());
  EXPECT_EQ(update.Code, 0u);
  EXPECT_EQ(update.Msg, "ok");
  EXPECT_EQ(imdb::db::GetDB(imdb::kAllNodesDB)->HGet(kDelFileKey, file.FileHash).value(), file.Marshal());
  auto removed = Ask(MSGID_imnew_remove_del_file, asked.Marshal());
  EXPECT_EQ(removed.Code, 0u);
  // The post can arrive after the answer, so it is waited for. One request more than before
  // belongs to the second removal.
  ASSERT_TRUE(Eventually([&] { return cloud->Requests() == before + 1; }));
  EXPECT_EQ(Body(cloud->Request()), imdb::db::CloudDelFileBody("remoteFileCollection", "stored-body"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cloud->Requests(), before + 1);  // the removal of a never-registered hash called nothing
  // value() already demands that the read worked, so false here means the entry is gone and not
  // that the store failed.
  EXPECT_FALSE(imdb::db::GetDB(imdb::kAllNodesDB)->HGet(kDelFileKey, file.FileHash).value());
  auto bad = Ask(MSGID_imnew_update_del_file, std::string("\xff", 1));
  EXPECT_EQ(bad.Code, 500u);
  // rfind from position 0 tests for a prefix; the decoder's own text follows it.
  EXPECT_EQ(bad.Msg.rfind("UpdateDelFile 参数解析err: ", 0), 0u);
}

// ---- forged senders ----

// A stored value as text, so a row can compare what is stored before and
// after.
std::string Text(const utils::Result<std::optional<std::string>>& v) {
  if (!v) return "<error " + v.error().message() + ">";
  return *v ? "=" + **v : "<none>";
}

// A user's stored device records with their delete tags.
std::string Devices(const std::string& addr) {
  // The delete tag is part of the text, so a change that only tags a device shows up as well as
  // one that rewrites or removes its record.
  std::string out;
  for (const auto& [key, r] : imdb::db::GetDeviceProxyListMap(addr)) {
    out += key + "=" + r.Marshal() + (imdb::db::GetDelDeviceTag(addr, r.GetMachineId()) ? "+tag;" : ";");
  }
  return out;
}

// The server node holds none of the god node's keys. It sends the god
// node's exact request straight to the node under test, its head naming the
// god node as sender and itself as the sender's proxy (so any answer would
// come to it): nothing changes and nothing comes back. The same request
// from the god node itself still works.
TEST_F(ChatHandlers, ForgedSendersChangeNothingAndReceiveNothing) {
  clustermgr::testing::ScopedClusterManager cluster;
  GodIsClusterNode(cluster);
  const std::string god = God();
  const std::string godAddr = im.god.raw;
  // The god node is also a synchroniser of the super white list.
  rive2duraz::config::SuperWhiteAddress.Store(god, {.Ip = "127.0.0.1", .Port = im.god.Port(), .Id = god});
  // The white list is process-wide. The destructor takes the entry out on each way out of the
  // test, including a failed ASSERT, which returns early.
  struct Unlist {
    std::string id;
    ~Unlist() { rive2duraz::config::SuperWhiteAddress.Delete(id); }
  } unlist{god};
  // f is copied into the returned function, because the parameter is gone by the time a case calls
  // it.
  const auto flag = [](std::function<bool()> f) { return [f] { return std::string(f() ? "yes" : "no"); }; };
  auto allNodes = [] { return imdb::db::GetDB(imdb::kAllNodesDB); };

  const std::string user = b58::Encode(imdb::db::testing::FreshAddress());
  go_protos::DelFileMsg file;
  file.FileHash = "forged-" + user;
  file.CloudBody = "body";
  auto delFile = [&] { return Text(allNodes()->HGet(kDelFileKey, file.FileHash)); };
  go_protos::ImageRepairList repair;
  repair.IsSave = true;
  repair.List.emplace_back().NodeId = "repair-" + user;
  auto machine = [&](const std::string& id) {
    bean::DisConnectProxyMsg r;
    r.Addr = user;
    r.ProxyId = god;
    r.Version = 1;
    r.MachineId = id;
    return r.Proto().value();
  };
  auto machineKnown = [&](const std::string& id) {
    // id is captured by value for the same reason: the reference ends with the call that builds
    // the function. The other locals are captured by reference and live as long as the cases.
    return flag([&, id] {
      auto t = imdb::db::GetMachineIdByAddrV2(b58::Decode(user));
      return t && t->contains(id);
    });
  };
  const auto node = std::make_shared<rive2duraz::nodestore::Node>(rive2duraz::testing::SignedRecord('\x5a', "m"));
  auto superKnown = [&] {
    for (const auto& n : im.app.area->NodeManager().GetSuperNode()) {
      if (n->Idinfo.Id == node->Idinfo.Id) return true;
    }
    return false;
  };
  go_protos::NodeRepeated set;
  set.Nodes = rive2duraz::nodestore::NodeSliceProto({node});
  auto setKnown = [&] { return !im.app.area->NodeManager().GetSynchronizerSet(god).empty(); };
  const std::string officialId = "official-" + user;
  auto official = [] {
    auto ids = imdb::GetOfficialGroupId();
    if (!ids) return "<error " + ids.error().message() + ">";
    std::string out;
    for (const auto& id : *ids) out += id + ";";
    return out;
  };
  go_protos::CommonData common = Rec(god, "forged-key-" + user, 1, 1, "data");
  auto commonStored = [&] { return Text(imdb::db::GetDB(god)->Get(std::string(kCommonDataKey) + common.Key)); };
  go_protos::DeviceDataList devices;
  devices.Addr = god;

  // 8092: a group the god node is a member of and the server node is not.
  namespace groups = group::handler::testing;
  groups::TestGroup team;
  team.SaveProfile(team.Profile());
  team.AddChange({groups::Member(godAddr), groups::Member(imdb::db::testing::FreshAddress())});
  go_protos::IsGroupMembersReq members;
  members.GroupId = team.text;
  members.MemberId = {god};
  auto membersAnswer = [&](const std::string& reply) {
    // True only for a decodable answer with code 200 that lists exactly one member, the god node.
    // An answer that also named the group's other member would fail.
    go_protos::RespBase resp;
    go_protos::GroupMemberList list;
    return resp.Unmarshal(reply) && resp.Code == 200 && list.Unmarshal(resp.GetBody()) && list.List.size() == 1 &&
           list.List[0].GetMemberId() == god;
  };

  // 7202: a device record its user signed, forwarded; a pruning of another
  // user's devices, forwarded (a forward's pruning carries no signature).
  const auto deviceKeys = crypto::Ed25519FromSeed(std::string(32, '\x5b')).value();
  const std::string deviceUser = b58::Encode(rive2duraz::nodestore::BuildAddr(deviceKeys.public_key));
  go_protos::DeviceProxy record;
  record.Addr = deviceUser;
  record.MachineId = "forwarded";
  record.ProxyId = b58::Encode(im.app.raw);
  record.IsOnline = true;
  record.Version = 3;
  record.EdPuk = deviceKeys.public_key;
  // Signed after the fields above are filled, for the signature has to match the record as it is
  // forwarded.
  ASSERT_TRUE(go_protos::SignDeviceProxy(record, deviceKeys.private_key));
  const std::string pruned = b58::Encode(imdb::db::testing::FreshAddress());
  for (const auto& [mid, online] : {std::pair{"keep", true}, std::pair{"gone", false}}) {
    go_protos::DeviceProxy d;
    d.Addr = pruned;
    d.MachineId = mid;
    d.ProxyId = b58::Encode(im.app.raw);
    d.IsOnline = online;
    d.Version = 1;
    ASSERT_TRUE(imdb::db::SetDeviceProxy(d));
  }
  go_protos::DeviceProxy prune;
  prune.Addr = pruned;
  // Here MachineId holds a JSON object that names "keep" and leaves out "gone", and the version is
  // -1. Both devices are stored above, so the pruning has something to change.
  prune.MachineId = R"({"keep":1})";
  prune.Version = -1;
  ASSERT_FALSE(Devices(pruned).empty());

  // 7022: a forwarded notice for a user, and the god node's own notice.
  auto backupVersion = [](const std::string& id) {
    return [id] { return Text(imdb::db::GetDB(imdb::kAllNodesDB)->HGet(imdb::kUserBackupFileConfig, id)); };
  };
  auto backup = [](const std::string& id, int64_t version) {
    go_protos::BackupFile n;
    n.UserId = id;
    n.BackupType = 2;
    n.Version = version;
    return n.Marshal();
  };

  // With stored set, the same function is read before the forged request, after it, and after the
  // honest one: the first two must agree and the last must differ. With stored null the row is a
  // query, checked by whether an answer comes.
  struct Case {
    const char* name;
    uint64_t id;
    std::string content;
    std::string refusal;                   // the node under test's line for the forged request
    std::function<std::string()> stored;   // what the request changes; null: a query, its answer
    bool direct = false;                   // the head of a client behind its proxy, not a server node's
    std::function<bool(const std::string&)> answer = nullptr;  // the honest answer, when checked
  };
  // The honest request of one row sets the stage for a later one, so the order must be kept: 22002
  // removes the file that 22001 registered, and 405 takes away the node that 404 added. Run alone,
  // either would have nothing to change.
  const std::vector<Case> cases = {
      // First: the push server sees other rows' posts too, later.
      {"21003 clear a login", MSGID_ClearLoginInfo, god + "-machForged-x", "ClearLoginInfo dropped",
       [] { return std::to_string(push->Count("machForged")); }},
      {"22001 register a deleted file", MSGID_imnew_update_del_file, file.Marshal(), "UpdateDelFile dropped",
       delFile},
      {"22002 remove a deleted file", MSGID_imnew_remove_del_file, file.Marshal(), "RemoveDelFile dropped", delFile},
      {"19003 save repair records", MSGID_ImageRepir_List, repair.Marshal(), "ImageRepairHandler save dropped",
       [&] { return Text(allNodes()->Get("IMG" + repair.List[0].NodeId)); }},
      {"7300 machine record", MSGID_imnew_user_proxy, machine("andForged1"), "SetUserProxy dropped",
       machineKnown("andForged1")},
      {"7200 machine record", 7200, machine("andForged2"), "RecDisConnectProxy dropped", machineKnown("andForged2")},
      {"23011 official group", MSGID_imnew_save_official_group_id, officialId, "SaveOfficialGroupId refused",
       official},
      {"23101 common data", MSGID_imnew_get_common_data, common.Marshal(), "CommonData dropped", commonStored},
      {"7208 device data", MSGID_imnew_Get_Device_Notice, devices.Marshal(), "GetDeviceNotice dropped", nullptr},
      {"7206 media to devices", MSGID_imnew_Send_MediaMsg_ToNode, go_protos::PushMsg{}.Marshal(),
       "SendMediaMsgToNode dropped", nullptr},
      {"8092 a non-member asking as a member", MSGID_imnew_get_in_members, members.Marshal(),
       "GetInGroupMembers dropped", nullptr, false, membersAnswer},
      {"7202 a forwarded device record", MSGID_imnew_save_proxy,
       clustermgr::NewForwardMsg(77, record.Marshal(), "god_77_1").Marshal(),
       "DevProxySave: forward from unknown cluster node", [&] { return Devices(deviceUser); }},
      {"7202 a forwarded pruning", MSGID_imnew_save_proxy,
       clustermgr::NewForwardMsg(77, prune.Marshal(), "god_77_2").Marshal(),
       "DevProxySave: forward from unknown cluster node", [&] { return Devices(pruned); }},
      {"7022 a forwarded backup notice", MSGID_imnew_user_backup_file,
       clustermgr::NewForwardMsg(7, backup(user, 4), "god_7_1").Marshal(), "UserBackupFile dropped",
       backupVersion(user)},
      {"7022 a direct backup notice", MSGID_imnew_user_backup_file, backup(god, 4), "UserBackupFile dropped",
       backupVersion(god), true},
      {"404 super node online", rive2duraz::MSGID_SYNC_ONLINE_NODE, node->Proto(), "super node sync refused from",
       flag(superKnown)},
      {"405 super node offline", rive2duraz::MSGID_SYNC_OFFLINE_NODE, rive2duraz::nodestore::address::B58String(node->Idinfo.Id),
       "super node sync refused from", flag(superKnown)},
      {"400 a synchroniser's set", rive2duraz::MSGID_SYNC_SUPER_NODE_INFO, set.Marshal(),
       "super node sync refused from", flag(setKnown)},
  };

  // Sessions taken from the sending nodes' engines let the test write the message head itself. The
  // server node's session carries the forged requests, the god node's the honest direct one.
  auto server = im.server.g->GetEngine().GetSessionAll(rive2duraz::testing::kArea, im.app.raw);
  ASSERT_FALSE(server.empty());
  auto own = im.god.g->GetEngine().GetSessionAll(rive2duraz::testing::kArea, im.app.raw);
  ASSERT_FALSE(own.empty());
  // The ids under which an answer could reach the server node. An answer under an id not listed
  // here would go unnoticed.
  const std::vector<uint64_t> answers = {MSGID_imnew_get_addr_data_recv, MSGID_imnew_set_msg_receipt_new_recv,
                                         MSGID_GlobalBusiness_recv, MSGID_imnew_get_group_member_recv,
                                         clustermgr::MSGID_CLUSTERLOG_DELETE_COMMON_TASK, 219};
  auto answersAtServer = [&] {
    size_t n = 0;
    for (uint64_t id : answers) n += im.server.log->Count(rive2duraz::message_center::version_p2p, id);
    return n;
  };
  // Goes into Hash, 31 fixed bytes plus this one to make 32, and into SendRand, so no two requests
  // built here share a hash. The rows and the direct send stay far below the 255 values it can
  // take.
  uint8_t nonce = 0;
  // The request as the god node's own send would build it; a direct one as
  // a client behind its proxy sends it.
  auto request = [&](const Case& c) {
    Message m;
    m.Head.RecvId = im.app.raw;
    m.Head.RecvSuperId = im.app.raw;
    m.Head.Sender = godAddr;
    // A server node is its own super node, so both ids are equal. A direct request names another
    // super id, which marks the sender as a client behind a proxy.
    m.Head.SenderSuperId = c.direct ? std::string(32, '\x7e') : godAddr;
    m.Head.SenderMachineID = im.god.machine;
    m.Head.Accurate = true;
    m.Body.emplace();
    m.Body->MessageId = c.id;
    m.Body->CreateTime = 1;
    m.Body->Hash = std::string(31, '\x46') + static_cast<char>(++nonce);
    m.Body->SendRand = nonce;
    m.Body->Content = c.content;
    return m;
  };
  auto send = [](const rive2duraz::engine::SessionPtr& s, const Message& m) {
    return s->Send(rive2duraz::message_center::version_p2p, rive2duraz::message_center::HeadProto(m.Head),
                   rive2duraz::message_center::BodyProto(*m.Body), 0s);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.stored ? c.stored() : std::string();
    const size_t seen = answersAtServer();
    Message forged = request(c);
    forged.Head.SenderProxyId = im.server.raw;  // any answer would come to the server node
    // Capturing has to start before the send, or a quick refusal could be logged unseen. Each row
    // has its own capture, so an earlier row's identical line does not count.
    LogCapture log;
    ASSERT_TRUE(send(server[0], forged));
    // The refusal line shows that the request reached its handler. Without it, unchanged data
    // could just mean that nothing had arrived yet.
    EXPECT_TRUE(Eventually([&] { return log.Count(c.refusal) >= 1; })) << c.refusal;
    std::this_thread::sleep_for(100ms);  // anything the handler might still send or store
    EXPECT_EQ(answersAtServer(), seen);
    if (c.stored) {
      EXPECT_EQ(c.stored(), before);
    }

    // The god node's own request.
    if (c.direct) {
      // Sent on the session with the head built above, since the messaging call takes no head and
      // would send as the god node itself.
      ASSERT_TRUE(send(own[0], request(c)));
    } else if (c.stored) {
      ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(c.id, im.app.raw, c.content).err);
    }
    if (c.stored) {
      // The text from before the forged request still serves for comparison, since the check above
      // found it unchanged.
      EXPECT_TRUE(Eventually([&] { return c.stored() != before; }));
      continue;
    }
    // Only the queries get here. The forged query drew no answer to the server node, while this
    // one must be answered within 3 seconds.
    auto r = im.god.area->Messaging().SendP2pMsgWaitRequest(c.id, im.app.raw, c.content, 3s);
    EXPECT_TRUE(r.err) << "no answer";
    if (c.answer) {
      EXPECT_TRUE(c.answer(r.reply.value_or("")));
    }
  }
  // The group's push loop ends once the group is dissolved, before the
  // process's statics go.
  auto dissolved = team.Profile();
  dissolved.Status = "3";
  team.SaveProfile(dissolved);
  EXPECT_TRUE(Eventually([&] { return !group::handler::Registry().Find(team.text); }, 5s));
}

// ---- 7022 ----

go_protos::BackupFile Notice(const std::string& user, int32_t type, int64_t version) {
  go_protos::BackupFile n;
  n.UserId = user;
  n.BackupType = type;
  n.Version = version;
  return n;
}

// Calls the handler on the test's own thread, so the stored version can be checked as soon as this
// returns.
void Direct(const std::string& senderRaw, const go_protos::BackupFile& n) {
  Message m;
  m.Head.Sender = senderRaw;
  m.Head.SenderSuperId = std::string(32, '\x7e');  // a client behind its proxy
  m.Body.emplace();
  m.Body->Content = n.Marshal();
  UserBackupFile(nullptr, {}, m);
}

int64_t StoredVersion(const std::string& user) {
  auto v = imdb::db::GetDB(imdb::kAllNodesDB)->HGet(imdb::kUserBackupFileConfig, user).value();
  // Nothing stored reads as 0, the same as a stored 0, so the tests use versions from 1 up.
  return v ? utils::BytesToInt64(*v) : 0;
}

TEST_F(ChatHandlers, BackupSwitchVersions) {
  imdb::BackupOptions on;
  on.backupRun = true;
  // Process-wide options, set back to their defaults at the end of the test.
  imdb::SetBackupOptions(on);
  const std::string raw = imdb::db::testing::FreshAddress();
  const std::string user = b58::Encode(raw);
  Direct(raw, Notice(user, 2, 1));  // a user never seen: accepted
  EXPECT_EQ(StoredVersion(user), 1);
  // The stored version goes from 1 to 5. The notice of version 3 that follows is below it and
  // changes neither version nor type.
  Direct(raw, Notice(user, 2, 5));
  Direct(raw, Notice(user, 1, 3));  // older: nothing changes
  EXPECT_EQ(StoredVersion(user), 5);
  EXPECT_EQ(bean::UserBackupFileConfig().Get(user), 2);
  // Someone else's notice for the user.
  Direct(imdb::db::testing::FreshAddress(), Notice(user, 1, 9));
  // Version 9 is above 5, so only the sender, who is not the user named in the notice, can be the
  // reason for refusing it.
  EXPECT_EQ(StoredVersion(user), 5);
  // After a restart (table cleared) the type is read back, not the version.
  bean::UserBackupFileConfig().Delete(user);
  EXPECT_EQ(imdb::IsBackupFile(user), 2);
  Direct(raw, Notice(user, 1, 6));  // on: the backups start (no storage client here)
  bean::UserBackupFileConfig().Delete(user);
  EXPECT_EQ(imdb::IsBackupFile(user), 1);
  EXPECT_EQ(StoredVersion(user), 6);
  imdb::SetBackupOptions({});
}

TEST_F(ChatHandlers, ForwardedNoticeIsConfirmedFirst) {
  // Shared with the handler, which may run after the test.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> confirmations;  // guarded by mu
  };
  auto seen = std::make_shared<Seen>();
  // Registered on the god node, because a confirmation goes back to the node that forwarded the
  // notice.
  im.god.area->MessageCenter().router().Register(
      clustermgr::MSGID_CLUSTERLOG_DELETE_COMMON_TASK,
      [seen](auto*, auto&, Message& m) {
        std::lock_guard lock(seen->mu);
        seen->confirmations.push_back(m.Body->GetContent());
      },
      false);
  // Takes the lock itself, so it must not be called by a thread that already holds it.
  const auto count = [&] {
    std::lock_guard lock(seen->mu);
    return seen->confirmations.size();
  };
  const std::string user = b58::Encode(imdb::db::testing::FreshAddress());
  // The hash and the cluster id 7 are what the confirmation has to repeat; the notice travels
  // inside as bytes.
  const auto forward = [&](const std::string& hash, int64_t version) {
    return clustermgr::NewForwardMsg(7, Notice(user, 2, version).Marshal(), hash).Marshal();
  };
  {
    // From a node that is no cluster node: neither confirmed nor taken.
    LogCapture log;
    ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(MSGID_imnew_user_backup_file, im.app.raw, forward("h0", 4)).err);
    ASSERT_TRUE(Eventually([&] { return log.Count("UserBackupFile: forward from an unknown node") == 1; }));
  }
  clustermgr::testing::ScopedClusterManager cluster;
  GodIsClusterNode(cluster);
  ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(MSGID_imnew_user_backup_file, im.app.raw, forward("h1", 4)).err);
  // The confirmation is a message of its own and may arrive before or after the version is seen in
  // the store, so both are waited for.
  ASSERT_TRUE(Eventually([&] { return StoredVersion(user) == 4 && count() == 1; }));
  // Stale inside, still confirmed.
  ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(MSGID_imnew_user_backup_file, im.app.raw, forward("h2", 2)).err);
  // Version 2 is below the stored 4, so only the confirmation shows that this forward was handled.
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  std::lock_guard lock(seen->mu);
  // "h1" being first also shows that "h0", sent while the god node was no cluster node, was never
  // confirmed.
  EXPECT_EQ(seen->confirmations[0], R"({"TaskHash":"h1","ClusterId":7})");
  EXPECT_EQ(seen->confirmations[1], R"({"TaskHash":"h2","ClusterId":7})");
  EXPECT_EQ(StoredVersion(user), 4);
}

// ---- 23333 ----

class RecordingTransfer final : public clustermgr::TaskManagerInfo {
 public:
  utils::Status DelTaskDataForDbV2(const clustermgr::Task& t) override {
    std::lock_guard lock(mu);
    tasks.push_back(t);
    return {};
  }
  std::mutex mu;
  std::vector<clustermgr::Task> tasks;  // guarded by mu
};

TEST_F(ChatHandlers, ReceiptsDeleteTheSendersTasks) {
  go_protos::ReceiptInfo info;
  for (int i = 1; i <= 3; ++i) {
    info.List.emplace_back();
    // The numbers follow the task's index, so each can be checked from its hash alone: "t2" goes
    // with cluster 12 and log index 102.
    info.List.back().ClusterID = 10 + i;
    info.List.back().LogIndex = 100 + i;
    info.List.back().TaskHash = "t" + std::to_string(i);
  }
  auto transfer = std::make_shared<RecordingTransfer>();
  clustermgr::SetTaskManagerTransfer(transfer);
  // From a node the cluster manager does not know, the receipts are dropped.
  clustermgr::testing::ScopedClusterManager cluster;
  Message direct;
  direct.Head.Sender = im.god.raw;
  direct.Body.emplace();
  direct.Body->Content = info.Marshal();
  // The manager is in place but has no nodes listed yet. The handler is called directly and has
  // returned before the list is checked.
  NotifyMasterOkV2(nullptr, {}, direct);
  {
    std::lock_guard lock(transfer->mu);
    EXPECT_TRUE(transfer->tasks.empty());
  }
  GodIsClusterNode(cluster);
  ASSERT_TRUE(im.god.area->Messaging().SendP2pMsg(MSGID_imnew_notify_master_ok, im.app.raw, info.Marshal()).err);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(transfer->mu);
    return transfer->tasks.size() == 3;
  }));
  // The transfer is a global setting and is taken out before the test ends. The local shared
  // pointer keeps the recorded tasks readable.
  clustermgr::SetTaskManagerTransfer(nullptr);
  std::lock_guard lock(transfer->mu);
  std::set<std::string> hashes;
  for (const auto& t : transfer->tasks) {
    // The receipts carry no recipient. It is filled in from the sender, so a node's receipts name
    // only tasks that were meant for it.
    EXPECT_EQ(t.To, im.god.raw);
    hashes.insert(t.Hash);
    const int i = t.Hash.back() - '0';
    EXPECT_EQ(t.ClusterId, 10 + i);
    EXPECT_EQ(t.LogIndex, 100 + i);
  }
  // Compared as a set, since the order of the deletions is not fixed. With three tasks counted
  // above, three different hashes also rule out a duplicate.
  EXPECT_EQ(hashes, (std::set<std::string>{"t1", "t2", "t3"}));
}

}  // namespace
}  // namespace chat_handler_test
}  // namespace zelbim::chat::handler
