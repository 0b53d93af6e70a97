// The overlay area the messaging service runs on, and this node's proxy
// node: written during start-up, read by every handler, request and lookup
// of the service.
//
// Safe from any thread: both are swapped and read atomically.
#pragma once

#include <memory>
#include <string>

namespace rive2duraz {
class Area;
}

namespace zelbim::imconfig {

// Null until the start-up sets it.
std::shared_ptr<rive2duraz::Area> GetArea();
void SetArea(std::shared_ptr<rive2duraz::Area> area);

// The proxy node's raw address; empty until this node has connected to it.
std::string ProxyId();
void SetProxyId(std::string id);

}  // namespace zelbim::imconfig
