// The overlay's WebSocket sessions: `ClientWs`, the dialling side ("ws" or
// "wss", one frame per binary message, writers that send late packets too
// and log every failure), and `ServerWsConn`, the accepting side (no idle
// guard; a peer's closing message ends it quietly unless its code is 1001).
// Every writing path holds the connection's one write lock.
//
// Both are safe to share between threads, as every session type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rive2duraz/engine/overlay_session.h"
#include "rive2duraz/engine/net/ws_conn.h"

namespace rive2duraz::engine {

using WsDialFn = std::function<utils::Result<std::shared_ptr<WsConnection>>(
    bool secure, const std::string& host, uint16_t port, const WsSettings& settings,
    std::chrono::nanoseconds timeout)>;

// The closing code a WebSocket peer sends when it goes away.
inline constexpr uint16_t kWsCloseGoingAway = 1001;

class ClientWs : public OutboundSession {
 public:
  // dial: null uses WsConnection::Dial.
  ClientWs(Engine& engine, std::string areaName, uint64_t index, bool isWssConn, TcpSettings settings = {},
           WsSettings wsConf = {}, WsDialFn dial = nullptr);

  bool IsWssConn() const { return isWssConn_; }

 protected:
  utils::Result<std::shared_ptr<Link>> DialLink(const std::string& ip, uint32_t port,
                                                std::chrono::nanoseconds timeout, bool log) override;
  HandshakeResult Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) override;
  const utils::Error& NotProxyError() const override { return kErrNotProxyAddressQuicWs; }
  const utils::Error& PausingAnswer() const override { return Error_different_netid; }
  std::chrono::nanoseconds ReconnectDialTimeout() const override { return settings_.dial_timeout; }
  bool LogsEveryWriteError() const override { return true; }
  void LogCloseError(const utils::Error& e) const override;

 private:
  const bool isWssConn_;
  const WsSettings wsConf_;
  const WsDialFn dial_;
};

class ServerWsConn : public InboundSession {
 public:
  ServerWsConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {});

 protected:
  bool QuietReadError(const utils::Error& e) const override;
  void LogAnswerError(const utils::Error& e) const override;
  void LogCloseError(const utils::Error& e) const override;
};

}  // namespace rive2duraz::engine
