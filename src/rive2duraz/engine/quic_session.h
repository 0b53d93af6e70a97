// The overlay's QUIC sessions: `ClientQuic`, the dialling side (QUIC dial
// with the overlay's TLS and transport settings, one stream, the QUIC
// handshake), and `ServerQuicConn`, the accepting side (no idle guard: the
// transport's idle time-out ends a silent connection). Every close carries
// application error code 0.
//
// Both are safe to share between threads, as every session type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/overlay_session.h"

namespace rive2duraz::engine {

using QuicDialFn = std::function<utils::Result<std::shared_ptr<QuicConnection>>(
    const std::string& host, uint16_t port, const QuicSettings& settings, std::chrono::nanoseconds timeout)>;

// A reconnecting QUIC session dials with a longer limit than the first dial.
inline constexpr std::chrono::nanoseconds kQuicReconnectDialTimeout = std::chrono::seconds(10);

class ClientQuic : public OutboundSession {
 public:
  // dial: null uses QuicConnection::Dial.
  ClientQuic(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {},
             QuicSettings quicConf = {}, QuicDialFn dial = nullptr);

 protected:
  utils::Result<std::shared_ptr<Link>> DialLink(const std::string& ip, uint32_t port,
                                                std::chrono::nanoseconds timeout, bool log) override;
  HandshakeResult Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) override;
  const utils::Error& NotProxyError() const override { return kErrNotProxyAddressQuicWs; }
  std::chrono::nanoseconds ReconnectDialTimeout() const override { return kQuicReconnectDialTimeout; }

 private:
  const QuicSettings quicConf_;
  const QuicDialFn dial_;
};

class ServerQuicConn : public InboundSession {
 public:
  ServerQuicConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {});
};

}  // namespace rive2duraz::engine
