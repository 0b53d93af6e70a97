// The steps every transport's dial and accept paths share: the only-connect
// test, the refusals and filing of a dialled session, the new-connection
// callback and its close permission, the engine's area check and the filing
// of an accepted session.
//
// Stateless functions over the engine; safe to call from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rive2duraz/engine/auth.h"
#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/overlay_session.h"
#include "utils/error.h"

namespace rive2duraz::engine {

inline const utils::Error& kErrNotOnlyConnect = ::utils::ErrorConstant("not only connect node");
inline const utils::Error& kErrAddressBlocked = ::utils::ErrorConstant("Connecting address is blocked ");
inline const utils::Error& kErrUnknownConnMode = ::utils::ErrorConstant("do not match AddClientConn conn mod");
inline const utils::Error& kErrWsAddressBlocked = ::utils::ErrorConstant("connecting address is blocked ");
inline const utils::Error& kErrWsUnknownConnMode = ::utils::ErrorConstant("can not find AddClientConn mode");
// The handshake reached this node itself.
inline const utils::Error& Error_connect_yourself = ::utils::ErrorConstant("Connect yourself, disconnect yourself");

// The per-transport texts and order of the dial refusals.
struct DialRules {
  utils::Error blocked;
  utils::Error unknownMode;
  // WebSocket returns the duplicate refusal in lower case.
  bool lowerDuplicate = false;
  // QUIC tests the block set after the duplicate test.
  bool blockAfterDuplicate = false;
};

// The duplicate refusal's text for a peer (Base58) and machine id.
std::string DuplicateConnText(const std::string& peerB58, const std::string& machineID);

// Refuses an endpoint outside a non-empty only-connect set.
utils::Status CheckOnlyConnect(Engine& engine, const std::string& ip, uint32_t port);

// The one-step dial after the session was made: connect, refuse self,
// blocked and duplicate peers, file by mode, start the callback and run.
utils::Result<SessionPtr> AddDialled(Engine& engine, const std::shared_ptr<OutboundSession>& s,
                                     const std::string& areaName, const std::string& ip, uint32_t port,
                                     const std::string& mode, const DialRules& rules);

// The first of the two steps: connect, duplicate then block test, file by
// address order. The connecting marker is gone when it returns.
struct DialledInfo {
  std::shared_ptr<OutboundSession> session;
  std::any params;
};
utils::Result<DialledInfo> GetDialledInfo(Engine& engine, const std::shared_ptr<OutboundSession>& s,
                                          const std::string& areaName, const std::string& ip, uint32_t port,
                                          const DialRules& rules);

// The second step: the callback in the calling task, the permission, run.
void AddDialledBySessionAndNode(Engine& engine, const std::string& areaName, const std::shared_ptr<OutboundSession>& s,
                                const std::any& params);

// Starts the callback task that gives the permission, or gives it now when
// there is no callback.
void StartNewConnCallback(const std::shared_ptr<OverlaySession>& s, const std::any& params,
                          const std::function<utils::Status(const SessionPtr&, const std::any&)>& cb);

// The engine's area check on a byte stream (a TCP connection or the first
// QUIC stream): 4 + 28 bytes of area name, the one-byte answer, all within
// timeout from now; the limit is lifted when the whole handshake returns, so
// the caller keeps the guard alive across the area's own part.
struct DeadlineGuard {
  explicit DeadlineGuard(Conn& c, std::chrono::nanoseconds timeout);
  DeadlineGuard(Conn& c, std::chrono::steady_clock::time_point due);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  Conn& conn;
};
utils::Result<std::shared_ptr<Auth>> StreamAreaCheck(Engine& engine, Conn& conn, std::string& areaName);

// The area name a peer sends first: the whole first WebSocket message, so a
// longer one is refused before it costs memory.
inline constexpr size_t kAreaNameSize = 32;

// A failed accept handshake: warned about unless the peer ended the stream
// before the check began or reset the connection.
void LogAcceptError(Engine& engine, const utils::Error& e);

// Steps after a successful inbound handshake: fill the session, refuse a
// blocked peer, file it, start the callback and run it.
void AcceptInbound(Engine& engine, const std::shared_ptr<InboundSession>& s, std::shared_ptr<Link> link,
                   const std::string& areaName, HandshakeResult hs);

}  // namespace rive2duraz::engine
