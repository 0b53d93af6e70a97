// The front's message, chat, profile, friend, chamber and contact routes
// through a real HTTP client against the real server and routes, the real
// SDK underneath on a loopback area whose proxy (the god node) and server
// node answer from scripts and record what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/group/api/api.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbim/testing/im_area.h"
#include "zelbim/testing/scripted_ids.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/exp/funcs/handler/collect.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/route_services.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/exp/funcs/handler/server.h"
#include "zelbsdk/exp/funcs/handler/testing/http_client.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::exp::funcs::handler {
namespace front_routes_test {
namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::message_center::Message;
namespace b58 = ::keystore::adapter::base58;
namespace api = ::zelbim::chat::api;
namespace gapi = ::zelbim::group::api;

// The reply message id bound to every request scripted through Script. The look-up of server nodes
// is answered separately in SetUp, under its own reply id.
constexpr uint64_t kReply = 19998;
// The instant the routes see as now. Its last three digits are not zero, so an id in seconds
// (1700000123) can't be mistaken for one in milliseconds (1700000123456), and tests can check
// which unit a route uses.
constexpr int64_t kNowMs = 1'700'000'123'456;
// Replies are compared as whole strings, so member order and the empty string in "data" are part
// of what these tests fix.
constexpr const char* kInvalid = R"({"code":500,"msg":"invalid query input","data":""})";

// The message goes in without JSON escaping, so it must not hold quotes or backslashes.
std::string FailBody(std::string_view msg) { return R"({"code":500,"msg":")" + std::string(msg) + R"(","data":""})"; }
// The argument is pasted in as raw JSON. A string therefore needs its own quotes:
// OkBody(R"("OK")") gives "data":"OK", while OkBody("{}") gives an empty object.
std::string OkBody(std::string_view dataJson) {
  return R"({"code":200,"msg":"","data":)" + std::string(dataJson) + "}";
}

// A full set of keys made from a single byte, so each run has the same node ids, signatures and
// ciphers. The Ed25519 pair signs and names the node; the X25519 pair serves the key exchange.
struct Keys {
  std::string edPrivate, edPublic, dhPrivate, dhPublic;
  explicit Keys(char seed) {
    auto k = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
    edPrivate = k.private_key;
    edPublic = k.public_key;
    ::keystore::v1::crypto::Bytes32 d{};
    // The X25519 private key uses the next byte, so the two private keys of one identity differ.
    // For kMe the Ed25519 seed is 32 times 0x11 and this key is 32 times 0x12. A route that mixes
    // up the two pairs then fails its checks.
    d.fill(static_cast<uint8_t>(seed + 1));
    dhPrivate = std::string(d.begin(), d.end());
    auto p = ::keystore::v1::crypto::X25519PublicKey(d);
    dhPublic = std::string(p.begin(), p.end());
  }
  // The raw address, the form found in the To and From fields of the messages that reach the
  // nodes. HTTP bodies carry the Base58 form from Id() instead, so comparing one with the other
  // never matches.
  std::string Addr() const { return rive2duraz::nodestore::BuildAddr(edPublic); }
  std::string Id() const { return b58::Encode(Addr()); }
};

// The caller in these tests. The precomputed chamber values further down belong to exactly this
// seed, so changing it makes them stale.
const Keys kMe('\x11');
const Keys kPeer('\x41');
const Keys kStranger('\x61');

// The identity members of a caller-key request, with the rest appended.
std::string Body(const Keys& k, std::string rest = "", bool withChangePri = true) {
  // Every key goes into the JSON as hex, while the node id is Base58. The rest argument is a list
  // of raw JSON members without a leading comma: Body(k, R"("msg":"x")") ends in ,"msg":"x"}.
  std::string s = R"({"nodeID":")" + k.Id() + R"(","priKey":")" + ::utils::HexEncode(k.edPrivate) +
                  R"(","pubKey":")" + ::utils::HexEncode(k.edPublic) + R"(","curPub":")" +
                  ::utils::HexEncode(k.dhPublic) + "\"";
  // This member carries the private half of curPub. The group routes are called without it, which
  // shows that they do not depend on it.
  if (withChangePri) s += R"(,"changePri":")" + ::utils::HexEncode(k.dhPrivate) + "\"";
  if (!rest.empty()) s += "," + rest;
  return s + "}";
}

// Builds the encoded reply a scripted node gives. With the body argument left out, the record has
// a code and no body, a case the routes have to handle apart from a body that is present.
std::string Resp(uint32_t code, std::optional<std::string> body = std::nullopt) {
  go_protos::RespBase r;
  r.Code = code;
  r.Body = std::move(body);
  return r.Marshal();
}

// Two encodings are nested: the text record is marshalled first and its bytes become the content
// of the chat buffer. Tests use this both as the expected envelope body and, decoded again, as the
// expected JSON of the reply.
std::string TextBuffer(const std::string& text) {
  protos_v8::ContentText t;
  t.Text = text;
  protos_v8::ChatMsgBuffer b;
  b.MsgType = 1;
  b.MsgContent = t.Marshal();
  return b.Marshal();
}

// Reads a reply's "data" back into a typed record so that single fields can be checked. A read
// failure is recorded without stopping the test, and the caller gets whatever was read up to then.
template <typename Record>
Record FromJson(const protort::Json& j) {
  Record r;
  EXPECT_TRUE(r.ReadJson(j, 0).has_value()) << j.dump();
  return r;
}

// The "data" of a reply body.
protort::Json Data(const std::string& body) { return protort::Json::parse(body).at("data"); }

// Only the clock is replaced; the other members stay as a default RouteServices has them. Tests
// that need more start from this value and set further members on it.
RouteServices FixedClock() {
  RouteServices s;
  s.NowMillis = [] { return kNowMs; };
  return s;
}

// Each test gets a running server on a free port, a reader thread for SDK results and scripted
// nodes. The waits, the route services, the result timeout, the message channel and the result
// slots belong to the whole process, so TearDown has to restore the settings, and two of these
// tests must not run at once in one process.
class FrontRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short waits keep tests with a silent node quick. They also stay well below the 20 s result
    // timeout set next, so the SDK's own failure reaches the route first and the client sees
    // "request failed" and not the timeout message.
    api::SetWaits({.business = 2s, .direct = 2s, .domain = 2s, .proxy = 2s});
    ::zelbim::clustermgr::SetGodNodeWait(2s);
    SetResultTimeout(20s);
    SetRouteServices(FixedClock());
    // The local store lives in this test's temporary directory, so no records carry over from one
    // test to the next.
    utils::Init(dir.Sub("ledissdk"));
    // Results left in the process-wide channel by an earlier test are thrown away. This has to
    // happen before the reader starts, or the reader would take them for results of this test.
    while (module::base::CH().TryPop()) {
    }
    // The proxy names the area's server node for any address asked about. Requests that go to a
    // server node and not to the proxy depend on this answer to find their target.
    im.Answer(im.god, ::zelbim::clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997, [this](const Message&) {
      go_protos::NodeAddrRepeated list;
      list.Nodes.emplace_back().Nid = im.server.raw;
      return std::optional<std::string>(list.Marshal());
    });
    // These requests are expected at the proxy, the two bound after this loop at the server node.
    // A request sent to the wrong node meets no script there, so its test fails.
    for (uint64_t id : {api::MSGID_imnew_send_msg, api::MSGID_imnew_upload_userinfo, api::MSGID_set_chamber_data,
                        gapi::MSGID_IMNEW_send_group_msg_v3, api::MSGID_imnew_set_block_stranger,
                        api::MSGID_imnew_save_addr_dataNew}) {
      Script(im.god, id);
    }
    for (uint64_t id : {api::MSGID_imnew_get_userinfo, api::MSGID_get_bind_domain}) Script(im.server, id);
    // The default answers all mean success, but their form differs by request: a bare "ok", a
    // record with code 0, or a record with code 200 and a body. The profile and bound-domain
    // requests get no default, so a test that uses them must set an answer first.
    Answer(api::MSGID_imnew_send_msg, std::string("ok"));
    Answer(api::MSGID_imnew_upload_userinfo, Resp(0));
    Answer(api::MSGID_set_chamber_data, Resp(0));
    Answer(gapi::MSGID_IMNEW_send_group_msg_v3, Resp(200, std::string(8, '\0')));
    Answer(api::MSGID_imnew_set_block_stranger, Resp(0));
    Answer(api::MSGID_imnew_save_addr_dataNew, Resp(0));

    // The reader moves SDK results from the channel to the routes waiting for them. Without it a
    // route such as /SendMsg would wait until its timeout.
    reader = std::jthread([](std::stop_token st) { ReadMsg(st); });
    serving = std::thread([this] { (void)server.Serve(0); });
    // Port 0 lets the system choose a free port, and the server runs on its own thread. Post needs
    // the real number, so SetUp may not return before it is known.
    ASSERT_TRUE(Eventually([&] { return server.Port() != 0; }));
  }
  // May be called twice: tests that read the channel themselves call it early, and TearDown calls
  // it again. The joinable check makes the second call do nothing. After it, a route that waits
  // for a result gets none.
  void StopReader() {
    if (!reader.joinable()) return;
    reader.request_stop();
    reader.join();
  }
  // The server is stopped and its thread joined before the shared settings are reset, so the
  // settings do not change under the serving thread. Stop has to come before join, because the
  // thread ends only when Serve returns.
  void TearDown() override {
    server.Stop();
    serving.join();
    StopReader();
    SetRouteServices({});
    SetResultTimeout(30s);
    api::SetWaits({});
    ::zelbim::clustermgr::SetGodNodeWait(::zelbim::clustermgr::kGodNodeWait);
  }

  void Script(rive2duraz::testing::Peer& node, uint64_t id) { ids.Bind(im, node, id, kReply); }
  void Answer(uint64_t id, std::optional<std::string> a) { ids.Answer(id, std::move(a)); }
  std::vector<std::string> Got(uint64_t id) { return ids.Got(id); }
  size_t AllGot() { return ids.AllGot(); }
  // The user message of the last business request id.
  zelbim::bean::UserMessage LastSent(uint64_t id) {
    return zelbim::bean::ParseUserMessage(ids.LastData(id)).value();
  }
  // The envelope of a private send, opened with the peer's key.
  go_protos::GroupBufMsg Opened(const zelbim::bean::UserMessage& m) {
    // Reverses the sender's steps: hex to cipher, cipher to text, text to envelope. The key comes
    // from the peer's private and the caller's public key, and X25519 gives the sender the same
    // secret from the opposite halves. A failed step is recorded and an empty value passed on, so
    // the test reports it without reading an empty optional.
    auto cipher = ::utils::HexDecode(m.Content);
    EXPECT_TRUE(cipher);
    auto plain = crypt::decryptCBC(cipher.value_or(""), crypt::KeyExchange(kPeer.dhPrivate, kMe.dhPublic));
    EXPECT_TRUE(plain);
    auto env = go_protos::ParseGroupBufMsgText(plain.value_or(""));
    EXPECT_TRUE(env);
    return env.value_or(go_protos::GroupBufMsg());
  }

  // Every call also checks the link between body and status: a body that starts with code 200 must
  // come with HTTP 200, and any other body with HTTP 400, even though the failure bodies say 500.
  // A failed connection gives an empty string, which then fails the caller's own comparison too.
  std::string Post(std::string_view path, const std::string& body) {
    auto r = testing::HttpCall("127.0.0.1", server.Port(), verb::post, std::string(path), body);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, r->body.starts_with(R"({"code":200)") ? 200u : 400u) << r->body;
    return r->body;
  }

  zelbim::testing::ScriptedIds ids;  // before the area: its handlers use it
  ::utils::testutil::TempDir dir{"frontroutes"};
  zelbim::testing::ImArea im;
  // Members are destroyed in reverse order, so the reader goes before the server, and the server
  // before the area it talks to. Keep this order when adding members.
  ApiServer server{ApiRoutes()};
  std::thread serving;
  std::jthread reader;
};

// Looks at each send from both ends: the JSON the client gets back, and the message the proxy
// received, decrypted with the peer's key.
TEST_F(FrontRoutes, PrivateSendsCarryTheChatBufferAndSeconds) {
  const std::string peer = R"("toId":")" + kPeer.Id() + R"(","toPuk":")" + ::utils::HexEncode(kPeer.dhPublic) + "\"";
  // An empty text is a valid message and has to travel the same way as a filled one, not be
  // refused as missing input.
  for (const std::string msg : {"hello there", ""}) {
    SCOPED_TRACE(msg);
    const std::string reply = Post("/SendMsg", Body(kMe, R"("msg":")" + msg + "\"," + peer));
    protos_v8::ChatMsgBuffer want;
    // The expected buffer is decoded from its own bytes, so its JSON shows what survives the
    // encoding, just as in the reply.
    ASSERT_TRUE(want.Unmarshal(TextBuffer(msg)));
    EXPECT_EQ(reply, OkBody(want.ToJson()));
    auto m = LastSent(api::MSGID_imnew_send_msg);
    // The outer message type and the envelope's Cmd are separate values: here 99 outside and "10"
    // inside. For /SendPriMsg below both are 44.
    EXPECT_EQ(m.MsgType, 99);
    EXPECT_EQ(m.To, kPeer.Addr());
    auto env = Opened(m);
    EXPECT_EQ(env.Cmd, "10");
    EXPECT_EQ(env.Hash.size(), 36u);
    EXPECT_EQ(env.GetBody(), TextBuffer(msg));
  }

  // The proxy's reply decides: anything but "ok" is a refusal.
  Answer(api::MSGID_imnew_send_msg, std::string("OK"));
  EXPECT_EQ(Post("/SendMsg", Body(kMe, R"("msg":"x",)" + peer)), FailBody("request failed"));
  // Later sends in this test must succeed again, so the accepting answer is put back.
  Answer(api::MSGID_imnew_send_msg, std::string("ok"));

  // The SDK's refusals: after the slot for /SendMsg, which is gone again.
  const size_t sent = AllGot();
  const std::string noPeerKey = R"("msg":"x","toId":")" + kPeer.Id() + "\"";
  // First the recipient's id is missing, then its key. Both routes must refuse without it, though
  // the front itself let the request through.
  EXPECT_EQ(Post("/SendMsg", Body(kMe, R"("msg":"x","toPuk":")" + ::utils::HexEncode(kPeer.dhPublic) + "\"")),
            FailBody("faild"));
  EXPECT_EQ(Post("/SendMsg", Body(kMe, noPeerKey)), FailBody("faild"));
  EXPECT_EQ(Post("/SendPriMsg", Body(kMe, noPeerKey)), FailBody("faild"));
  EXPECT_EQ(ResultChan().Size(), 0u);
  // Proving that nothing was sent needs a pause: a stray request would reach the nodes a little
  // later, and an immediate count could miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(AllGot(), sent);

  // The private-message type: answered at once, sent as type 44; its result
  // (read here in place of the front's reader) carries the id in seconds.
  StopReader();
  const size_t before = Got(api::MSGID_imnew_send_msg).size();
  EXPECT_EQ(Post("/SendPriMsg", Body(kMe, R"("msg":"psst",)" + peer)), OkBody(R"("OK")"));
  // With the reader stopped, this test is the channel's only consumer. The result is waited for
  // because the route answered without it.
  auto item = module::base::CH().PopFor(5s);
  ASSERT_TRUE(item);
  auto parsed = utils::ParseP2PMessage(item->Msg);
  ASSERT_TRUE(parsed);
  const utils::P2PMessage& rec = *parsed;
  // Integer division drops the milliseconds: 1700000123456 / 1000 = 1700000123.
  EXPECT_EQ(rec.Id, kNowMs / 1000);
  EXPECT_EQ(rec.Reach, "true");
  ASSERT_EQ(Got(api::MSGID_imnew_send_msg).size(), before + 1);
  auto m = LastSent(api::MSGID_imnew_send_msg);
  EXPECT_EQ(m.MsgType, 44);
  auto env = Opened(m);
  EXPECT_EQ(env.Cmd, "44");
  EXPECT_EQ(env.GetBody(), TextBuffer("psst"));
  // The same hash in the result and in the message on the wire shows that both belong to one send.
  EXPECT_EQ(go_protos::ParseGroupBufMsgText(rec.Message)->Hash, env.Hash);
}

// The fixed clock gives all fifty sends the same time, so time alone can't tell them apart. Each
// text is different, and a swapped answer shows up as a reply with another client's text.
TEST_F(FrontRoutes, FiftyConcurrentSendsEachGetTheirOwnAnswer) {
  const std::string peer = R"("toId":")" + kPeer.Id() + R"(","toPuk":")" + ::utils::HexEncode(kPeer.dhPublic) + "\"";
  // Sized before the threads start. Each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> replies(50);
  {
    // The inner scope joins all clients when the vector is destroyed, so the replies are complete
    // before they are compared.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 50; ++i) {
      // The index is captured by value, since the loop variable changes while the threads run.
      clients.emplace_back([&, i] {
        replies[i] = Post("/SendMsg", Body(kMe, R"("msg":"m)" + std::to_string(i) + "\"," + peer));
      });
    }
  }
  for (int i = 0; i < 50; ++i) {
    protos_v8::ChatMsgBuffer want;
    ASSERT_TRUE(want.Unmarshal(TextBuffer("m" + std::to_string(i))));
    EXPECT_EQ(replies[i], OkBody(want.ToJson())) << i;
  }
  // Exactly fifty: no send was lost and none was repeated. The empty slot table shows that each
  // request also cleaned up after itself.
  EXPECT_EQ(Got(api::MSGID_imnew_send_msg).size(), 50u);
  EXPECT_EQ(ResultChan().Size(), 0u);
}

TEST_F(FrontRoutes, CallerKeyRefusalsSendNothing) {
  std::string otherPri = ::utils::HexEncode(kStranger.edPrivate);
  const std::string peer = R"("toId":")" + kPeer.Id() + R"(","toPuk":")" + ::utils::HexEncode(kPeer.dhPublic) + "\"";
  const std::string mine = ::utils::HexEncode(kMe.edPublic);
  // Like Body, but with the node id, private key and public key chosen separately, so that one of
  // them can contradict the others. curPub stays the caller's own.
  auto with = [&](std::string nodeId, std::string pri, std::string pub, std::string rest) {
    return R"({"nodeID":")" + nodeId + R"(","priKey":")" + pri + R"(","pubKey":")" + pub + R"(","curPub":")" +
           ::utils::HexEncode(kMe.dhPublic) + "\"," + rest + "}";
  };
  const std::string priMe = ::utils::HexEncode(kMe.edPrivate);
  const std::string group = R"("toId":")" + b58::Encode(std::string(32, '\x46')) + "\"";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  // Most rows change one thing in a request that would otherwise fit its route, so the name tells
  // what is being refused. In the non-Base58 row, "0OIl" replaces the first four characters of a
  // real id. Base58 leaves out just these four, so decoding must fail while the length stays the
  // same.
  const Case cases[] = {
      {"pubKey of another node id", "/SendMsg", with(kPeer.Id(), priMe, mine, peer)},
      {"priKey of another key", "/SendMsg", with(kMe.Id(), otherPri, mine, peer)},
      {"non-Base58 node id", "/SendMsg", with("0OIl" + kMe.Id().substr(4), priMe, mine, peer)},
      {"changePri of another key", "/SendPriMsg",
       with(kMe.Id(), priMe, mine, peer + R"(,"changePri":")" + ::utils::HexEncode(kPeer.dhPrivate) + "\"")},
      {"group send under another id", "/SendGroupMsg", with(kPeer.Id(), priMe, mine, group)},
      {"no operation member", "/DelGroupChat", Body(kMe, group + R"(,"data":{"group_id":"g"})", false)},
      {"no data", "/DelGroupChat", Body(kMe, group, false)},
      {"friend request under another key", "/AddFriend", with(kMe.Id(), otherPri, mine, R"("data":{})")},
      {"profile names another key", "/UpdateUserInfo",
       R"({"nodeID":")" + kMe.Id() + R"(","priKey":")" + priMe + R"(","data":{"version":"1","pubCurve":")" +
           ::utils::HexEncode(kPeer.edPublic) + "\"}}"},
      {"chamber without block", "/SetNewChamberData",
       Body(kMe, R"("data":{"list":[{"pwd":"p","body":{"config":{}}}]})")},
      {"chamber without config", "/SetNewChamberData",
       Body(kMe, R"("data":{"list":[{"pwd":"p","body":{"block":{}}}]})")},
      {"chamber without body", "/SetNewChamberData", Body(kMe, R"("data":{"list":[{"pwd":"p"}]})")},
      {"chamber without passwords", "/SetNewChamberData",
       Body(kMe, R"("data":{"list":[{"body":{"block":{},"config":{}}}]})")},
      {"empty chamber list", "/SetNewChamberData", Body(kMe, R"("data":{"list":[]})")},
      {"receipt without to", "/PassFriendRecv",
       R"({"priKey":")" + priMe + R"(","from":{"c_id":")" + kMe.Id() + R"(","c_pub_key":")" + mine + "\"}}"},
      {"receipt from another key", "/PassFriendRecv",
       R"({"priKey":")" + otherPri + R"(","from":{"c_id":")" + kMe.Id() + R"(","c_pub_key":")" + mine +
           R"("},"to":{}})"},
      {"contact update without to", "/UpdateFriendInfo", R"({"cmd":"1004","from":{"c_id":"x"}})"},
      {"login data of another cmd", "/UpdateLoginAddressData", R"({"cmd":"1005","nodeID":"x"})"},
  };
  const size_t before = AllGot();
  // All rows share one error text, so a client can't learn from it which check failed. The row's
  // name is printed to tell the cases apart here.
  for (const auto& c : cases) EXPECT_EQ(Post(c.path, c.body), kInvalid) << c.name;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(AllGot(), before);
  EXPECT_EQ(ResultChan().Size(), 0u);
}

TEST_F(FrontRoutes, IdentityTableRoutesAndPlaceholders) {
  struct Case {
    const char* path;
    std::string body, want;
  };
  // The answer when the host holds no node for the given id. These services set no FindNode, so
  // even kMe's well-formed id is not found, whatever keys exist in the test.
  const std::string empty = FailBody(kMsgNodeInfoEmpty);
  const Case cases[] = {
      {"/MessageDataRecv", R"({"nodeID":")" + kMe.Id() + R"(","content":"c"})", empty},
      {"/DelSingleChat", R"({"nodeID":")" + kMe.Id() + R"(","toId":"x"})", empty},
      {"/GetLocalInfo", R"({"nodeID":")" + kMe.Id() + R"("})", empty},
      {"/SetBlockStranger", R"({"from":")" + kMe.Id() + R"(","to":"y","action":1})", empty},
      {"/GetNodeBindDomain", R"({"id":")" + kMe.Id() + R"(","version":3})", empty},
      {"/UpdateFriendInfo", R"({"cmd":"1005","from":{"c_id":"x"},"to":{}})", empty},
      {"/UpdateLoginAddressData", R"({"cmd":"1016","nodeID":"x"})", empty},
      {"/SetBlockStranger", R"({"action":"one"})", kInvalid},
      {"/LoadInitData", "{}", OkBody(R"("OK")")},
      {"/LoadInitData", R"({"nodeID":"n","data":{"contactVersion":3,"groupListVersion":[]}})", OkBody(R"("OK")")},
      {"/LoadUserDataBatch", R"({"data":{"TypeParam":2}})", OkBody(R"("OK")")},
      {"/LoadUserDataBatch", R"({"data":{"TypeParam":"2"}})", kInvalid},
      {"/LoadInitData", "[]", kInvalid},
  };
  // The rows with kInvalid show that wrong JSON types are caught before the look-up: "one" for a
  // number, "2" for the number 2, and an array where an object is expected. The two load routes
  // answer "OK" even for an empty object.
  for (const auto& c : cases) EXPECT_EQ(Post(c.path, c.body), c.want) << c.path << " " << c.body;
}

TEST_F(FrontRoutes, GroupSendAndGroupChatDeletion) {
  const std::string group = b58::Encode(std::string(32, '\x46'));
  // The recipient is a Base58 group id and no peer key is given, unlike a private send.
  const std::string reply = Post("/SendGroupMsg", Body(kMe, R"("msg":"to all","toId":")" + group + "\"", false));
  protos_v8::ChatMsgBuffer want;
  ASSERT_TRUE(want.Unmarshal(TextBuffer("to all")));
  EXPECT_EQ(reply, OkBody(want.ToJson()));
  ASSERT_EQ(Got(gapi::MSGID_IMNEW_send_group_msg_v3).size(), 1u);
  // Sent as the caller's own test device, not as this machine.
  EXPECT_EQ(LastSent(gapi::MSGID_IMNEW_send_group_msg_v3).MachineId, kMe.Id() + "-test-api");

  // Several members here must not come through: the member list, the group info, the creation time
  // 5, the "1" in gIsEditNice and cur_puk. Their values differ from the expected ones, so a route
  // that copies the client's input unchanged is noticed.
  const std::string op = R"("data":{"group_id":"gid-1","group_operation_types":26,"group_member":[{"member_id":"z"}],)"
                         R"("groupInfo":{"nick_name":"n"},"operationMember":{"member_id":"mem","member_status":1,)"
                         R"("member_img":"img","nick_name":"nick","member_edpuk":"ed","inviteId":"inv",)"
                         R"("create_time":5,"gIsEditNice":"1","cur_puk":"cp"}})";
  const std::string del = Post("/DelGroupChat", Body(kMe, R"("msg":"unused","toId":")" + group + "\"," + op, false));
  ASSERT_TRUE(del.starts_with(R"({"code":200)")) << del;
  auto got = FromJson<go_proto::GroupOperationContent>(Data(del));
  EXPECT_EQ(got.GroupId, "gid-1");
  EXPECT_EQ(static_cast<int>(got.GroupOperationTypes), 26);
  // Only the acting member is carried on; the list and the group info from the client are dropped.
  EXPECT_TRUE(got.GroupMember.empty());
  EXPECT_FALSE(got.GroupInfo);
  ASSERT_TRUE(got.OperationMember);
  const auto& m = *got.OperationMember;
  // The client gave no group id inside operationMember. It is filled in from the group_id of the
  // operation.
  EXPECT_EQ(m.GroupId, "gid-1");
  EXPECT_EQ(m.MemberId, "mem");
  EXPECT_EQ(static_cast<int>(m.MemberStatus), 1);
  EXPECT_EQ(m.MemberImg, "img");
  EXPECT_EQ(m.NickName, "nick");
  EXPECT_EQ(m.MemberEdpuk, "ed");
  EXPECT_EQ(m.InviteId, "inv");
  EXPECT_EQ(m.CreateTime, kNowMs);  // milliseconds, not the client's
  // The client sent "1", so this shows that the route sets the value itself.
  EXPECT_EQ(m.GIsEditNice, "0");
  EXPECT_FALSE(m.CurPuk);
  EXPECT_EQ(Got(gapi::MSGID_IMNEW_send_group_msg_v3).size(), 2u);
  EXPECT_EQ(LastSent(gapi::MSGID_IMNEW_send_group_msg_v3).MachineId, kMe.Id() + "-test-api");

  // An empty group id is the SDK's refusal.
  EXPECT_EQ(Post("/SendGroupMsg", Body(kMe, R"("msg":"x")", false)), FailBody("faild"));
  // Still two, one from the send and one from the deletion: the refused request added nothing.
  EXPECT_EQ(Got(gapi::MSGID_IMNEW_send_group_msg_v3).size(), 2u);
}

TEST_F(FrontRoutes, FriendRequestAndProfileUpload) {
  // There is no toId in this body. The address comes from cId inside "data", which the check on To
  // below confirms.
  const std::string reply = Post("/AddFriend", Body(kMe, R"("toPuk":")" + ::utils::HexEncode(kPeer.dhPublic) +
                                                             R"(","data":{"nic":"me","remark":"hi","cId":")" +
                                                             kPeer.Id() + "\"}"));
  go_protos::AddFriendMsg want;
  want.Nic = "me";
  want.Remark = "hi";
  want.CId = kPeer.Id();
  EXPECT_EQ(reply, OkBody(want.ToJson()));
  auto m = LastSent(api::MSGID_imnew_send_msg);
  EXPECT_EQ(m.To, kPeer.Addr());
  auto env = Opened(m);
  EXPECT_EQ(env.Cmd, "11");
  // The record is compared as bytes, so a field added or changed on the way would fail here even
  // if the JSON reply looked right.
  EXPECT_EQ(env.GetBody(), want.Marshal());

  // Inside the profile the names are laid out differently from Body: pubKey holds the X25519 key
  // and pubCurve the Ed25519 key. The latter must match priKey, as the case with another key among
  // the refusals shows.
  auto profile = [&](std::string version) {
    return R"({"nodeID":")" + kMe.Id() + R"(","priKey":")" + ::utils::HexEncode(kMe.edPrivate) +
           R"(","data":{"nic":"Me","version":")" + version + R"(","pubKey":")" + ::utils::HexEncode(kMe.dhPublic) +
           R"(","pubCurve":")" + ::utils::HexEncode(kMe.edPublic) + "\"}}";
  };
  const std::string up = Post("/UpdateUserInfo", profile("41"));
  ASSERT_TRUE(up.starts_with(R"({"code":200)")) << up;
  auto info = FromJson<go_protos::UserInfoMsg>(Data(up));
  EXPECT_EQ(info.Nic, "Me");
  EXPECT_EQ(info.Version, "41");
  auto sent = LastSent(api::MSGID_imnew_upload_userinfo);
  // The upload carries the client's version plus one, "41" becoming 42, while the profile text
  // itself and the reply keep "41".
  EXPECT_EQ(sent.Version, 42u);
  EXPECT_EQ(sent.From, kMe.Addr());
  EXPECT_EQ(sent.Content, info.Marshal());
  EXPECT_TRUE(sent.Verify_UserMsg());

  const size_t uploads = Got(api::MSGID_imnew_upload_userinfo).size();
  // The version must be a whole number that fits: empty text, a trailing letter and a fraction are
  // refused. The last value has twenty digits and exceeds the largest 64-bit number,
  // 18446744073709551615.
  for (const char* bad : {"", "4x", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(Post("/UpdateUserInfo", profile(bad)), FailBody("faild")) << bad;
  }
  // These refusals come after the front accepted the request, so it also matters that no result
  // slot is left behind.
  EXPECT_EQ(ResultChan().Size(), 0u);
  EXPECT_EQ(Got(api::MSGID_imnew_upload_userinfo).size(), uploads);
}

// A published profile of owner, signed with signer's key, carrying info.
std::string Published(const Keys& owner, const Keys& signer, const go_protos::UserInfoMsg& info) {
  // The owner supplies the address and the signer supplies the key and signature. With two
  // different identities the signature still fits the enclosed key, and only comparing that key
  // with the owner shows the forgery.
  zelbim::bean::UserMessage p;
  p.To = owner.Addr();
  p.EDPuk = signer.edPublic;
  p.CurPuk = owner.dhPublic;
  p.Version = 3;
  p.Content = info.Marshal();
  p.Time = 1234;
  // Signing comes last, because the signed bytes are taken from the fields as they stand at this
  // moment.
  p.Sign = crypt::Sign(signer.edPrivate, p.SignProto());
  return p.Proto().value();
}

TEST_F(FrontRoutes, ProfileFetch) {
  // Shorter than the fixture's waits, to keep a fetch that gets no usable answer brief. TearDown
  // restores the defaults.
  api::SetWaits({.business = 500ms, .direct = 500ms, .domain = 500ms, .proxy = 500ms});
  go_protos::UserInfoMsg info;
  info.Nic = "Peer";
  info.PubCurve = ::utils::HexEncode(kPeer.edPublic);
  const std::string ask = R"({"addrNet":")" + kPeer.Id() + R"("})";
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::string want;
  };
  const Case cases[] = {
      {"published", Published(kPeer, kPeer, info), OkBody(info.ToJson())},
      {"unknown address", std::string(), OkBody("{}")},
      {"forged under another key", Published(kPeer, kStranger, info), FailBody("request failed")},
  };
  for (const auto& c : cases) {
    Answer(api::MSGID_imnew_get_userinfo, c.answer);
    // A new capture for each case, so the count of one covers only this fetch and would show a
    // repeated or missing log line.
    rive2duraz::engine::testing::LogCapture log;
    EXPECT_EQ(Post("/GetUserinfo", ask), c.want) << c.name;
    EXPECT_EQ(log.Count("get user info hash: "), 1) << c.name;
  }
  // An id that is not Base58 and an empty id are both refused by the SDK with its own message.
  EXPECT_EQ(Post("/GetUserinfo", R"({"addrNet":"0OIl"})"), FailBody("faild"));
  EXPECT_EQ(Post("/GetUserinfo", R"({"addrNet":""})"), FailBody("faild"));
  EXPECT_EQ(ResultChan().Size(), 0u);
}

// Independent values (python3 hashlib, cryptography) for kMe's keys: the
// chamber key from the private key and node id, each password's clear-key
// cipher, its hash and the private key under the password's wallet key.
constexpr const char* kPwClr = "FU2HuELDs8dUAVxMWXEttw==";
// The kPw values belong to the password "pw-one" and the kOld values to "old-two"; the chamber
// test sends both.
constexpr const char* kPwHash = "495f1d1a60659304a614899e9637cb6ab73cd5ea9883f03482741675d8835365";
constexpr const char* kPwWallet =
    "NJii5uLDobFAu2ZLvEanrLTyR3O8J6BEibelXVCSCrD88OoXCb0w73oo8Y92yuI0LZHO1s854s0sMmwCusThpbXZ3pFRwufoOda3VCBLZH0=";
constexpr const char* kOldClr = "ClbO+ljR1sRXAl9PWnIutA==";
constexpr const char* kOldHash = "ab67a0502b38adac2e5c2ae916ccba3304a3b7232621a11d96d6e4376f41b9e8";
constexpr const char* kOldWallet =
    "6TAxNorCLiiw1z2tu+rKSE5f4H1uPq7PMpZoYUj/0M0M4lRgI3nxm+8BzOqKq9MpkLXt5QDsPXM3VugPgdw0T2S5PvsUUA4s5LVNrHxnq0o=";

// Accepts exactly 32 lower-case hex digits. Capitals, dashes or another length fail, so it tells a
// generated id from a given one such as "cfg-1" or "blk".
bool IsRecordId(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(FrontRoutes, ChamberData) {
  // If the seed or the address rule changes, the test stops here with a clear cause and not later
  // with unequal ciphers.
  ASSERT_EQ(kMe.Id(), "HpLCXK3uA5sJtjEKWfvJHnu5atxvXPyH11xZbbAUYGhK");  // the node id of the vectors
  // The first chamber gives a new password and an empty block id, the second an old password and a
  // block id of its own. Members with the text "ignored" must be replaced by computed values. The
  // notices are arranged so that an id given once has to reach the ones after it, even in the next
  // chamber.
  const std::string items =
      R"("data":{"version":9,"rawContent":"ignored","list":[)"
      R"({"id":"x","pwd":"pw-one","version":4,"body":{"block":{"b_id":"","b_name":"first","c_pfp":2,)"
      R"("b_clr_pwd":"ignored","u_apply_count":3,"b_state":1},"config":{"id":"cfg-1","b_num":5,"b_hide":1,)"
      R"("b_id":"ignored"},"notices":[{"id":"n1","bmn_cry":"c1","bmn_order":1},{"bmn_type":2},{"bmn_cry":"c3"}]}},)"
      R"({"oldPwd":"old-two","version":5,"members":[{"id":"m","body":"AQI="}],)"
      R"("body":{"block":{"b_id":"not-first","b_name":"second"},"config":{},"notices":[{}]}}]})";
  std::string reply;
  {
    // The capture covers just this request, so the search for secrets looks at what the route and
    // the SDK logged for it.
    rive2duraz::engine::testing::LogCapture log;
    reply = Post("/SetNewChamberData", Body(kMe, items));
    // Neither the passwords nor the keys reach a log line.
    for (const std::string& secret : {std::string("pw-one"), std::string("old-two"), ::utils::HexEncode(kMe.edPrivate),
                                      ::utils::HexEncode(kMe.dhPrivate)}) {
      EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
    }
  }
  ASSERT_TRUE(reply.starts_with(R"({"code":200)")) << reply;
  ASSERT_EQ(Got(api::MSGID_set_chamber_data).size(), 1u);
  auto list = FromJson<go_proto::ChamberDataList>(Data(reply));
  ASSERT_EQ(list.List.size(), 2u);
  EXPECT_EQ(list.Version, 9);
  EXPECT_EQ(list.GetRawContent(), list.List[1].Marshal());  // the last chamber
  // The first block came with an empty id, so this one was generated. The checks below expect the
  // same id everywhere, including the second chamber, whose own "not-first" is overridden.
  const std::string bid = list.List[0].Id;
  EXPECT_TRUE(IsRecordId(bid)) << bid;
  const std::string now = std::to_string(kNowMs);

  struct Want {
    std::string pwd, oldPwd, clr, wallet, name;
    int64_t version;
  };
  // Each password's hash goes only into the field it was given for, and the other stays empty: Pwd
  // for the first chamber, OldPwd for the second. The clear-key cipher and the wallet value are
  // filled in either way, from whichever password is there.
  const Want wants[] = {{kPwHash, "", kPwClr, kPwWallet, "first", 4}, {"", kOldHash, kOldClr, kOldWallet, "second", 5}};
  std::vector<go_proto::P2PBlockItemInfo> bodies;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& c = list.List[i];
    const Want& w = wants[i];
    EXPECT_EQ(c.Id, bid);  // one block id for every item
    EXPECT_EQ(c.Pwd, w.pwd);
    EXPECT_EQ(c.OldPwd, w.oldPwd);
    EXPECT_EQ(c.Version, w.version);
    EXPECT_EQ(c.NodeId, kMe.Id());
    // The second chamber came with a member; the route does not pass it on.
    EXPECT_TRUE(c.Members.empty());
    go_proto::P2PBlockItemInfo item;
    ASSERT_TRUE(item.Unmarshal(c.GetBody()));
    // Both parts are optional in the record, so this must hold before the lines below read through
    // them.
    ASSERT_TRUE(item.Block && item.Config);
    EXPECT_EQ(item.Block->BId, bid);
    EXPECT_EQ(item.Block->BName, w.name);
    EXPECT_EQ(item.Block->BClrPwd, w.clr);
    EXPECT_EQ(item.Block->BLoginPwd, w.pwd);
    EXPECT_EQ(item.Block->BOldPwd, w.oldPwd);
    EXPECT_EQ(item.Block->BWalletPwd, w.wallet);
    EXPECT_EQ(item.Block->CreatedTime, now);
    EXPECT_EQ(item.Block->UpdatedTime, now);
    EXPECT_EQ(item.Config->BId, bid);
    EXPECT_EQ(item.Config->CreatedTime, now);
    bodies.push_back(std::move(item));
  }
  EXPECT_EQ(bodies[0].Block->CPfp, 2);
  EXPECT_EQ(bodies[0].Block->UApplyCount, 3);
  EXPECT_EQ(bodies[0].Block->BState, 1);
  EXPECT_EQ(bodies[0].Config->Id, "cfg-1");
  EXPECT_EQ(bodies[0].Config->BNum, 5);
  EXPECT_EQ(bodies[0].Config->BHide, 1);
  // The second config had no id and gets a generated one, while the first kept "cfg-1".
  EXPECT_TRUE(IsRecordId(bodies[1].Config->Id));
  // Notices without id take the latest id before them, across items.
  ASSERT_EQ(bodies[0].Notices.size(), 3u);
  ASSERT_EQ(bodies[1].Notices.size(), 1u);
  // Only the first notice had an id. The next two take "n1" from it, and so does the single notice
  // of the second chamber, because the last id seen is not reset between chambers.
  for (const auto* n : {&bodies[0].Notices[0], &bodies[0].Notices[1], &bodies[0].Notices[2], &bodies[1].Notices[0]}) {
    EXPECT_EQ(n->Id, "n1");
    EXPECT_EQ(n->BId, bid);
    EXPECT_EQ(n->CreatedTime, now);
  }
  EXPECT_EQ(bodies[0].Notices[1].BmnType, 2);
  EXPECT_EQ(bodies[0].Notices[2].BmnCry, "c3");

  // No notice with an id: one generated id for all of them; a given block id
  // of the first item is kept.
  const std::string second = Post(
      "/SetNewChamberData",
      Body(kMe, R"("data":{"list":[{"pwd":"p","body":{"block":{"b_id":"blk"},"config":{},"notices":[{},{}]}},)"
                R"({"pwd":"q","body":{"block":{},"config":{},"notices":[{}]}}]})"));
  ASSERT_TRUE(second.starts_with(R"({"code":200)")) << second;
  auto list2 = FromJson<go_proto::ChamberDataList>(Data(second));
  ASSERT_EQ(list2.List.size(), 2u);
  std::set<std::string> ids;
  for (const auto& c : list2.List) {
    // The second chamber gave no block id and takes "blk" from the first.
    EXPECT_EQ(c.Id, "blk");
    go_proto::P2PBlockItemInfo item;
    ASSERT_TRUE(item.Unmarshal(c.GetBody()));
    for (const auto& n : item.Notices) ids.insert(n.Id);
  }
  // Three notices in two chambers end up in a set of one, so the id is generated once per request,
  // not once per notice or chamber.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(IsRecordId(*ids.begin()));
}

TEST_F(FrontRoutes, FriendReceiptBuild) {
  // The receipt entry under caller keys is not part of the SDK here: a
  // stand-in records what the route hands over and queues it back as the
  // SDK would on success.
  std::mutex m;
  std::vector<std::tuple<std::string, go_proto::P2PFriendInfo, go_proto::P2PFriendInfo, std::string>> calls;
  RouteServices s;
  s.NowMillis = [] { return kNowMs; };
  // Runs on a server thread, hence the lock around the recorded calls. It is the hook for callers
  // that bring their own key, so the private key comes in as an argument.
  s.MessageDataRecvWithApi2 = [&](const std::string& content, const go_proto::P2PFriendInfo& from,
                                  const go_proto::P2PFriendInfo& to, std::string_view pri) {
    {
      std::lock_guard lock(m);
      calls.emplace_back(content, from, to, std::string(pri));
    }
    utils::P2PMessage rec;
    rec.Type = 5;
    rec.Reach = "true";
    rec.Message = content;
    // The result goes into the same channel the SDK uses, so the reader delivers it to the waiting
    // route in the normal way. The record has no Id set, and the route still gets its answer.
    module::base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, rec.Json(), 0));
    return true;
  };
  SetRouteServices(s);
  // Four different times (111, 112, 221, 222) show which of them survive. The inner key, content
  // and node id in "data" are placeholders that the route must replace.
  const std::string body = R"({"priKey":")" + ::utils::HexEncode(kMe.edPrivate) + R"(","cmd":1003,"from":{"c_id":")" +
                           kMe.Id() + R"(","c_pub_key":")" + ::utils::HexEncode(kMe.edPublic) +
                           R"(","c_nic":"me","created_time":"111","updated_time":"112"},"to":{"c_id":")" +
                           kPeer.Id() + R"(","c_nic":"peer","created_time":"221","updated_time":"222"},)"
                           R"("data":{"type":"friend","version":7,"op_type":1,"tagType":2,"isAsync":true,)"
                           R"("inner_key":"dropped","content":"AQI=","node_id":"AQI="}})";
  const std::string reply = Post("/PassFriendRecv", body);
  ASSERT_TRUE(reply.starts_with(R"({"code":200)")) << reply;
  ASSERT_EQ(calls.size(), 1u);
  auto& [content, from, to, pri] = calls[0];
  EXPECT_EQ(pri, ::utils::HexEncode(kMe.edPrivate));
  // Only the sender's creation time is kept. Its update time and both of the recipient's times
  // become the current time.
  EXPECT_EQ(from.CreatedTime, "111");
  EXPECT_EQ(from.UpdatedTime, std::to_string(kNowMs));
  EXPECT_EQ(to.CreatedTime, std::to_string(kNowMs));
  EXPECT_EQ(to.UpdatedTime, std::to_string(kNowMs));
  EXPECT_EQ(to.CNic, "peer");

  // The receipt record, built here independently and compared by bytes.
  go_proto::P2PSyncFriendInfo pair;
  // Uses the two recorded contacts with their new times, which were checked just above, so the
  // rest of the record can be compared byte by byte.
  pair.To = to;
  pair.From = from;
  go_proto::P2PAddressData addr;
  addr.Type = "friend";
  // The key is built from both ids, the recipient's first. The client's "dropped" must not appear.
  addr.InnerKey = FormatAddr(kPeer.Id(), kMe.Id());
  addr.Content = pair.Marshal();
  addr.Version = 7;
  addr.OpType = 1;
  addr.TagType = 2;
  addr.IsAsync = true;
  go_protos::MessageDataRecv want;
  want.Cmd = 2;
  auto& up = want.ToBeUploadDataList.emplace_back();
  // The client's command 1003 belongs to the inner upload entry; the receipt around it has its own
  // command, 2.
  up.Cmd = 1003;
  up.Body = addr.Marshal();
  up.From = kMe.Id();
  up.To = kPeer.Id();
  auto env = go_protos::ParseGroupBufMsgText(content);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Cmd, "81");
  EXPECT_EQ(env->GetBody(), want.Marshal());
  EXPECT_EQ(reply, OkBody(want.ToJson()));

  // The SDK's own entry: nobody here answers the receipt, so the request fails and its slot goes.
  SetRouteServices(FixedClock());
  EXPECT_EQ(Post("/PassFriendRecv", body), FailBody("request failed"));
  EXPECT_EQ(ResultChan().Size(), 0u);
}

// A host whose table holds an identity: the routes act for it.
TEST_F(FrontRoutes, HeldIdentityRoutes) {
  // A node with the caller's keys, so messages sent through it can be opened by Opened just like
  // those sent with keys in the request.
  auto held = std::make_shared<module::im::testing::FakeNode>();
  held->db = utils::LocalDb();
  held->edPrivate = kMe.edPrivate;
  held->edPublic = kMe.edPublic;
  held->dhPrivate = kMe.dhPrivate;
  const std::string self = held->OwnB58();
  RouteServices s = FixedClock();
  // Only this one id is found. For any other id an empty HeldNode comes back, which the routes
  // answer with the empty-node-info error.
  s.FindNode = [&](std::string_view id) { return id == self ? HeldNode(held) : HeldNode(); };
  SetRouteServices(s);

  // Bound domains: the reply's list, or an empty list record without one.
  go_protos::BindDomainList domains;
  domains.NodeId = "bound-node";
  domains.Cmd = 3;
  // The node's answer and the client's reply use two different record types. Passing the encoded
  // bytes from one to the other gives the JSON the route should produce.
  go_proto::BindDomainList wantDomains;
  ASSERT_TRUE(wantDomains.Unmarshal(domains.Marshal()));
  Answer(api::MSGID_get_bind_domain, Resp(200, domains.Marshal()));
  const std::string ask = R"({"id":")" + self + R"(","version":4})";
  EXPECT_EQ(Post("/GetNodeBindDomain", ask), OkBody(wantDomains.ToJson()));
  Answer(api::MSGID_get_bind_domain, Resp(0));
  EXPECT_EQ(Post("/GetNodeBindDomain", ask), OkBody("{}"));
  go_protos::BindDomainReq req;
  // The last recorded request is decoded to show that id and version from the HTTP body reached
  // the server node.
  ASSERT_TRUE(req.Unmarshal(Got(api::MSGID_get_bind_domain).back()));
  EXPECT_EQ(req.NodeId, self);
  EXPECT_EQ(req.Version, 4);

  // Stranger blocking: sent in the background, answered at once.
  EXPECT_EQ(Post("/SetBlockStranger", R"({"from":")" + self + R"(","to":"t","action":1})"), OkBody(R"("OK")"));
  // The route does not wait for this request, so its arrival is polled for. An immediate check
  // could run too early.
  EXPECT_TRUE(Eventually([&] { return Got(api::MSGID_imnew_set_block_stranger).size() == 1; }, 5s));

  // The single-chat deletion notice, as a private send of type 50.
  const std::string del = Post("/DelSingleChat", R"({"nodeID":")" + self + R"(","toId":")" + kPeer.Id() +
                                                     R"(","toPuk":")" + ::utils::HexEncode(kPeer.dhPublic) + "\"}");
  // The notice takes the place of the text in the chat buffer, with buffer type 2 in place of 1.
  protos_v8::ContentSingleSys notice;
  notice.Type = 4;
  protos_v8::ChatMsgBuffer buf;
  buf.MsgType = 2;
  buf.MsgContent = notice.Marshal();
  EXPECT_EQ(del, OkBody(buf.ToJson()));
  auto m = LastSent(api::MSGID_imnew_send_msg);
  EXPECT_EQ(m.MsgType, 50);
  auto env = Opened(m);
  EXPECT_EQ(env.Cmd, "50");
  EXPECT_EQ(env.GetBody(), buf.Marshal());

  // The local information: the mnemonic comes from the key store.
  const std::string local = R"({"nodeID":")" + self + R"("})";
  EXPECT_EQ(Post("/GetLocalInfo", local), FailBody(kMsgExportMnemonicFail));
  // The first call fails because no mnemonic can be had. This hook supplies one, and the same
  // request then returns it with the address and both public keys.
  s.ExportMnemonic = [](const module::im::GroupNode&) { return std::optional<std::string>("word list"); };
  SetRouteServices(s);
  EXPECT_EQ(Post("/GetLocalInfo", local), OkBody(R"({"addr":")" + self + R"(","mnemonic":"word list","puk_key":")" +
                                                 ::utils::HexEncode(kMe.edPublic) + R"(","curPuk":")" +
                                                 ::utils::HexEncode(kMe.dhPublic) + R"("})"));

  // Contact updates: every item gets the pair key and the encoded pair.
  const std::string contacts =
      R"({"cmd":"1004","from":{"c_id":")" + self + R"(","c_nic":"me"},"to":{"c_id":")" + kPeer.Id() +
      R"("},"data":{"op_type":1,"to_addr":")" + self +
      R"(","list":[{"type":"f","version":3,"inner_key":"x","content":"AQI="},{"type":"g"}]}})";
  // The first item brings its own inner key and content, the second has neither. Both must end up
  // with the same computed values, while type and version stay as given.
  const std::string updated = Post("/UpdateFriendInfo", contacts);
  ASSERT_TRUE(updated.starts_with(R"({"code":200)")) << updated;
  auto list = FromJson<go_proto::P2PAddressDataList>(Data(updated));
  go_proto::P2PSyncFriendInfo pair;
  // Only the members the client sent are set. Unlike the receipt route, nothing is stamped with
  // the current time here, or the bytes would differ.
  pair.From.Emplace().CId = self;
  pair.From->CNic = "me";
  pair.To.Emplace().CId = kPeer.Id();
  ASSERT_EQ(list.List.size(), 2u);
  for (const auto& item : list.List) {
    EXPECT_EQ(item.InnerKey, FormatAddr(self, kPeer.Id()));
    EXPECT_EQ(item.GetContent(), pair.Marshal());
  }
  EXPECT_EQ(list.List[0].Type, "f");
  EXPECT_EQ(list.List[0].Version, 3);
  EXPECT_EQ(list.OpType, 1);
  EXPECT_EQ(Got(api::MSGID_imnew_save_addr_dataNew).size(), 1u);

  // Login records: the content rebuilt from its members.
  const std::string login =
      R"({"cmd":"1016","nodeID":")" + self + R"(","data":{"op_type":1,"type":"5","to_addr":")" + self +
      R"(","list":[{"type":"login","version":2,"tagType":1,"content":{"wallet":"w","uuid":"u","is_set_wallet":true,)"
      R"("login_pwd":{"curType":2,"gesture":"g"}}}]}})";
  // The content arrives as a JSON object, not as encoded bytes, and is turned into a login record
  // before saving. The checks below decode it again, including the nested password part.
  const std::string saved = Post("/UpdateLoginAddressData", login);
  // The dispatcher hands the saved list back for these commands too.
  ASSERT_TRUE(saved.starts_with(R"({"code":200)")) << saved;
  auto logins = FromJson<go_proto::P2PAddressDataList>(Data(saved));
  ASSERT_EQ(logins.List.size(), 1u);
  go_proto::LoginInfo info;
  ASSERT_TRUE(info.Unmarshal(logins.List[0].GetContent()));
  EXPECT_EQ(info.Wallet, "w");
  EXPECT_EQ(info.Uuid, "u");
  EXPECT_TRUE(info.IsSetWallet);
  ASSERT_TRUE(info.LoginPwd);
  EXPECT_EQ(info.LoginPwd->CurType, 2);
  EXPECT_EQ(info.LoginPwd->Gesture, "g");
  EXPECT_EQ(logins.List[0].TagType, 1);
  // The count includes the contact update from before; both routes save through the same request.
  EXPECT_EQ(Got(api::MSGID_imnew_save_addr_dataNew).size(), 2u);

  // Refusals after the look-up send nothing; the receipt entry refuses here.
  s.MessageDataRecvWithApi = [](const std::string&, const HeldNode&) { return false; };
  SetRouteServices(s);
  const size_t before = AllGot();
  // The identity is found this time, yet the request is refused. The same command for an unknown
  // id got the empty-node-info answer, so this check comes after the look-up.
  EXPECT_EQ(Post("/UpdateFriendInfo", R"({"cmd":"1005","from":{"c_id":")" + self + R"("},"to":{}})"), kInvalid);
  EXPECT_EQ(Post("/UpdateLoginAddressData", R"({"cmd":"1016","nodeID":")" + self +
                                                R"(","data":{"list":[{"content":{"wallet":"w"}}]}})"),
            kInvalid);
  EXPECT_EQ(Post("/MessageDataRecv", R"({"nodeID":")" + self + R"(","content":"c"})"), FailBody("faild"));
  std::this_thread::sleep_for(100ms);
  // The count covers all three refusals above, after the usual pause for late arrivals.
  EXPECT_EQ(AllGot(), before);
  EXPECT_EQ(ResultChan().Size(), 0u);

  // The deletion's message id is in milliseconds: its result, read here in
  // place of the front's reader, after the route gave up waiting.
  StopReader();
  // With the reader stopped, the route can't get its result and is sure to time out. A short
  // timeout keeps the test from waiting out the fixture's 20 s.
  SetResultTimeout(300ms);
  EXPECT_EQ(Post("/DelSingleChat", R"({"nodeID":")" + self + R"(","toId":")" + kPeer.Id() + R"(","toPuk":")" +
                                       ::utils::HexEncode(kPeer.dhPublic) + "\"}"),
            FailBody(kMsgTimeout));
  auto item = module::base::CH().PopFor(5s);
  ASSERT_TRUE(item);
  auto parsed = utils::ParseP2PMessage(item->Msg);
  ASSERT_TRUE(parsed);
  const utils::P2PMessage& rec = *parsed;
  // The full millisecond value, where /SendPriMsg uses seconds. The timeout concerned only the
  // HTTP reply; the message itself was still sent and its result queued.
  EXPECT_EQ(rec.Id, kNowMs);
  // A route that gives up must remove its slot, or entries would pile up with every timeout.
  EXPECT_EQ(ResultChan().Size(), 0u);
}

}  // namespace
}  // namespace front_routes_test
}  // namespace zelbsdk::exp::funcs::handler
