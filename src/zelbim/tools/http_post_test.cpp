#include "zelbim/tools/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace zelbim::tools {
namespace {

// One-connection-at-a-time HTTP server on 127.0.0.1 with a port the system
// picks. It answers every request with the set reply, or never (silent).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (WaitReadable(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (WaitReadable(c)) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
        const auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto cl = req.find("Content-Length: ");
        const std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        if (req.size() >= end + 4 + want) break;
      }
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      if (!reply_.empty()) {
        (void)::write(c, reply_.data(), reply_.size());
      } else {
        while (WaitReadable(c)) {
          if (::read(c, buf, sizeof buf) <= 0) break;
        }
      }
      ::close(c);
    }
  }

  const std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
};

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
