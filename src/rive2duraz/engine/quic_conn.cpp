#include "rive2duraz/engine/quic_conn.h"

namespace rive2duraz::engine {

// Placeholders until the transport lands.
namespace {
const utils::Error kErrQuicMissing{"quic transport not built"};
}

utils::Result<std::shared_ptr<QuicConnection>> QuicConnection::Dial(const std::string&, uint16_t,
                                                                    const QuicSettings&, std::chrono::nanoseconds) {
  return utils::Fail(kErrQuicMissing);
}

utils::Result<std::shared_ptr<QuicListener>> QuicListener::Open(const std::string&, uint16_t,
                                                                const QuicSettings&) {
  return utils::Fail(kErrQuicMissing);
}

}  // namespace rive2duraz::engine
