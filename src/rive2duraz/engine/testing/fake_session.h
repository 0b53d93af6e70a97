// A session without a connection, for tests of the store and the engine:
// it records closes and sends and renames itself through a store when given
// one. Safe to share between threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/session_store.h"

namespace rive2duraz::engine::testing {

class FakeSession : public SessionBase, public std::enable_shared_from_this<FakeSession> {
 public:
  FakeSession(uint64_t index, std::string areaName, std::string name = "", uint8_t connType = CONN_TYPE_TCP,
              SessionStore* store = nullptr)
      : SessionBase(std::move(areaName), connType), index_(index), store_(store) {
    SessionBase::SetName(name);
  }

  void Close() override {
    if (closes_.fetch_add(1) == 0 && on_close_) on_close_(*this);
  }
  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override { return "127.0.0.1:1"; }
  utils::Status Send(uint64_t, std::optional<std::string_view>, std::optional<std::string_view>,
                     std::chrono::nanoseconds) override {
    sends_++;
    return {};
  }
  void SetName(const std::string& name) override {
    if (store_) store_->renameSession(index_, name);
    SessionBase::SetName(name);
  }

  void OnClose(std::function<void(FakeSession&)> f) { on_close_ = std::move(f); }
  int closes() const { return closes_.load(); }
  int sends() const { return sends_.load(); }

 private:
  const uint64_t index_;
  SessionStore* const store_;
  std::function<void(FakeSession&)> on_close_;
  std::atomic<int> closes_{0};
  std::atomic<int> sends_{0};
};

}  // namespace rive2duraz::engine::testing
