// A websocket session stand-in that keeps what is written to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/exp/funcs/handler/ws_server.h"
#include "utils/thread_annotations.h"

namespace zelbsdk::exp::funcs::handler::testing {

class FakeSession final : public Session {
 public:
  ::utils::Status WsWriteMessage(std::string_view text) override {
    ::utils::MutexLock lock(mu_);
    if (closed_) return ::utils::Fail(kErrWsClosed);
    messages_.emplace_back(text);
    return {};
  }
  void Close() {
    ::utils::MutexLock lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> Messages() const {
    ::utils::MutexLock lock(mu_);
    return messages_;
  }

 private:
  mutable ::utils::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

}  // namespace zelbsdk::exp::funcs::handler::testing
