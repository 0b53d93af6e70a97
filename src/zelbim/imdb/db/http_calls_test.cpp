// The push-server posts and the cloud call against a loopback server.
#include <gtest/gtest.h>

#include <chrono>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/loopback_http.h"
#include "zelbim/imdb/db/cloud.h"
#include "zelbim/imdb/db/push_notice.h"

namespace zelbim::imdb::db {
namespace {

using utils::testutil::LoopbackServer;
using std::chrono::steady_clock;

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(PushNoticeTest, StatusAndFailures) {
  {
    LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\nnot read", /*hold=*/true);
    EXPECT_EQ(HttpClient(R"({"a":1})", server.Url() + "/x", std::chrono::seconds(10)), 404);
    const std::string req = server.Request();
    EXPECT_TRUE(req.starts_with("POST /x HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json;charset=utf-8\r\n"), std::string::npos) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}")) << req;
  }
  {
    LoopbackServer silent("");
    rive2duraz::engine::testing::LogCapture log;
    const auto start = steady_clock::now();
    EXPECT_EQ(HttpClient("{}", silent.Url(), std::chrono::milliseconds(300)), 500);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(log.Count("post push server do error:"), 1) << log.Text();
  }
  rive2duraz::engine::testing::LogCapture log;
  EXPECT_EQ(HttpClient("{}", "http://127.0.0.1:1/ bad"), 500);
  EXPECT_EQ(log.Count("post push server error:net/url: invalid control character in URL"), 1) << log.Text();
  // PushUrl is unset: both posts fail when sent and are only logged.
  bean::PushMsg n;
  n.Addr = "a";
  PushMsg(n);
  PushClearLoginMsg(n);
  EXPECT_EQ(log.Count("post push server do error:"), 2) << log.Text();
}

TEST(CloudTest, BodyHeadersAndFailures) {
  EXPECT_EQ(CloudDelFileBody("remoteFileCollection", "B<1>\"x\""),
            R"({"method":"remoteFileCollection","params":{"data":"B\u003c1\u003e\"x\""}})");
  {
    LoopbackServer server(kOk);
    CloudTarget t{server.Url() + "/rpc", "usr", "secret", std::chrono::seconds(10)};
    SendCloudHttp(t, "post", CloudDelFileBody("remoteFileCollection", "B"));
    const std::string req = server.Request();
    EXPECT_TRUE(req.starts_with("POST /rpc HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nUser: usr\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nPassword: secret\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json;charset=utf-8\r\n"), std::string::npos) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\n{\"method\":\"remoteFileCollection\",\"params\":{\"data\":\"B\"}}")) << req;
  }
  {
    LoopbackServer silent("");
    rive2duraz::engine::testing::LogCapture log;
    const auto start = steady_clock::now();
    SendCloudHttp(CloudTarget{silent.Url(), "u", "secret-pw", std::chrono::milliseconds(300)}, "POST", "{}");
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(log.Count(" ,config.CloudUrl,method POST"), 1) << log.Text();
    EXPECT_EQ(log.Count("secret-pw"), 0);
  }
  rive2duraz::engine::testing::LogCapture log;
  SendCloudHttp(CloudTarget{"http://127.0.0.1:1/", "u", "p"}, "PO ST", "{}");
  EXPECT_EQ(log.Count("post push server error:net/http: invalid method"), 1) << log.Text();
  // CloudUrl is unset by default.
  sendCloudDelFileByHash("remoteFileCollection", "B");
  EXPECT_EQ(log.Count("post push server do error:"), 1) << log.Text();
  EXPECT_EQ(log.Count(" ,config.CloudUrl,method POST"), 1) << log.Text();
}

}  // namespace
}  // namespace zelbim::imdb::db
