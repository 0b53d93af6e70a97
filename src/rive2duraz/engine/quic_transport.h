// The engine's QUIC transport: dialling (one step, or two with the caller
// acting between filing and start) and the QUIC listener with its area
// check on the first stream.
//
// `QuicTransport` is safe to share between threads; it keeps only its
// settings and the engine, which must outlive it and every session.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/quic_session.h"
#include "rive2duraz/engine/transport_steps.h"
#include "utils/error.h"

namespace rive2duraz::engine {

using QuicListenFn = std::function<utils::Result<std::shared_ptr<QuicListener>>(
    const std::string& ip, uint16_t port, const QuicSettings& settings)>;

struct QuicTransportOptions {
  TcpSettings timers{};
  QuicSettings quic{};
  QuicDialFn dial{};      // null: QuicConnection::Dial
  QuicListenFn listen{};  // null: QuicListener::Open
};

// How long a refused inbound connection stays open for its peer to read
// the refusal.
inline constexpr std::chrono::milliseconds kRefusalLinger{1000};

class QuicTransport {
 public:
  explicit QuicTransport(Engine& engine, QuicTransportOptions options = {});

  // As TcpTransport's, over QUIC; a blocked peer already connected from the
  // same machine gets the duplicate refusal.
  utils::Result<SessionPtr> AddClientQuicConn(const std::string& areaName, const std::string& ip, uint32_t port,
                                              bool powerful, const std::string& mode);
  struct ConnectInfo {
    std::shared_ptr<ClientQuic> session;
    std::any params;
  };
  utils::Result<ConnectInfo> GetQuicConnectInfoByIpAddr(const std::string& areaName, const std::string& ip,
                                                        uint32_t port);
  void AddQuicConnectBySessionAndNode(const std::string& areaName, const std::shared_ptr<ClientQuic>& session,
                                      const std::any& params);

  // Opens the QUIC listener on ip:port (0: chosen by the system) with a new
  // key and certificate; async: the accept loop runs in a task of its own.
  utils::Status ListenQuic(const std::string& ip, uint32_t port, bool async);

  // The engine's part of an inbound handshake on the first stream: the area
  // check within the time limit, then the area's handshake object.
  HandshakeResult RecvQuicKey(QuicConn& conn, Conn& stream, std::string& areaName);
  // The same with the limit of the whole handshake given.
  HandshakeResult RecvQuicKey(QuicConn& conn, Conn& stream, std::string& areaName,
                              std::chrono::steady_clock::time_point due);

 private:
  void AcceptLoop(const std::shared_ptr<QuicListener>& l);
  // An accepted connection waits for its stream's first bytes without a
  // task, then its handshake runs in one; each step under the engine's caps
  // (those of TCP and WebSocket).
  void AwaitFirstBytes(const std::shared_ptr<QuicConnection>& c);
  void NewQuicConnect(const std::shared_ptr<QuicConnection>& c, std::shared_ptr<Conn> stream,
                      std::chrono::steady_clock::time_point due, HandshakeGate::Hold running);

  Engine& engine_;
  const QuicTransportOptions options_;
};

}  // namespace rive2duraz::engine
