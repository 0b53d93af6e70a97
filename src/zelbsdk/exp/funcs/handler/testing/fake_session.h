// A websocket session stand-in that keeps what is written to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/exp/funcs/handler/ws_server.h"

namespace zelbsdk::exp::funcs::handler::testing {

class FakeSession final : public Session {
 public:
  ::utils::Status WsWriteMessage(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return ::utils::Fail(kErrWsClosed);
    messages_.emplace_back(text);
    return {};
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;                // guarded by mu_
  std::vector<std::string> messages_;  // guarded by mu_
};

}  // namespace zelbsdk::exp::funcs::handler::testing
