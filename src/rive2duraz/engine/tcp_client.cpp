/*
 * Supplies the two TCP steps of a dialling session: opening the connection, wrapped as a stream
 * link, and running the key exchange over it. The base class drives both, and the second step
 * relies on a link made by the first.
 */
#include "rive2duraz/engine/tcp_client.h"

#include <utility>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/tcp_conn.h"

namespace rive2duraz::engine {

Client::Client(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : OutboundSession(engine, std::move(areaName), index, CONN_TYPE_TCP, std::move(settings)) {}

utils::Result<std::shared_ptr<Link>> Client::DialLink(const std::string& ip, uint32_t port,
                                                      std::chrono::nanoseconds timeout, bool log) {
  auto dialled = TcpConn::Dial(ip, static_cast<uint16_t>(port), timeout);
  if (!dialled) {
    if (log) Log().Error("connect error");
    return std::unexpected(dialled.error());
  }
  return std::make_shared<StreamLink>(std::move(*dialled));
}

HandshakeResult Client::Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) {
  // The cast has no runtime check; it rests on DialLink having made the link as a StreamLink.
  return auth.SendKey(static_cast<StreamLink&>(link).conn(), *this, name, setGodAddr);
}

}  // namespace rive2duraz::engine
