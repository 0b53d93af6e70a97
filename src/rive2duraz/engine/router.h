// Packet routing of the transport: `Router`, which owns the table from
// (area, packet id) to the handler of a received packet and the
// interceptors wrapped around every handler, and runs a packet through
// both; the `Controller` every handler gets beside the packet.
//
// `Router` and `InterceptorProvider` are safe to share between threads;
// each has its own read-write lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/engine/session.h"

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

class Engine;

class Controller {
 public:
  virtual ~Controller() = default;
  // The attribute stored under name; an empty value when there is none.
  virtual std::any GetAttribute(const std::string& name) const = 0;
  virtual Engine& GetNet() = 0;
  // The peer's session in the area; null when there is none.
  virtual std::shared_ptr<Session> GetSession(const std::string& areaName, const std::string& peerName) const = 0;
  virtual void SetAttribute(const std::string& name, std::any value) = 0;
};

// Handlers run concurrently, one task per packet.
using MsgHandler = std::function<void(Controller&, Packet)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // True consumes the packet: neither the handler nor any Out runs.
  virtual bool In(Controller& c, const Packet& p) = 0;
  virtual void Out(Controller& c, const Packet& p) = 0;
};

class InterceptorProvider {
 public:
  void addInterceptor(std::shared_ptr<Interceptor> i);
  // The list as it is now; later additions do not change it.
  std::vector<std::shared_ptr<Interceptor>> getInterceptors() const;

 private:
  mutable utils::SharedMutex lock_;
  std::vector<std::shared_ptr<Interceptor>> interceptors_ GUARDED_BY(lock_);
};

// One received packet through the interceptors and its handler: each In in
// list order (a true result ends it), the handler, then each Out in reverse.
void ProcessPacket(const std::vector<std::shared_ptr<Interceptor>>& interceptors, Controller& c, const Packet& p,
                   const MsgHandler& handler);

class Router {
 public:
  // Files the handler; a second one for the same (area, id) replaces the
  // first after an error line.
  void AddRouter(const std::string& areaName, uint64_t msgID, MsgHandler handler);
  // An empty function when the area has no table or the id no handler.
  MsgHandler GetHandler(const std::string& areaName, uint64_t msgID) const;
  void RemoveHandlers(const std::string& areaName);

  void AddInterceptor(std::shared_ptr<Interceptor> i) { interceptor_.addInterceptor(std::move(i)); }
  std::vector<std::shared_ptr<Interceptor>> getInterceptors() const { return interceptor_.getInterceptors(); }

  // Handles one received packet in the calling task: the interceptors as
  // they are now around the handler (ProcessPacket), under the task guard,
  // so a failure ends only this packet. Sessions look the handler up as the
  // packet arrives and call this in a task of its own.
  void Dispatch(Controller& c, const Packet& p, const MsgHandler& handler,
                const std::source_location& started_at = std::source_location::current()) const;

 private:
  mutable utils::SharedMutex lock_;
  std::unordered_map<std::string, std::unordered_map<uint64_t, MsgHandler>> handlersMapping_ GUARDED_BY(lock_);
  InterceptorProvider interceptor_;
};

}  // namespace rive2duraz::engine
