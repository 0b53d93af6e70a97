#include "rive2duraz/engine/quic_session.h"

#include <utility>

#include "rive2duraz/engine/log.h"

namespace rive2duraz::engine {

ClientQuic::ClientQuic(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings,
                       QuicSettings quicConf, QuicDialFn dial)
    : OutboundSession(engine, std::move(areaName), index, CONN_TYPE_QUIC, std::move(settings)),
      quicConf_(std::move(quicConf)),
      dial_(dial ? std::move(dial) : QuicDialFn(&QuicConnection::Dial)) {}

utils::Result<std::shared_ptr<Link>> ClientQuic::DialLink(const std::string& ip, uint32_t port,
                                                          std::chrono::nanoseconds timeout, bool log) {
  auto dialled = dial_(ip, static_cast<uint16_t>(port), quicConf_, timeout);
  if (!dialled) {
    if (log) Log().Error("connect error");
    return std::unexpected(dialled.error());
  }
  std::shared_ptr<QuicConnection> c = *dialled;
  auto stream = c->OpenStreamSync();
  if (!stream) {
    c->CloseWithError(0, "");
    return std::unexpected(stream.error());
  }
  return std::make_shared<QuicLink>(c, std::move(*stream));
}

HandshakeResult ClientQuic::Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) {
  auto& q = static_cast<QuicLink&>(link);
  return auth.SendQuicKey(q.conn(), q.stream(), *this, name, setGodAddr);
}

ServerQuicConn::ServerQuicConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : InboundSession(engine, std::move(areaName), index, CONN_TYPE_QUIC, std::move(settings)) {}

}  // namespace rive2duraz::engine
