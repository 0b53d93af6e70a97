// The JSON-RPC packages' handler table: a process-wide map from method name
// to handler and the read-write lock of their router, both made empty at
// program start. Nothing in the node registers or calls a handler yet.
//
// The map and the lock are safe to use from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace rive2duraz::sdk::jsonrpc2::model {

// A request's parameters (JSON text) to its result (JSON text).
using RpcHandler = std::function<std::string(std::string_view params)>;

class RpcHandlerMap {
 public:
  void Store(const std::string& method, RpcHandler h);
  std::optional<RpcHandler> Load(const std::string& method) const;
  void Delete(const std::string& method);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RpcHandler> map_;  // guarded by mu_
};

RpcHandlerMap& RpcHandlers();
// Held shared while a request is routed, exclusively while the router changes.
std::shared_mutex& RpcRouterLock();

}  // namespace rive2duraz::sdk::jsonrpc2::model
