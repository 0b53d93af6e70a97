#include "rive2duraz/engine/ws_conn.h"

namespace rive2duraz::engine {

// Placeholders until the transport lands.
namespace {
const utils::Error kErrWsMissing{"websocket transport not built"};
}

utils::Result<std::shared_ptr<WsConnection>> WsConnection::Dial(bool, const std::string&, uint16_t,
                                                                const WsSettings&, std::chrono::nanoseconds) {
  return utils::Fail(kErrWsMissing);
}

utils::Result<std::shared_ptr<WsServer>> WsServer::Open(const std::string&, uint16_t, WsServerOptions) {
  return utils::Fail(kErrWsMissing);
}

}  // namespace rive2duraz::engine
