/*
 * Tests the request check on its own and real transfers against a loopback server. The cases cover
 * refused methods and addresses, an answer whose body is left unread, and an address that passes
 * the check but cannot be sent.
 */
#include "utils/http_client.h"

#include <gtest/gtest.h>

#include "utils/testing/loopback_http.h"

namespace utils {
namespace {

using testutil::LoopbackServer;

TEST(HttpClientTest, RequestsThatCannotBeMade) {
  struct Case {
    std::string method, url;
    const utils::Error* want;
  };
  const Case cases[] = {
      {"POST", "http://127.0.0.1:1/x", nullptr}, {"post", "", nullptr},
      {"", "http://h/", &kErrBadMethod},          {"PO ST", "http://h/", &kErrBadMethod},
      {"GET\n", "http://h/", &kErrBadMethod},     {"POST", "http://h/a b", &kErrBadUrl},
      {"POST", "http://h/\x01", &kErrBadUrl},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    auto st = CheckHttpRequest(r);
    // A null want marks a request that must pass the check; lower-case "post" and an empty address
    // both do.
    if (!c.want) {
      EXPECT_TRUE(st) << c.method << " " << c.url;
    } else {
      ASSERT_FALSE(st) << c.method << " " << c.url;
      EXPECT_EQ(st.error(), *c.want);
      // HttpDo runs the same check first, so this fails without touching the network.
      ASSERT_FALSE(HttpDo(r));
    }
  }
}

TEST(HttpClientTest, StatusWithoutReadingAnEndlessBody) {
  // Promises 1000000 body bytes but supplies four, so a client that insisted on the whole body
  // would keep waiting.
  LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 1000000\r\n\r\nxxxx", /*hold=*/true);
  HttpRequest r;
  r.url = server.Url() + "/p";
  r.headers = {{"User", "u"}};
  r.body = "{}";
  r.read_body = false;
  r.timeout = std::chrono::seconds(20);
  const auto start = std::chrono::steady_clock::now();
  auto got = HttpDo(r);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_TRUE(got->body.empty());
  // Reading the endless body would last the 20 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  const std::string req = server.Request();
  EXPECT_TRUE(req.starts_with("POST /p HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nUser: u\r\n"), std::string::npos) << req;
}

TEST(HttpClientTest, EmptyAddressFailsWhenSent) {
  HttpRequest r;
  // The check looks for bad bytes in the address, and an empty one has none; the failure comes
  // from curl.
  EXPECT_TRUE(CheckHttpRequest(r));
  EXPECT_FALSE(HttpDo(r));
}

}  // namespace
}  // namespace utils
