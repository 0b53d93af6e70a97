#include "rive2duraz/engine/dial_proxy.h"

namespace rive2duraz::engine {

utils::Result<SessionPtr> DialProxy(QuicTransport& quic, TcpTransport& tcp, const std::string& areaName,
                                    const std::string& ip, uint32_t port) {
  auto q = quic.AddClientQuicConn(areaName, ip, port, false, "both");
  if (q && *q) return q;
  return tcp.AddClientConn(areaName, ip, port, false, "both");
}

}  // namespace rive2duraz::engine
