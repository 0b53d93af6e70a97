// The area's handshake object, as the engine and its sessions see it. The
// area code implements it; the engine files one per area under its name.
//
// Implementations must be safe to call from many sessions at once.
#pragma once

#include <any>
#include <cstdint>
#include <string>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/session.h"
#include "utils/error.h"

namespace rive2duraz::engine {

// What a handshake learnt about the peer. With an error, remoteName,
// machineID and params are empty; connectKey is filled once the peer's node
// record was received.
struct HandshakeResult {
  std::string remoteName;  // the peer's raw 32-byte address
  std::string machineID;
  int64_t setGodTime = 0;  // Unix ms at which the peer bound us as its proxy; 0 if not
  std::any params;         // the peer's node record
  std::string connectKey;  // remoteName "_" machineID: the connecting marker
  int64_t connVer = 0;
  bool isSuper = false;  // dialling side only: whether the peer found us reachable
  utils::Status err;
};

class Auth {
 public:
  virtual ~Auth() = default;

  // The 32-byte area name served, as text.
  virtual std::string GetAreaName() const = 0;

  // Dialling side, run by a session's Connect. setGodAddr: the dial goes to
  // the area's proxy.
  virtual HandshakeResult SendKey(Conn& conn, Session& session, const std::string& name, bool setGodAddr) = 0;
  virtual HandshakeResult SendQuicKey(QuicConn& conn, Conn& stream, Session& session, const std::string& name,
                                      bool setGodAddr) = 0;
  virtual HandshakeResult SendWsKey(WsConn& conn, Session& session, const std::string& name, bool setGodAddr) = 0;

  // Accepting side, after the engine's area check.
  virtual HandshakeResult RecvKey(Conn& conn, const std::string& ownName) = 0;
  virtual HandshakeResult RecvQuicKey(QuicConn& conn, Conn& stream, const std::string& ownName) = 0;
  virtual HandshakeResult RecvWsKey(WsConn& conn, const std::string& ownName) = 0;
};

}  // namespace rive2duraz::engine
