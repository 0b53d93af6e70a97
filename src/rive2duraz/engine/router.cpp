#include "rive2duraz/engine/router.h"

#include <mutex>

#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

void Router::AddRouter(const std::string& areaName, uint64_t msgID, MsgHandler handler) {
  bool covered = false;
  {
    utils::WriterLock lock(lock_);
    auto& table = handlersMapping_[areaName];
    covered = table.contains(msgID);
    table[msgID] = std::move(handler);
  }
  if (covered) Log().Error("protocol number [{}] covered!", msgID);
}

MsgHandler Router::GetHandler(const std::string& areaName, uint64_t msgID) const {
  utils::ReaderLock lock(lock_);
  auto area = handlersMapping_.find(areaName);
  if (area == handlersMapping_.end()) return {};
  auto it = area->second.find(msgID);
  return it == area->second.end() ? MsgHandler{} : it->second;
}

void Router::RemoveHandlers(const std::string& areaName) {
  utils::WriterLock lock(lock_);
  handlersMapping_.erase(areaName);
}

void InterceptorProvider::addInterceptor(std::shared_ptr<Interceptor> i) {
  utils::WriterLock lock(lock_);
  interceptors_.push_back(std::move(i));
}

std::vector<std::shared_ptr<Interceptor>> InterceptorProvider::getInterceptors() const {
  utils::ReaderLock lock(lock_);
  return interceptors_;
}

void ProcessPacket(const std::vector<std::shared_ptr<Interceptor>>& interceptors, Controller& c, const Packet& p,
                   const MsgHandler& handler) {
  for (const auto& i : interceptors) {
    if (i->In(c, p)) return;
  }
  handler(c, p);
  for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it) (*it)->Out(c, p);
}

void Router::Dispatch(Controller& c, const Packet& p, const MsgHandler& handler,
                      const std::source_location& started_at) const {
  PrintPanicStack([&] { ProcessPacket(getInterceptors(), c, p, handler); }, started_at);
}

}  // namespace rive2duraz::engine
