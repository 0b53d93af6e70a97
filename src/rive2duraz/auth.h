// The area handshake: every new overlay connection of an area passes it
// before the engine makes it a session. Both ends prove they serve the same
// area, swap their signed node records, refuse a connection to oneself and
// a second handshake with the same node and machine, and the accepting end
// tells the dialling end whether it could dial it back. One `Auth` per area
// serves TCP, QUIC (on the connection's one stream, same bytes) and
// WebSocket (one message per step).
//
// A record is public and proves nothing about who sends it: the handshake
// checks that it is signed, not that the peer holds its key. Identity is
// enforced by the signed envelopes and the encrypted channel above.
//
// `Auth` holds no lock and no state between connections: it is safe to
// share between threads. It writes only the own record's `IsSuper` (atomic)
// and the engine's connecting set (concurrent, insert-if-absent atomic).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rive2duraz/engine/auth.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/nodestore/node.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace rive2duraz {

// The dialling side's limit for the whole exchange; the accepting engine
// keeps its own (11 s) from its first read.
inline constexpr std::chrono::seconds kDialHandshakeTimeout{10};
// Dial-back probes of the accepting side.
inline constexpr std::chrono::seconds kTcpProbeTimeout{1};
inline constexpr std::chrono::seconds kQuicProbeTimeout{1};
inline constexpr std::chrono::seconds kWsProbeTimeout{3};

// A node record travels behind a 2-byte length.
inline constexpr size_t kMaxNodeRecordSize = 65535;

// The accepting side's refusal of a forged identity on TCP and QUIC; the
// dialling side and the WebSocket accepting side write it in lower case.
inline const utils::Error& kErrIllegalIdInfoAccept = ::utils::ErrorConstant("Illegal idinfo");
inline const utils::Error& kErrIllegalIdInfo = ::utils::ErrorConstant("illegal idinfo");
// A peer that announces itself reachable is only testing its own address.
inline const utils::Error& kErrSuperNodeVerify = ::utils::ErrorConstant(
    "This is a super node connection to verify whether there is a public IP address");
inline const utils::Error& kErrRecordTooLong = ::utils::ErrorConstant("node record too long");
inline const utils::Error& kErrNoOwnRecord = ::utils::ErrorConstant("the area has no own node record");
// The same checks of a remote address as the engine's dial makes.
inline const utils::Error& kErrMissingPort = engine::kErrMissingPort;
inline const utils::Error& kErrInvalidPort = engine::kErrInvalidPort;

// The two-byte reachability answer.
inline constexpr uint16_t kReachable = 1;
inline constexpr uint16_t kNotReachable = 0;

// "<32 raw address bytes>_<machine id>": marks a handshake in progress with
// that node and machine.
std::string ConnectingKey(const nodestore::AddressNet& id, const std::string& machineIDStr);

struct AuthOptions {
  std::chrono::nanoseconds dial_timeout = kDialHandshakeTimeout;
  std::chrono::nanoseconds tcp_probe_timeout = kTcpProbeTimeout;
  std::chrono::nanoseconds quic_probe_timeout = kQuicProbeTimeout;
  std::chrono::nanoseconds ws_probe_timeout = kWsProbeTimeout;
  // Gives the proxy binding time sent when dialling the proxy; null: real.
  utils::Clock* clock = nullptr;
};

class Auth final : public engine::Auth {
 public:
  // areaName: the area's 32 bytes. nodeManager gives the own record and the
  // network mode; engine keeps the connecting set and outlives this object.
  Auth(std::string areaName, std::shared_ptr<nodestore::NodeManager> nodeManager, engine::Engine& sessionEngine,
       AuthOptions options = {});

  std::string GetAreaName() const override { return AreaName; }

  // Results (engine::HandshakeResult): params holds a nodestore::NodePtr,
  // the peer's record as this side now sees it. On failure only err is set:
  // connectKey stays empty, since a key left in place belongs to another
  // handshake and one this handshake stored is already removed.
  engine::HandshakeResult SendKey(engine::Conn& conn, engine::Session& session, const std::string& name,
                                  bool setGodAddr) override;
  engine::HandshakeResult SendQuicKey(engine::QuicConn& conn, engine::Conn& stream, engine::Session& session,
                                      const std::string& name, bool setGodAddr) override;
  // isSuper is never set here; the own record's IsSuper still is.
  engine::HandshakeResult SendWsKey(engine::WsConn& conn, engine::Session& session, const std::string& name,
                                    bool setGodAddr) override;

  engine::HandshakeResult RecvKey(engine::Conn& conn, const std::string& name) override;
  engine::HandshakeResult RecvQuicKey(engine::QuicConn& conn, engine::Conn& stream, const std::string& name) override;
  engine::HandshakeResult RecvWsKey(engine::WsConn& conn, const std::string& name) override;

  // Dial-back probes: whether a connection to the peer's Addr at its TCP,
  // QUIC or WebSocket ("ws", never "wss") port opens within the limit; it is
  // closed at once.
  bool TryConn(const nodestore::Node& srcNode) const;
  bool TryQuicConn(const nodestore::Node& srcNode) const;
  bool TryWsConn(const nodestore::Node& srcNode) const;

 private:
  enum class Form { kTcp, kQuic, kWs };

  // A copy of the own record, read under the node manager's rules.
  nodestore::Node OwnRecord() const;
  nodestore::Node RecordToSend(bool setGodAddr) const;
  // The accepting node's record from its bytes, checked, its connecting key
  // stored and the dialled host put in; the port is the caller's to place.
  // Nothing stays stored on failure.
  utils::Result<std::pair<nodestore::NodePtr, uint16_t>> DialledPeer(std::string_view bytes,
                                                                     const std::string& remoteAddr);
  engine::HandshakeResult SendStream(engine::Conn& stream, const std::string& remoteAddr, Form form,
                                     bool setGodAddr);
  engine::HandshakeResult RecvStream(engine::Conn& stream, const std::string& remoteAddr, Form form);
  // The accepting side once the peer's record is checked and its key
  // stored: own record, reachability, answer.
  template <typename WriteFn>
  engine::HandshakeResult AcceptTail(nodestore::NodePtr peer, const std::string& key, const std::string& remoteAddr,
                                     Form form, WriteFn write);
  bool Probe(const nodestore::Node& peer, Form form) const;
  int64_t NowMillis() const;

  const std::string AreaName;
  const std::shared_ptr<nodestore::NodeManager> nodeManager;
  engine::Engine& sessionEngine;
  const AuthOptions options_;
};

}  // namespace rive2duraz
