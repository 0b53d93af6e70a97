// Test helper: a JSON-RPC server on loopback for the wallet's EVM client,
// answering each request through a handler. Not for production code.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "utils/testing/loopback_http.h"
#include "utils/thread_annotations.h"

namespace zelbwallet::wallet::evm::testing {

// A JSON-RPC server of the test on loopback: one connection at a time,
// answering each request through the handler (status, body).
class RpcServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const nlohmann::json& request)>;
  explicit RpcServer(Handler h)
      : handler_(std::move(h)), server_([this](const std::string& req) { return Answer(req); }) {}
  std::string Url() const { return server_.Url() + "/v3/secret-key"; }
  std::vector<std::string> Bodies() {
    utils::MutexLock lock(mu_);
    return bodies_;
  }

 private:
  std::string Answer(const std::string& req) {
    const auto end = req.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    const auto cl = req.find("Content-Length: ");
    const std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
    std::string body = req.substr(end + 4, want);
    {
      utils::MutexLock lock(mu_);
      bodies_.push_back(body);
    }
    auto [status, reply] = handler_(nlohmann::json::parse(body, nullptr, false));
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
           "\r\nConnection: close\r\n\r\n" + reply;
  }

  Handler handler_;
  utils::Mutex mu_;
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  utils::testutil::LoopbackServer server_;  // last: stops before what its thread uses goes
};

// A JSON-RPC 2.0 reply to `req` carrying `result`.
inline std::string Reply(const nlohmann::json& req, const nlohmann::json& result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}.dump();
}

}  // namespace zelbwallet::wallet::evm::testing
