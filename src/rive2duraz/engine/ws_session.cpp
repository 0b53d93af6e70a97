#include "rive2duraz/engine/ws_session.h"

#include <utility>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/socket_error.h"

namespace rive2duraz::engine {

ClientWs::ClientWs(Engine& engine, std::string areaName, uint64_t index, bool isWssConn, TcpSettings settings,
                   WsSettings wsConf, WsDialFn dial)
    : OutboundSession(engine, std::move(areaName), index, CONN_TYPE_WS, std::move(settings)),
      isWssConn_(isWssConn),
      wsConf_(std::move(wsConf)),
      dial_(dial ? std::move(dial) : WsDialFn(&WsConnection::Dial)) {}

utils::Result<std::shared_ptr<Link>> ClientWs::DialLink(const std::string& ip, uint32_t port,
                                                        std::chrono::nanoseconds timeout, bool log) {
  auto dialled = dial_(isWssConn_, ip, static_cast<uint16_t>(port), wsConf_, timeout);
  if (!dialled) {
    if (log) Log().Error("connect error:{}", dialled.error().message());
    return std::unexpected(dialled.error());
  }
  return std::make_shared<WsLink>(std::move(*dialled));
}

HandshakeResult ClientWs::Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) {
  return auth.SendWsKey(static_cast<WsLink&>(link).conn(), *this, name, setGodAddr);
}

void ClientWs::LogCloseError(const utils::Error& e) const { Log().Warn("close websocket err:{}", e.message()); }

ServerWsConn::ServerWsConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : InboundSession(engine, std::move(areaName), index, CONN_TYPE_WS, std::move(settings)) {}

bool ServerWsConn::QuietReadError(const utils::Error& e) const {
  // A polite end; only "going away" is worth a line.
  if (auto c = conn()) {
    auto code = static_cast<WsLink&>(*c).conn().CloseCode();
    if (code && *code != kWsCloseGoingAway) return true;
  }
  return IsQuietNetError(e);
}

void ServerWsConn::LogCloseError(const utils::Error& e) const { Log().Error("ws conn close err:{}", e.message()); }

void ServerWsConn::LogAnswerError(const utils::Error& e) const {
  Log().Warn("recv writeMessage error:{}", e.message());
}

}  // namespace rive2duraz::engine
