#include "rive2duraz/sdk/jsonrpc2/model/rpc_handlers.h"

namespace rive2duraz::sdk::jsonrpc2::model {

void RpcHandlerMap::Store(const std::string& method, RpcHandler h) {
  std::lock_guard lock(mu_);
  map_[method] = std::move(h);
}

std::optional<RpcHandler> RpcHandlerMap::Load(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(method);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void RpcHandlerMap::Delete(const std::string& method) {
  std::lock_guard lock(mu_);
  map_.erase(method);
}

std::size_t RpcHandlerMap::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

RpcHandlerMap& RpcHandlers() {
  static auto* m = new RpcHandlerMap();
  return *m;
}

std::shared_mutex& RpcRouterLock() {
  static auto* l = new std::shared_mutex();
  return *l;
}

namespace {

// Both exist from program start, not from their first use.
[[maybe_unused]] const bool rpc_made_at_start = (RpcHandlers(), RpcRouterLock(), true);

}  // namespace

}  // namespace rive2duraz::sdk::jsonrpc2::model
