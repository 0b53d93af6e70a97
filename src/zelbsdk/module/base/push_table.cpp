#include "zelbsdk/module/base/push_table.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "rive2duraz/engine/log.h"

namespace zelbsdk::module::base {
namespace {

struct Table {
  std::shared_mutex mu;
  std::map<uint64_t, RevMsgHandler> handlers;  // guarded by mu
};

Table& table() {
  static auto* const t = new Table();  // lives for the process
  return *t;
}

}  // namespace

::utils::Status RegisterRevMsgHandler(uint64_t cmd, RevMsgHandler handler) {
  if (!handler) return ::utils::Fail(kErrNoHandler);
  rive2duraz::engine::Log().Info("注册回调函数, cmd: {}", cmd);
  Table& t = table();
  std::unique_lock lock(t.mu);
  t.handlers[cmd] = std::move(handler);
  return {};
}

std::optional<RevMsgHandler> FindRevMsgHandler(uint64_t cmd) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  auto it = t.handlers.find(cmd);
  if (it == t.handlers.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelbsdk::module::base
