// "address:port" of a socket endpoint, as connections name their peers.
#pragma once

#include <string>

namespace rive2duraz::engine::internal {

template <typename Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace rive2duraz::engine::internal
