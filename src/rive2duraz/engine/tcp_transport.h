// The engine's TCP transport: dialling (one step, or two steps with the
// caller acting between filing and start), the engine side of the
// handshake, listening and the accept path that turns connections into
// inbound sessions.
//
// `TcpTransport` is safe to share between threads; it keeps only its
// settings and the engine, which must outlive it and every session.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "rive2duraz/engine/auth.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/tcp_client.h"
#include "rive2duraz/engine/tcp_server_conn.h"
#include "rive2duraz/engine/transport_steps.h"
#include "utils/error.h"

namespace rive2duraz::engine {

class TcpTransport {
 public:
  explicit TcpTransport(Engine& engine, TcpSettings settings = {}) : engine_(engine), settings_(std::move(settings)) {}

  // Dials, runs the handshake, refuses self, blocked and duplicate peers,
  // files the session by mode ("kad", "vnode", "both", "onebyone"), starts
  // the area's new-connection callback and the session. powerful has no
  // effect.
  utils::Result<SessionPtr> AddClientConn(const std::string& areaName, const std::string& ip, uint32_t port,
                                          bool powerful, const std::string& mode);

  // First step: dial, handshake, duplicate and block tests, filing by
  // address order. The connecting marker is gone when it returns.
  struct ConnectInfo {
    std::shared_ptr<Client> session;
    std::any params;
  };
  utils::Result<ConnectInfo> GetConnectInfoByIpAddr(const std::string& areaName, const std::string& ip,
                                                    uint32_t port);
  // Second step: the callback in the calling task, the permission, then run.
  void AddConnectBySessionAndNode(const std::string& areaName, const std::shared_ptr<Client>& session,
                                  const std::any& params);

  // Opens a listener on ip and exactly port (0: chosen by the system; the
  // caller tries further ports, see listen_ports.h) and runs its accept
  // loop: in a task of its own when async, else until the loop ends.
  utils::Status Listen(const std::string& ip, uint16_t port, bool async);
  // Runs the accept loop, as Listen does, on the TCP listener the engine
  // holds (the last Listen's); l is taken only when the engine holds none,
  // and then becomes the engine's listener. Nothing to accept on ends at
  // once. Never fails.
  utils::Status ListenByListener(std::shared_ptr<TcpListener> l, bool async);

  // The engine's part of an inbound handshake: the area check, then the
  // area's handshake object. areaName is filled from the check.
  HandshakeResult RecvKey(Conn& conn, std::string& areaName);
  // The same with the limit of the whole handshake given.
  HandshakeResult RecvKey(Conn& conn, std::string& areaName, std::chrono::steady_clock::time_point due);

  const TcpSettings& settings() const { return settings_; }

 private:
  void AcceptLoop(const std::shared_ptr<TcpListener>& l);
  void RunAcceptLoop(std::function<void()> loop, bool async);
  // An accepted connection waits for its first bytes without a task, then
  // its handshake runs in one; each step under the engine's caps.
  void AwaitFirstBytes(const std::shared_ptr<TcpConn>& c);
  void NewConnect(std::shared_ptr<TcpConn> conn, std::chrono::steady_clock::time_point due,
                  HandshakeGate::Hold running);
  Engine& engine_;
  const TcpSettings settings_;
};

}  // namespace rive2duraz::engine
