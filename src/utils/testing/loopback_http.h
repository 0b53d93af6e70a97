// Test helper: a one-connection-at-a-time HTTP server on loopback for the
// service's HTTP clients. Not for production code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace utils::testutil {

// One-connection-at-a-time HTTP server on 127.0.0.1 with a port the system
// picks. It answers every request with the set reply, or with what the
// responder makes of the whole request; an empty reply is never sent
// (silent).
class LoopbackServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;
  // hold: after the reply, keep the connection open (a body that never
  // ends) until the server goes.
  explicit LoopbackServer(std::string reply, bool hold = false)
      : LoopbackServer([r = std::move(reply)](const std::string&) { return r; }, hold) {}
  explicit LoopbackServer(Responder respond, bool hold = false) : respond_(std::move(respond)), hold_(hold) {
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
  // Requests read so far.
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests read so far that hold the text.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& r : all_) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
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
        all_.push_back(req);
        ++requests_;
      }
      const std::string reply = respond_(req);
      if (!reply.empty()) {
        (void)::write(c, reply.data(), reply.size());
        while (hold_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        while (WaitReadable(c)) {
          if (::read(c, buf, sizeof buf) <= 0) break;
        }
      }
      ::close(c);
    }
  }

  const Responder respond_;
  const bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
  int requests_ = 0;     // guarded by mu_
  std::vector<std::string> all_;  // guarded by mu_
};

}  // namespace utils::testutil
