#include "zelbim/tools/http_post.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/loopback_http.h"

namespace zelbim::tools {
namespace {

using utils::testutil::LoopbackServer;

TEST(HttpPostTest, HeadersBodyAndAnswer) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  rive2duraz::engine::testing::FakeClock clock;  // 1700000000
  rive2duraz::engine::testing::LogCapture log;
  CenterSettings s{server.Url(), std::chrono::seconds(5), &clock};
  auto got = HttpPost(s, "addr1", "/report_file", R"({"k":"v"})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{\"a\":1}");
  const std::string req = server.Request();
  EXPECT_TRUE(req.starts_with("POST /report_file HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\naddr: addr1\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\ntimestamp: 1700000000\r\n"), std::string::npos) << req;
  // hex of "addr1_1700000000"
  EXPECT_NE(req.find("\r\nsign: 61646472315f31373030303030303030\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"k\":\"v\"}")) << req;
  EXPECT_EQ(log.Count("ReportData url: " + server.Url() + "/report_file, body: {\"k\":\"v\"}"), 1);
}

TEST(HttpPostTest, FailureStatus) {
  LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  auto got = HttpPost({server.Url()}, "a", "/collection", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "response errCode: 404 Not Found, errMsg: <nil>");
}

TEST(HttpPostTest, SilentServerEndsAtTheLimit) {
  LoopbackServer server("");
  const auto start = std::chrono::steady_clock::now();
  auto got = HttpPost({server.Url(), std::chrono::milliseconds(300)}, "a", "/x", "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("Timeout"), std::string::npos) << got.error();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(HttpPostTest, NoHostFails) {
  auto got = HttpPost({}, "a", "/report_file", "{}");
  ASSERT_FALSE(got);
}

}  // namespace
}  // namespace zelbim::tools
