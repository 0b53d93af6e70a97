#include "zelbim/imconfig/area.h"

#include <atomic>
#include <mutex>

namespace zelbim::imconfig {
namespace {

std::atomic<std::shared_ptr<rive2duraz::Area>>& AreaSlot() {
  static auto* const a = new std::atomic<std::shared_ptr<rive2duraz::Area>>();  // lives for the process
  return *a;
}

struct Proxy {
  std::mutex mu;
  std::string id;  // guarded by mu
};
Proxy& ProxySlot() {
  static auto* const p = new Proxy();  // lives for the process
  return *p;
}

}  // namespace

std::shared_ptr<rive2duraz::Area> GetArea() { return AreaSlot().load(); }
void SetArea(std::shared_ptr<rive2duraz::Area> area) { AreaSlot().store(std::move(area)); }

std::string ProxyId() {
  std::lock_guard lock(ProxySlot().mu);
  return ProxySlot().id;
}

void SetProxyId(std::string id) {
  std::lock_guard lock(ProxySlot().mu);
  ProxySlot().id = std::move(id);
}

}  // namespace zelbim::imconfig
