// The engine's WebSocket transport: dialling "ws" and "wss" (one step, or
// two with the caller acting between filing and start), the plain and the
// secure listener (one shared slot in the engine) that upgrade every
// request path, and the area check over the first message.
//
// `WsTransport` is safe to share between threads; it keeps only its
// settings and the engine, which must outlive it and every session.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/transport_steps.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "rive2duraz/engine/ws_session.h"
#include "utils/error.h"

namespace rive2duraz::engine {

inline const utils::Error& kErrEngineNil = ::utils::ErrorConstant("engine is nil");
inline const utils::Error& kErrWsCertEmpty = ::utils::ErrorConstant("websocket certificate is empty");

using WsOpenFn =
    std::function<utils::Result<std::shared_ptr<WsServer>>(const std::string& ip, uint16_t port, WsServerOptions)>;

struct WsTransportOptions {
  TcpSettings timers{};
  WsSettings ws{};
  WsDialFn dial{};  // null: WsConnection::Dial
  WsOpenFn open{};  // null: WsServer::Open
};

class WsTransport {
 public:
  // engine may be null: the listeners then refuse or answer nothing.
  explicit WsTransport(Engine* engine, WsTransportOptions options = {});

  // As TcpTransport's, over WebSocket ("wss" when secure), with the
  // lower-case refusal texts.
  utils::Result<SessionPtr> AddClientWsConn(const std::string& areaName, const std::string& ip, uint32_t port,
                                            bool powerful, bool secure, const std::string& mode);
  struct ConnectInfo {
    std::shared_ptr<ClientWs> session;
    std::any params;
  };
  utils::Result<ConnectInfo> GetWsConnectInfoByIpAddr(const std::string& areaName, const std::string& ip,
                                                      uint32_t port, bool secure);
  void AddWsConnectBySessionAndNode(const std::string& areaName, const std::shared_ptr<ClientWs>& session,
                                    const std::any& params);

  // Opens the HTTP server on ip:port (0: chosen by the system) and serves
  // it: in a task of its own when async, else until it ends (its result).
  utils::Status ListenWs(const std::string& ip, uint32_t port, bool async);
  // The same over TLS with the engine's certificate and key files.
  utils::Status ListenWss(const std::string& ip, uint32_t port, bool async);

  // The engine's part of an inbound handshake: one message naming the area,
  // the one-byte answer as a binary message, then the area's object.
  HandshakeResult RecvWsKey(WsConn& conn, std::string& areaName);

 private:
  utils::Status Listen(const std::string& ip, uint32_t port, bool async, bool secure);
  void NewWsConnect(const std::shared_ptr<WsConnection>& conn);

  Engine* const engine_;
  const WsTransportOptions options_;
};

}  // namespace rive2duraz::engine
