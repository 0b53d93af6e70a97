#include "zelbsdk/exp/funcs/handler/server.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/log_capture.h"
#include "zelbim/protos/usermessage.pb.h"
#include "utils/testing/temp_dir.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/keystore_route.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/exp/funcs/handler/testing/http_client.h"
#include "zelbsdk/exp/funcs/handler/testing/answers.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using boost::beast::http::verb;
using rive2duraz::engine::testing::Eventually;
using testing::HttpCall;

using testing::kInvalid;
constexpr const char* kNotAvailable = R"({"code":500,"msg":"service not available","data":""})";
using testing::kNodeInfoEmpty;

// Watches the standard log for the duration of a test.
class StdLogWatch {
 public:
  StdLogWatch() : old_(&::utils::StdLog().SetSink(sink_)) {}
  ~StdLogWatch() { ::utils::StdLog().SetSink(*old_); }
  std::vector<std::string> Lines() const { return sink_.lines(); }

 private:
  ::utils::CaptureSink sink_;
  ::utils::LogSink* old_;
};

// Holds 127.0.0.1:65535 when it is free; taken by us or by someone else,
// the port cannot be served either way.
class LastPortTaken {
 public:
  LastPortTaken() {
    boost::system::error_code ec;
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 65535}, ec);
    if (!ec) acceptor_.listen();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
};

// A server on a system-chosen port, served from its own thread.
class Running {
 public:
  explicit Running(ServerSettings s = {}, int64_t port = 0, RouteTable routes = ApiRoutes())
      : server_(std::move(routes), std::move(s)) {
    thread_ = std::thread([this, port] { result_ = server_.Serve(port); });
    EXPECT_TRUE(Eventually([&] { return server_.Port() != 0; }));
  }
  ~Running() {
    server_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }

 private:
  ApiServer server_;
  std::thread thread_;
  ::utils::Status result_;
};

TEST(ApiServerTest, EveryPathAnswersWithAnyMethod) {
  Running srv;
  ASSERT_NE(srv.Port(), 0);
  ASSERT_EQ(kRoutePaths.size(), 28u);
  ::utils::testutil::TempDir dir("server_test");
  KeyStoreRouteSettings keys;
  keys.keysFile = dir.Sub("keys.json");
  SetKeyStoreRouteSettings(keys);
  // What an empty object gets: built routes their own first refusal, the
  // others that they are not available.
  const std::map<std::string_view, std::string> built = {
      {"/SendMsg", kInvalid},
      {"/SendPriMsg", kInvalid},
      {"/SendGroupMsg", kInvalid},
      {"/DelGroupChat", kInvalid},
      {"/AddFriend", kInvalid},
      {"/UpdateUserInfo", kInvalid},
      {"/SetNewChamberData", kInvalid},
      {"/PassFriendRecv", kInvalid},
      {"/UpdateFriendInfo", kInvalid},
      {"/UpdateLoginAddressData", kInvalid},
      {"/MessageDataRecv", kNodeInfoEmpty},
      {"/DelSingleChat", kNodeInfoEmpty},
      {"/GetLocalInfo", kNodeInfoEmpty},
      {"/SetBlockStranger", kNodeInfoEmpty},
      {"/GetNodeBindDomain", kNodeInfoEmpty},
      {"/GetUserinfo", R"({"code":500,"msg":"faild","data":""})"},
      {"/LoadInitData", R"({"code":200,"msg":"","data":"OK"})"},
      {"/LoadUserDataBatch", R"({"code":200,"msg":"","data":"OK"})"},
      {"/JoinGroupApply", kNodeInfoEmpty},
      {"/CreateGroup", kInvalid},
      {"/GetGroupInfo", R"({"code":500,"msg":"faild","data":""})"},
      {"/GroupDissolve", kInvalid},
      {"/ChangeGroupMember", kInvalid},
      {"/UpdateGroup", kNodeInfoEmpty},
      {"/ManagerGroupMember", kNodeInfoEmpty},
      {"/ApplyJoinGroup", kInvalid},
      {"/CreateKeyStore", R"({"code":200,"msg":"","data":[]})"},
  };
  for (auto path : kRoutePaths) {
    if (path == "/ws") continue;  // the websocket's own tests
    auto it = built.find(path);
    const std::string want = it == built.end() ? kNotAvailable : it->second;
    for (verb m : {verb::get, verb::post, verb::put}) {
      SCOPED_TRACE(std::string(path) + " " + std::string(boost::beast::http::to_string(m)));
      auto r = HttpCall("127.0.0.1", srv.Port(), m, std::string(path), "{}");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, want.find("\"code\":200") != std::string::npos ? 200u : 400u);
      EXPECT_EQ(r->body, want);
      EXPECT_EQ(r->contentType, "text/plain; charset=utf-8");
    }
  }
  SetKeyStoreRouteSettings({});
}

TEST(ApiServerTest, OtherPathsAreNotFound) {
  Running srv;
  for (const char* path : {"/SendMsg/", "/sendmsg", "/SENDMSG", "/", "/SendMsgX", "/ws/x", "/nothing"}) {
    SCOPED_TRACE(path);
    auto r = HttpCall("127.0.0.1", srv.Port(), verb::post, path, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  // HEAD gets the reply's length without its body.
  auto head = HttpCall("127.0.0.1", srv.Port(), verb::head, "/CreateGroup", "{}");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 400u);
  EXPECT_EQ(head->contentLength, std::to_string(std::string_view(kInvalid).size()));
  EXPECT_EQ(head->body, "");
  // A query string is not part of the path.
  auto r = HttpCall("127.0.0.1", srv.Port(), verb::get, "/SendMsg?x=1", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kInvalid);
}

TEST(ApiServerTest, UnreadableBodiesAreInvalidQueryInput) {
  Running srv;
  rive2duraz::engine::testing::LogCapture log;
  const char* bodies[] = {"", "   ", "{", "{\"nodeID\":\"pw-secret-1\"", "[1,2]", "[]", "5", "\"text\"", "true",
                          "{} {}", "nodeID=pw-secret-2"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto r = HttpCall("127.0.0.1", srv.Port(), verb::post, "/SendMsg", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->body, kInvalid);
  }
  EXPECT_EQ(log.Count("Error unmarshalling "), static_cast<int>(std::size(bodies)));
  EXPECT_EQ(log.Text().find("pw-secret"), std::string::npos) << log.Text();
}

TEST(ApiServerTest, ReadsSixMebibyteBodyAndRefusesOversizeOnes) {
  Running srv;
  const std::string big = "{\"content\":\"" + std::string(6 * 1024 * 1024, 'A') + "\"}";
  auto r = HttpCall("127.0.0.1", srv.Port(), verb::post, "/SendMsg", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kInvalid);

  ServerSettings small;
  small.bodyLimit = 1024;
  Running tight(small);
  r = HttpCall("127.0.0.1", tight.Port(), verb::post, "/SendMsg", std::string(2048, ' '));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
}

// Reads what has arrived until `until` shows up, the server ends the
// connection (end of stream or reset; then *closed is set) or the time is
// over.
std::string ReadUntil(boost::asio::ip::tcp::socket& sock, std::string_view until, bool* closed = nullptr) {
  sock.non_blocking(true);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    char buf[4096];
    boost::system::error_code ec;
    const size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (ec) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, n);
  }
  return got;
}

TEST(ApiServerTest, AnswersExpectContinueBeforeTheBody) {
  Running srv;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), srv.Port()});
  const std::string body = "{}";
  const std::string head = "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(head));
  EXPECT_EQ(ReadUntil(sock, "\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  boost::asio::write(sock, boost::asio::buffer(body));
  const std::string reply = ReadUntil(sock, kInvalid);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find(kInvalid), std::string::npos) << reply;
}

// Whether the server ends the connection before the bound; what it sent
// before that is dropped.
bool ClosedByServer(boost::asio::ip::tcp::socket& sock) {
  bool closed = false;
  (void)ReadUntil(sock, std::string_view("\0never sent", 11), &closed);
  return closed;
}

TEST(ApiServerTest, IncompleteRequestsAreClosedAtTheirDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RouteTable routes = ApiRoutes();
  // Holds its answer past both deadlines: a whole request is never cut off.
  routes.push_back({"/hold", [released](const Request&, response::Reply& w) {
                      released.wait();
                      response::OkText(w, "OK");
                    }});
  ServerSettings s;
  s.headerTimeout = std::chrono::milliseconds(300);
  s.bodyTimeout = std::chrono::milliseconds(300);
  Running srv(s, 0, routes);
  boost::asio::io_context ioc;
  const boost::asio::ip::tcp::endpoint ep{boost::asio::ip::make_address("127.0.0.1"), srv.Port()};

  boost::asio::ip::tcp::socket held(ioc);
  held.connect(ep);
  boost::asio::write(held, boost::asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n")));

  const char* halves[] = {
      "",                                                                   // nothing at all
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\n",                      // half a header
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{\"a\"",  // half a body
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\"",
  };
  std::vector<boost::asio::ip::tcp::socket> socks;
  for (const char* half : halves) {
    socks.emplace_back(ioc).connect(ep);
    boost::asio::write(socks.back(), boost::asio::buffer(std::string_view(half)));
  }
  for (size_t i = 0; i < socks.size(); ++i) {
    SCOPED_TRACE(halves[i]);
    EXPECT_TRUE(ClosedByServer(socks[i]));
  }
  // A kept-alive connection that stays idle after its answer ends too.
  boost::asio::ip::tcp::socket idle(ioc);
  idle.connect(ep);
  boost::asio::write(idle, boost::asio::buffer(std::string("POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}")));
  EXPECT_NE(ReadUntil(idle, kInvalid).find(kInvalid), std::string::npos);
  EXPECT_TRUE(ClosedByServer(idle));

  release.set_value();
  const std::string reply = ReadUntil(held, "\"OK\"");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

TEST(ApiServerTest, UnparsableRequestsGetBadRequest) {
  Running srv;
  const char* heads[] = {
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2x\r\n\r\n{}",
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n",
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      "POST /SendMsg HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /SendMsg HTTP/9\r\nHost: localhost\r\n\r\n",
      "NOT A REQUEST\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), srv.Port()});
    boost::asio::write(sock, boost::asio::buffer(std::string_view(head)));
    const std::string reply = ReadUntil(sock, "malformed request\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  }
}

TEST(ApiServerTest, MalformedJsonIsRefusedOnEveryRoute) {
  Running srv;
  ::utils::testutil::TempDir dir("server_test");
  KeyStoreRouteSettings keys;
  keys.keysFile = dir.Sub("keys.json");
  SetKeyStoreRouteSettings(keys);
  for (auto path : kRoutePaths) {
    if (path == "/ws") continue;  // the websocket's own tests
    for (const char* body : {"{", "[]", "null", " null ", "[{}]"}) {
      SCOPED_TRACE(std::string(path) + " " + body);
      auto r = HttpCall("127.0.0.1", srv.Port(), verb::post, std::string(path), body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400u);
      EXPECT_EQ(r->body, kInvalid);
    }
  }
  SetKeyStoreRouteSettings({});
}

TEST(ApiServerTest, LoopbackOnlyUnlessTheListenAddressWidensIt) {
  Running def;
  EXPECT_TRUE(HttpCall("127.0.0.1", def.Port(), verb::get, "/ws", ""));
  // Another address of the machine (here the IPv6 loopback) is not served.
  EXPECT_FALSE(HttpCall("::1", def.Port(), verb::get, "/ws", ""));

  ServerSettings all;
  all.listenAddress = "::";
  Running wide(all);
  ASSERT_NE(wide.Port(), 0);
  auto r = HttpCall("::1", wide.Port(), verb::get, "/CreateGroup", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kInvalid);
}

TEST(ApiServerTest, TakenPortMovesToTheNextWithOneLogLine) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = taken.local_endpoint().port();
  StdLogWatch watch;
  ServerSettings s;
  s.portRetryPause = std::chrono::milliseconds(1);
  Running srv(s, port);
  ASSERT_GT(srv.Port(), port);
  auto lines = watch.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "), std::string::npos) << lines[0];
  if (srv.Port() == port + 1) {
    EXPECT_EQ(lines.size(), 1u);
  }
  EXPECT_TRUE(HttpCall("127.0.0.1", srv.Port(), verb::get, "/ws", ""));
}

TEST(ApiServerTest, StopsWithAnErrorPastTheLastPort) {
  LastPortTaken taken;
  StdLogWatch watch;
  ServerSettings s;
  s.portRetryPause = std::chrono::milliseconds(1);
  ApiServer server(ApiRoutes(), s);
  auto st = server.Serve(65535);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrNoPortLeft);
  auto lines = watch.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("listen tcp 127.0.0.1:65535: bind: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("listen tcp 127.0.0.1:65536: no port left to listen on"), std::string::npos) << lines[1];
}

TEST(ApiServerTest, NegativePortsAreRefusedAndCountedUp) {
  StdLogWatch watch;
  ServerSettings s;
  s.portRetryPause = std::chrono::milliseconds(1);
  Running srv(s, -2);
  EXPECT_NE(srv.Port(), 0);  // -2, -1 fail; 0 lets the system choose
  auto lines = watch.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("127.0.0.1:-2: invalid port"), std::string::npos) << lines[0];
}

TEST(ApiServerTest, RoutesRunConcurrentlyAndFailuresStillAnswer) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  RouteTable routes{
      {"/slow",
       [&](const Request&, response::Reply& w) {
         int now = ++inside;
         int seen = most.load();
         while (now > seen && !most.compare_exchange_weak(seen, now)) {
         }
         // Held until a second request is inside too: on a loaded machine
         // the clients may reach the server far apart. A server taking one
         // request at a time never has two inside at once.
         (void)Eventually([&] { return most.load() > 1; });
         --inside;
         response::OkText(w, "OK");
       }},
      {"/throws", [](const Request&, response::Reply&) { throw std::runtime_error("route fault"); }},
      {"/echo", [](const Request& r, response::Reply& w) { response::OkText(w, r.method + " " + r.body); }},
  };
  Running srv({}, 0, routes);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      auto r = HttpCall("127.0.0.1", srv.Port(), verb::get, "/slow", "");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, R"({"code":200,"msg":"","data":"OK"})");
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GT(most.load(), 1);
  auto r = HttpCall("127.0.0.1", srv.Port(), verb::post, "/throws", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  r = HttpCall("127.0.0.1", srv.Port(), verb::get, "/echo", "{\"a\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":200,"msg":"","data":"GET {\"a\":1}"})");
}

TEST(RunApiSrvTest, PrintsTheConfiguredPort) {
  // 65535 and beyond cannot be served, so the loop ends.
  LastPortTaken taken;
  ::utils::CaptureSink out;
  SetPrintSink(&out);
  StdLogWatch watch;
  Config c;
  c.Port = 65535;
  ServerSettings s;
  s.portRetryPause = std::chrono::milliseconds(1);
  EXPECT_FALSE(runApiSrv(c, s));
  SetPrintSink(nullptr);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"65535\n"});
}

TEST(QueryParamBindTest, Table) {
  struct Case {
    const char* body;
    bool ok;
    const char* hash;
    int64_t type;
  };
  const Case cases[] = {
      {R"({"hash":"h","type":2})", true, "h", 2},
      {R"({"HASH":"h","Type":2,"other":[1]})", true, "h", 2},  // keys without case, unknown keys skipped
      {R"({"hash":null})", true, "", 0},
      {"null", false, "", 0},  // a body must be an object, whatever the route's record
      {R"({"hash":5})", false, "", 0},
      {R"({"type":"2"})", false, "", 0},
      {R"({"type":1.5})", false, "", 0},
      {"[]", false, "", 0},
      {"", false, "", 0},
      {"{", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request req{"POST", "/x", c.body};
    go_protos::OnlineMachineRcv rec;
    auto st = queryParamBind(&req, rec);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(rec.Hash, c.hash);
      EXPECT_EQ(rec.Type, c.type);
    }
  }
  go_protos::OnlineMachineRcv rec;
  auto st = queryParamBind(static_cast<const Request*>(nullptr), rec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrReqNull);
  Request empty{"POST", "/x", ""};
  st = queryParamBind(&empty, rec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrJsonEnd);
}

TEST(IsOkTest, Table) {
  rive2duraz::engine::testing::LogCapture log;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"code":200,"data":"ok"})", true},
      {R"({"CODE":200})", true},
      {R"({"code":500,"data":"fail-data-1"})", false},
      {R"({"code":404,"data":{"x":1}})", false},
      {"not json", false},
      {"[200]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isok(c.text), c.ok) << c.text;
  EXPECT_EQ(log.Count("fail-data-1"), 1);
  EXPECT_EQ(log.Count(R"({"x":1})"), 1);
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
