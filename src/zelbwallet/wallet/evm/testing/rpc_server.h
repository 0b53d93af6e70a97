// Test helper: a JSON-RPC server on loopback for the wallet's EVM client,
// answering each request through a handler. Not for production code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelbwallet::wallet::evm::testing {

// A JSON-RPC server of the test on loopback: one connection at a time,
// answering each request through the handler (status, body).
class RpcServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const nlohmann::json& request)>;
  explicit RpcServer(Handler h) : handler_(std::move(h)) {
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
  ~RpcServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v3/secret-key"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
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
      size_t end = std::string::npos, want = 0;
      while (WaitReadable(c)) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
        end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto cl = req.find("Content-Length: ");
        want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        if (req.size() >= end + 4 + want) break;
      }
      if (end != std::string::npos) {
        std::string body = req.substr(end + 4, want);
        {
          std::lock_guard lock(mu_);
          bodies_.push_back(body);
        }
        auto [status, reply] = handler_(nlohmann::json::parse(body, nullptr, false));
        std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad") +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
                          "\r\nConnection: close\r\n\r\n" + reply;
        (void)::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

// A JSON-RPC 2.0 reply to `req` carrying `result`.
inline std::string Reply(const nlohmann::json& req, const nlohmann::json& result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}.dump();
}

}  // namespace zelbwallet::wallet::evm::testing
