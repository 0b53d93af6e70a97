#include "rive2duraz/upnp/upnp.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace rive2duraz::upnp {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Table = std::map<std::string, std::pair<std::vector<int>, std::vector<int>>>;

// A gateway on loopback: records each request and answers 200, or 500 for
// the request numbers listed in fail.
class FakeGateway {
 public:
  explicit FakeGateway(std::set<int> fail = {}) : fail_(std::move(fail)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeGateway() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<http::request<http::string_body>> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (int n = 0; !stop_; ++n) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      http::response<http::string_body> res{fail_.count(n) ? http::status::internal_server_error : http::status::ok, 11};
      res.body() = "<ok/>";
      res.prepare_payload();
      http::write(s, res, ec);
    }
  }
  std::set<int> fail_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<http::request<http::string_body>> requests_;  // guarded by mu_
  std::thread thread_;
};

TEST(PortMapping, RequestForm) {
  auto r = BuildDelPortMappingRequest("/ctl/IPConn", 9001, "TCP");
  const std::string want =
      "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<m:DeletePortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewExternalPort>9001</NewExternalPort><NewProtocol>TCP</NewProtocol><NewRemoteHost></NewRemoteHost>"
      "</m:DeletePortMapping></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  EXPECT_EQ(r.body, want);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2"},
      {"Soapaction", "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\""},
      {"Content-Type", "text/xml"},
      {"Connection", "Close"},
      {"Content-Length", std::to_string(want.size())}};
  EXPECT_EQ(r.headers, headers);
}

TEST(PortMapping, TableKeepsPairsInOrder) {
  MappingPortStruct t;
  t.delMapping(1, "TCP");  // empty: nothing happens
  t.addMapping(8000, 8000, "TCP");
  t.addMapping(9000, 9001, "TCP");
  t.addMapping(8000, 8002, "UDP");
  t.delMapping(8002, "TCP");  // no such TCP pair
  t.delMapping(8000, "TCP");
  EXPECT_EQ(t.Snapshot(), (Table{{"TCP", {{9000}, {9001}}}, {"UDP", {{8000}, {8002}}}}));
}

void Record(Upnp& u) {
  u.MappingPort.addMapping(8000, 8000, "TCP");
  u.MappingPort.addMapping(9000, 9001, "TCP");
  u.MappingPort.addMapping(8000, 8002, "UDP");
}

TEST(PortMapping, ReclaimAgainstAGateway) {
  struct Case {
    const char* name;
    std::set<int> fail;
    Table left;
  };
  const Case cases[] = {
      {"all succeed", {}, Table{{"TCP", {{}, {}}}, {"UDP", {{}, {}}}}},
      {"the second fails", {1}, Table{{"TCP", {{9000}, {9001}}}, {"UDP", {{}, {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw(c.fail);
    Upnp u;
    u.gateway.Host = gw.Host();
    u.CtrlUrl = "/ctl/IPConn";
    Record(u);
    u.Reclaim();
    auto reqs = gw.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::pair<const char*, const char*> sent[] = {{"8000", "TCP"}, {"9001", "TCP"}, {"8002", "UDP"}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(reqs[i].method(), http::verb::post);
      EXPECT_EQ(reqs[i].target(), "/ctl/IPConn");
      EXPECT_EQ(reqs[i].body(), BuildDelPortMappingRequest("/ctl/IPConn", std::stoi(sent[i].first), sent[i].second).body);
    }
    EXPECT_EQ(u.MappingPort.Snapshot(), c.left);
  }
}

TEST(PortMapping, NoGatewayOrNoAnswer) {
  // The process-wide object is empty: nothing is sent.
  SysMapping().Reclaim();
  Upnp none;
  Record(none);
  EXPECT_FALSE(none.DelPortMapping(8000, "TCP"));
  // A gateway that accepts but never answers is given up after the limit.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  Upnp u;
  u.gateway.Host = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  u.requestTimeout = std::chrono::milliseconds(200);
  Record(u);
  EXPECT_FALSE(u.DelPortMapping(8000, "TCP"));
  EXPECT_EQ(u.MappingPort.Snapshot().at("TCP").second.size(), 2u);
}

}  // namespace
}  // namespace rive2duraz::upnp
