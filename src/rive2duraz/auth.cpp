#include "rive2duraz/auth.h"

#include <charconv>
#include <utility>

#include "rive2duraz/addr_manager/resolver.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "rive2duraz/engine/ws_session.h"
#include "utils/net_addr.h"

namespace rive2duraz {

namespace {

using engine::HandshakeResult;
using nodestore::Node;
using nodestore::NodePtr;

HandshakeResult Failed(const utils::Error& e) {
  HandshakeResult r;
  r.err = utils::Fail(e);
  return r;
}

std::string LengthPrefixed(const std::string& record) {
  std::string out;
  out.reserve(2 + record.size());
  out.push_back(static_cast<char>(record.size() & 0xff));
  out.push_back(static_cast<char>((record.size() >> 8) & 0xff));
  out += record;
  return out;
}

uint16_t Le16(const std::string& b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
}

std::string Le16Bytes(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

// host and decimal port of a connection's remote address.
utils::Result<std::pair<std::string, uint16_t>> SplitRemote(const std::string& remote) {
  std::string host, port_text;
  if (!addr_manager::SplitHostPort(remote, host, port_text)) return utils::Fail(kErrMissingPort);
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 0xffff) {
    return utils::Fail(kErrInvalidPort);
  }
  return std::pair{std::move(host), static_cast<uint16_t>(port)};
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  // An IPv6 literal needs brackets, or its last group reads as the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Read failures that only mean the peer went away are not worth a line.
bool QuietGone(const utils::Error& e) {
  const std::string& m = e.message();
  return e == engine::kErrEOF || m == engine::kErrEOF.message() ||
         m.find("use of closed network connection") != std::string::npos ||
         m.find("An existing connection was forcibly closed by the remote host") != std::string::npos ||
         e == engine::kErrConnReset;  // this platform's text for the same thing
}

// The peer's record from its bytes, as its own object: a lock of its own,
// no sessions.
utils::Result<NodePtr> DecodeRecord(std::string_view bytes) {
  auto rec = nodestore::ParseNodeProto(bytes);
  if (!rec) return std::unexpected(rec.error());
  return std::make_shared<Node>(std::move(*rec));
}

// Removes a connecting key on every way out unless kept.
class KeyHold {
 public:
  KeyHold(engine::Engine& e, std::string key) : e_(e), key_(std::move(key)) {}
  ~KeyHold() {
    if (!kept_) e_.DeleteConnecting(key_);
  }
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  void Keep() { kept_ = true; }
  // Removed now, before the last answer goes out.
  void DropNow() {
    e_.DeleteConnecting(key_);
    kept_ = true;
  }

 private:
  engine::Engine& e_;
  std::string key_;
  bool kept_ = false;
};

// Lifts a deadline set on a connection on every way out.
template <typename C>
class DeadlineHold {
 public:
  DeadlineHold(C& c, std::chrono::nanoseconds limit) : c_(c) {
    c_.SetDeadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  }
  ~DeadlineHold() { c_.SetDeadline(std::nullopt); }
  DeadlineHold(const DeadlineHold&) = delete;
  DeadlineHold& operator=(const DeadlineHold&) = delete;

 private:
  C& c_;
};

HandshakeResult Success(const NodePtr& peer, std::string key, bool isSuper) {
  HandshakeResult r;
  r.remoteName = peer->Idinfo.Id;
  r.machineID = peer->MachineIDStr;
  r.setGodTime = peer->SetGodTime;
  r.connVer = peer->ConnVer;
  r.connectKey = std::move(key);
  r.isSuper = isSuper;
  r.params = peer;
  return r;
}

}  // namespace

std::string ConnectingKey(const nodestore::AddressNet& id, const std::string& machineIDStr) {
  return id + "_" + machineIDStr;
}

Auth::Auth(std::string areaName, std::shared_ptr<nodestore::NodeManager> nodeManager, engine::Engine& sessionEngine,
           AuthOptions options)
    : AreaName(std::move(areaName)),
      nodeManager(std::move(nodeManager)),
      sessionEngine(sessionEngine),
      options_(options) {}

int64_t Auth::NowMillis() const {
  const utils::Clock& c = options_.clock ? *options_.clock : utils::RealClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

Node Auth::OwnRecord() const {
  const Node& self = *nodeManager->NodeSelf();
  Node n;
  n.Idinfo = self.Idinfo;
  n.Addr = self.Addr;
  n.TcpPort = self.TcpPort;
  n.IsApp = self.IsApp;
  n.MachineID = self.MachineID;
  n.Version = self.Version;
  n.SetGod = self.SetGod;
  n.SetGodTime = self.SetGodTime;
  n.QuicPort = self.QuicPort;
  n.WsPort = self.WsPort;
  n.WssPort = self.WssPort;
  // The fields the area may still set while connections come in.
  n.MachineIDStr = nodeManager->GetMachineID();
  n.DevName = nodeManager->GetDevName();
  n.ConnVer = nodeManager->GetConnVer();
  n.SetIsSuper(self.GetIsSuper());
  n.SetType(self.GetType());
  return n;
}

Node Auth::RecordToSend(bool setGodAddr) const {
  // The own class, sessions and secure port stay home.
  Node n = OwnRecord();
  n.WssPort = 0;
  n.SetType(nodestore::Node_type_all);
  n.SetIsSuper(false);
  n.Version = 1;
  n.SetGod = setGodAddr;
  n.SetGodTime = setGodAddr ? NowMillis() : 0;
  return n;
}

// ---- dialling side ----

utils::Result<std::pair<NodePtr, uint16_t>> Auth::DialledPeer(std::string_view bytes, const std::string& remoteAddr) {
  auto peer = DecodeRecord(bytes);
  if (!peer) return std::unexpected(peer.error());
  if (!nodestore::CheckIdInfo((*peer)->Idinfo)) return utils::Fail(kErrIllegalIdInfo);
  const std::string key = ConnectingKey((*peer)->Idinfo.Id, (*peer)->MachineIDStr);
  if (sessionEngine.LoadOrStoreConnecting(key)) return utils::Fail(config::Error_node_connecting);
  auto hostPort = SplitRemote(remoteAddr);
  if (!hostPort) {
    sessionEngine.DeleteConnecting(key);
    return std::unexpected(hostPort.error());
  }
  // The address we dialled is the one that works, whatever the record says.
  (*peer)->Addr = hostPort->first;
  (*peer)->SetIsSuper(true);
  return std::pair{*peer, hostPort->second};
}

HandshakeResult Auth::SendKey(engine::Conn& conn, engine::Session&, const std::string&, bool setGodAddr) {
  return SendStream(conn, conn.RemoteAddr(), Form::kTcp, setGodAddr);
}

HandshakeResult Auth::SendQuicKey(engine::QuicConn& conn, engine::Conn& stream, engine::Session&, const std::string&,
                                  bool setGodAddr) {
  return SendStream(stream, conn.RemoteAddr(), Form::kQuic, setGodAddr);
}

HandshakeResult Auth::SendStream(engine::Conn& stream, const std::string& remoteAddr, Form form, bool setGodAddr) {
  if (!nodeManager || !nodeManager->NodeSelf()) return Failed(kErrNoOwnRecord);
  DeadlineHold limit(stream, options_.dial_timeout);
  if (auto w = stream.Write(AreaName); !w) return Failed(w.error());

  auto areaResult = engine::ReadFull(1, stream);
  if (!areaResult) {
    engine::Log().Error("recv remote areaNameResult error:{}", areaResult.error().message());
    return Failed(areaResult.error());
  }
  if (static_cast<uint8_t>((*areaResult)[0]) != config::AreaNameResult_same) {
    return Failed(engine::Error_different_netid);
  }

  const std::string mine = RecordToSend(setGodAddr).Proto();
  if (mine.size() > kMaxNodeRecordSize) return Failed(kErrRecordTooLong);
  if (auto w = stream.Write(LengthPrefixed(mine)); !w) return Failed(w.error());

  auto nodeResult = engine::ReadFull(1, stream);
  if (!nodeResult) {
    engine::Log().Error("recv remote nodeNameResult error:{}", nodeResult.error().message());
    return Failed(nodeResult.error());
  }
  switch (static_cast<uint8_t>((*nodeResult)[0])) {
    case config::NodeIdResult_self:
      return Failed(config::ERROR_conn_self);
    case config::NodeIdResult_online:
      return Failed(config::ERROR_online);
    case config::NodeIdResult_conect:
      return Failed(config::Error_node_connecting);
    default:
      break;
  }

  auto size = engine::ReadFull(2, stream);
  if (!size) {
    if (!QuietGone(size.error())) engine::Log().Error("recv remote node size error:{}", size.error().message());
    return Failed(engine::Error_different_netid);
  }
  const uint16_t n = Le16(*size);
  if (n == 0) return Failed(engine::Error_different_netid);
  auto bytes = engine::ReadFull(n, stream);
  if (!bytes) return Failed(bytes.error());
  auto dialled = DialledPeer(*bytes, remoteAddr);
  if (!dialled) return Failed(dialled.error());
  auto [peer, port] = *dialled;
  std::string key = ConnectingKey(peer->Idinfo.Id, peer->MachineIDStr);
  KeyHold hold(sessionEngine, key);
  if (form == Form::kQuic) {
    peer->QuicPort = port;
  } else {
    peer->TcpPort = port;
  }

  auto answer = engine::ReadFull(2, stream);
  if (!answer) return Failed(answer.error());
  const NodePtr& self = nodeManager->NodeSelf();
  self->SetIsSuper(Le16(*answer) == kReachable);
  hold.Keep();
  return Success(peer, std::move(key), self->GetIsSuper());
}

HandshakeResult Auth::SendWsKey(engine::WsConn& conn, engine::Session& session, const std::string&, bool setGodAddr) {
  if (!nodeManager || !nodeManager->NodeSelf()) return Failed(kErrNoOwnRecord);
  DeadlineHold limit(conn, options_.dial_timeout);
  if (auto w = conn.WriteMessage(AreaName); !w) return Failed(w.error());

  auto areaResult = conn.ReadMessage();
  if (!areaResult) {
    engine::Log().Error("recv remote areaNameResult error:{}", areaResult.error().message());
    return Failed(areaResult.error());
  }
  // Only a binary message of one byte can say "same area".
  if (!conn.LastMessageBinary() || areaResult->size() != 1 ||
      static_cast<uint8_t>((*areaResult)[0]) != config::AreaNameResult_same) {
    return Failed(engine::Error_different_netid);
  }

  if (auto w = conn.WriteMessage(RecordToSend(setGodAddr).Proto()); !w) return Failed(w.error());

  auto nodeResult = conn.ReadMessage();
  if (!nodeResult) {
    engine::Log().Error("recv remote nodeNameResult error:{}", nodeResult.error().message());
    return Failed(nodeResult.error());
  }
  if (nodeResult->size() != 1) return Failed(engine::Error_different_netid);
  switch (static_cast<uint8_t>((*nodeResult)[0])) {
    case config::NodeIdResult_self:
      return Failed(config::ERROR_conn_self);
    case config::NodeIdResult_online:
      return Failed(config::ERROR_online);
    default:
      break;
  }

  auto bytes = conn.ReadMessage();
  if (!bytes) return Failed(bytes.error());
  if (bytes->empty()) return Failed(engine::Error_different_netid);
  auto dialled = DialledPeer(*bytes, conn.RemoteAddr());
  if (!dialled) return Failed(dialled.error());
  auto [peer, port] = *dialled;
  std::string key = ConnectingKey(peer->Idinfo.Id, peer->MachineIDStr);
  KeyHold hold(sessionEngine, key);
  // The record names one WebSocket port, the plain one, and travels on to
  // other nodes: a secure port is kept beside it, off the wire.
  auto* ws = dynamic_cast<engine::ClientWs*>(&session);
  if (ws && ws->IsWssConn()) {
    peer->WssPort = port;
  } else {
    peer->WsPort = port;
  }

  auto answer = conn.ReadMessage();
  if (!answer) return Failed(answer.error());
  if (answer->size() != 2) return Failed(engine::Error_different_netid);
  nodeManager->NodeSelf()->SetIsSuper(Le16(*answer) == kReachable);
  hold.Keep();
  return Success(peer, std::move(key), false);
}

// ---- accepting side ----

HandshakeResult Auth::RecvKey(engine::Conn& conn, const std::string&) {
  return RecvStream(conn, conn.RemoteAddr(), Form::kTcp);
}

HandshakeResult Auth::RecvQuicKey(engine::QuicConn& conn, engine::Conn& stream, const std::string&) {
  return RecvStream(stream, conn.RemoteAddr(), Form::kQuic);
}

HandshakeResult Auth::RecvStream(engine::Conn& stream, const std::string& remoteAddr, Form form) {
  if (!nodeManager || !nodeManager->NodeSelf()) return Failed(kErrNoOwnRecord);
  auto size = engine::ReadFull(2, stream);
  if (!size) return Failed(size.error());
  auto bytes = engine::ReadFull(Le16(*size), stream);
  if (!bytes) return Failed(bytes.error());
  auto peer = DecodeRecord(*bytes);
  if (!peer) return Failed(peer.error());
  if (!nodestore::CheckIdInfo((*peer)->Idinfo)) return Failed(kErrIllegalIdInfoAccept);

  const NodePtr& self = nodeManager->NodeSelf();
  std::string key = ConnectingKey((*peer)->Idinfo.Id, (*peer)->MachineIDStr);
  uint8_t result = config::NodeIdResult_offline;
  if ((*peer)->Idinfo.Id == self->Idinfo.Id) {
    result = config::NodeIdResult_self;
  } else if (sessionEngine.CheckConnecting(key)) {
    result = config::NodeIdResult_conect;
  }
  if (auto w = stream.Write(std::string(1, static_cast<char>(result))); !w) return Failed(w.error());
  // Someone reached us from outside, whatever we answered.
  self->SetIsSuper(true);
  if (result == config::NodeIdResult_self) return Failed(config::ERROR_conn_self);
  if (result == config::NodeIdResult_conect) return Failed(config::Error_node_connecting);

  if (sessionEngine.LoadOrStoreConnecting(key)) return Failed(config::Error_node_connecting);
  const std::string own = OwnRecord().Proto();
  if (own.size() > kMaxNodeRecordSize) {
    sessionEngine.DeleteConnecting(key);
    return Failed(kErrRecordTooLong);
  }
  if (auto w = stream.Write(LengthPrefixed(own)); !w) {
    sessionEngine.DeleteConnecting(key);
    return Failed(w.error());
  }
  return AcceptTail(*peer, key, remoteAddr, form,
                    [&stream](uint16_t answer) { return stream.Write(Le16Bytes(answer)); });
}

HandshakeResult Auth::RecvWsKey(engine::WsConn& conn, const std::string&) {
  if (!nodeManager || !nodeManager->NodeSelf()) return Failed(kErrNoOwnRecord);
  auto bytes = conn.ReadMessage();
  if (!bytes) return Failed(bytes.error());
  if (bytes->empty()) return Failed(engine::Error_different_netid);
  auto peer = DecodeRecord(*bytes);
  if (!peer) return Failed(peer.error());
  if (!nodestore::CheckIdInfo((*peer)->Idinfo)) return Failed(kErrIllegalIdInfo);

  const NodePtr& self = nodeManager->NodeSelf();
  // This form answers only 1 or 3: a second handshake is caught at the
  // key insertion below.
  const bool isSelf = (*peer)->Idinfo.Id == self->Idinfo.Id;
  const uint8_t result = isSelf ? config::NodeIdResult_self : config::NodeIdResult_offline;
  if (auto w = conn.WriteMessage(std::string(1, static_cast<char>(result))); !w) return Failed(w.error());
  self->SetIsSuper(true);
  if (isSelf) return Failed(config::ERROR_conn_self);

  std::string key = ConnectingKey((*peer)->Idinfo.Id, (*peer)->MachineIDStr);
  if (sessionEngine.LoadOrStoreConnecting(key)) return Failed(config::Error_node_connecting);
  if (auto w = conn.WriteMessage(OwnRecord().Proto()); !w) {
    sessionEngine.DeleteConnecting(key);
    return Failed(w.error());
  }
  return AcceptTail(*peer, key, conn.RemoteAddr(), Form::kWs,
                    [&conn](uint16_t answer) { return conn.WriteMessage(Le16Bytes(answer)); });
}

template <typename WriteFn>
HandshakeResult Auth::AcceptTail(NodePtr peer, const std::string& key, const std::string& remoteAddr, Form form,
                                 WriteFn write) {
  KeyHold hold(sessionEngine, key);
  auto hostPort = SplitRemote(remoteAddr);
  if (!hostPort) return Failed(hostPort.error());
  peer->Addr = hostPort->first;
  if (peer->GetIsSuper()) return Failed(kErrSuperNodeVerify);

  uint16_t answer = kNotReachable;
  // Behind a private or loopback address in the release network nobody
  // outside could dial it back: no probe, and the key stays.
  const bool probeable = nodeManager->GetNetType() != config::NetType_release || utils::IsOnlyIp(peer->Addr);
  if (probeable) {
    if (!peer->IsApp && Probe(*peer, form)) answer = kReachable;
    // Over QUIC and WebSocket an unreachable peer's key goes before the
    // answer; over TCP the new-connection callback removes it.
    if (answer == kNotReachable && form != Form::kTcp) hold.DropNow();
  }
  peer->SetIsSuper(answer == kReachable);
  peer->SetType(answer == kReachable ? nodestore::Node_type_logic : nodestore::Node_type_proxy);
  if (auto w = write(answer); !w) return Failed(w.error());
  hold.Keep();
  return Success(peer, key, false);
}

// ---- probes ----

bool Auth::Probe(const Node& peer, Form form) const {
  switch (form) {
    case Form::kTcp:
      return TryConn(peer);
    case Form::kQuic:
      return TryQuicConn(peer);
    case Form::kWs:
      return TryWsConn(peer);
  }
  return false;
}

bool Auth::TryConn(const Node& srcNode) const {
  return addr_manager::DialWithin(JoinHostPort(srcNode.Addr, srcNode.TcpPort),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(options_.tcp_probe_timeout));
}

bool Auth::TryQuicConn(const Node& srcNode) const {
  auto c = engine::QuicConnection::Dial(srcNode.Addr, srcNode.QuicPort, engine::QuicSettings{},
                                        options_.quic_probe_timeout);
  if (!c) return false;
  (*c)->CloseWithError(0, "");
  return true;
}

bool Auth::TryWsConn(const Node& srcNode) const {
  auto c = engine::WsConnection::Dial(false, srcNode.Addr, srcNode.WsPort, engine::WsSettings{},
                                      options_.ws_probe_timeout);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

}  // namespace rive2duraz
