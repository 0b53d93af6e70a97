#include "rive2duraz/engine/ws_transport.h"

#include <utility>

#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/handshake_slots.h"
#include "rive2duraz/engine/net/ip_address.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

namespace {

const DialRules kWsRules{kErrWsAddressBlocked, kErrWsUnknownConnMode, true, false};

}  // namespace

WsTransport::WsTransport(Engine* engine, WsTransportOptions options) : engine_(engine), options_(std::move(options)) {}

utils::Result<SessionPtr> WsTransport::AddClientWsConn(const std::string& areaName, const std::string& ip,
                                                       uint32_t port, bool /*powerful*/, bool secure,
                                                       const std::string& mode) {
  if (!engine_) return utils::Fail(kErrEngineNil);
  if (auto st = CheckOnlyConnect(*engine_, ip, port); !st) return std::unexpected(st.error());
  auto s = std::make_shared<ClientWs>(*engine_, areaName, engine_->sessionStore().allocateIndex(), secure,
                                      options_.timers, options_.ws, options_.dial);
  return AddDialled(*engine_, s, areaName, ip, port, mode, kWsRules);
}

utils::Result<WsTransport::ConnectInfo> WsTransport::GetWsConnectInfoByIpAddr(const std::string& areaName,
                                                                             const std::string& ip, uint32_t port,
                                                                             bool secure) {
  if (!engine_) return utils::Fail(kErrEngineNil);
  if (auto st = CheckOnlyConnect(*engine_, ip, port); !st) return std::unexpected(st.error());
  auto s = std::make_shared<ClientWs>(*engine_, areaName, engine_->sessionStore().allocateIndex(), secure,
                                      options_.timers, options_.ws, options_.dial);
  auto info = GetDialledInfo(*engine_, s, areaName, ip, port, kWsRules);
  if (!info) return std::unexpected(info.error());
  return ConnectInfo{s, std::move(info->params)};
}

void WsTransport::AddWsConnectBySessionAndNode(const std::string& areaName, const std::shared_ptr<ClientWs>& session,
                                               const std::any& params) {
  if (!engine_) return;
  AddDialledBySessionAndNode(*engine_, areaName, session, params);
}

utils::Status WsTransport::ListenWs(const std::string& ip, uint32_t port, bool async) {
  return Listen(ip, port, async, false);
}

utils::Status WsTransport::ListenWss(const std::string& ip, uint32_t port, bool async) {
  if (!engine_) return utils::Fail(kErrEngineNil);
  auto [cert, key] = engine_->GetCertFiles();
  if (cert.empty() || key.empty()) return utils::Fail(kErrWsCertEmpty);
  return Listen(ip, port, async, true);
}

utils::Status WsTransport::Listen(const std::string& ip, uint32_t port, bool async, bool secure) {
  auto valid = CheckIPv4(ip);
  if (!valid || port > 0xffff) {
    utils::Error e = !valid ? valid.error() : utils::Error("invalid port");
    Log().Error("{}", e.message());
    return utils::Fail(std::move(e));
  }
  WsServerOptions o;
  o.settings = options_.ws;
  if (secure) std::tie(o.cert_file, o.key_file) = engine_->GetCertFiles();
  Engine* engine = engine_;
  // The server's calls may come after the engine shut down: they count as
  // the engine's work, and are refused once it has.
  std::shared_ptr<EngineTasks> tasks = engine ? engine->tasks() : nullptr;
  // Checked before every upgrade: a suspended engine (or none) answers
  // without upgrading.
  o.suspended = [engine, tasks] {
    if (!engine) {
      Log().Error("websocket ServeHTTP engine is nil");
      return true;
    }
    auto in = tasks->Enter();
    return !in || engine->IsSuspend();
  };
  o.on_conn = [this, tasks](std::shared_ptr<WsConnection> c) {
    auto in = tasks ? tasks->Enter() : nullptr;
    if (tasks && !in) {
      (void)c->Close();
      return;
    }
    PrintPanicStack([&] { NewWsConnect(c); });
  };
  // The handshake holds its task until it ends: past the engine's caps the
  // connection closes before it takes one.
  if (engine) {
    o.admit = [engine](const std::shared_ptr<WsConnection>& c) -> std::shared_ptr<void> {
      return engine->inboundHandshakes().Enter(HandshakeHostOf(c->RemoteAddr()), [c] { (void)c->Close(); });
    };
    // Upgrades in progress count among their host's waits, as a TCP
    // connection that has sent nothing yet does.
    o.admit_upgrade = [engine](const std::string& remote, std::function<void()> end) -> std::shared_ptr<void> {
      return engine->inboundWaits().Enter(HandshakeHostOf(remote), std::move(end));
    };
  }
  o.on_upgrade_error = [](const utils::Error& e) { Log().Error("websocket newUpgrader.Upgrade err:{}", e.message()); };
  auto opened = options_.open ? options_.open(ip, static_cast<uint16_t>(port), std::move(o))
                              : WsServer::Open(ip, static_cast<uint16_t>(port), std::move(o));
  if (!opened) {
    Log().Error("{}", opened.error().message());
    return std::unexpected(opened.error());
  }
  std::shared_ptr<WsServer> srv = *opened;
  if (engine_) engine_->SetWsListener(srv, ip, srv->Port(), secure);
  if (async) {
    if (engine_) {
      engine_->Go([srv] { (void)srv->Serve(); });
    } else {
      utils::RunGuarded([srv] { (void)srv->Serve(); });
    }
    return {};
  }
  return srv->Serve();
}

HandshakeResult WsTransport::RecvWsKey(WsConn& conn, std::string& areaName) {
  HandshakeResult r;
  conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          options_.timers.area_check_timeout));
  struct ClearDeadline {
    WsConn& c;
    ~ClearDeadline() { c.SetDeadline(std::nullopt); }
  } clear{conn};
  // Nothing longer than an area name is read before the check has passed.
  auto msg = conn.ReadMessageUpTo(kAreaNameSize);
  if (!msg) {
    r.err = std::unexpected(msg.error());
    return r;
  }
  // Only a payload equal to a served area name matches; its length is not
  // tested apart from that.
  areaName = std::move(*msg);
  auto auth = engine_->GetAuth(areaName);
  const bool found = auth != nullptr;
  auto written =
      conn.WriteMessage(std::string(1, static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different)));
  if (!written) {
    r.err = written;
    return r;
  }
  if (!found) {
    r.err = utils::Fail(Error_different_netid);
    return r;
  }
  return auth->RecvWsKey(conn, engine_->GetName());
}

void WsTransport::NewWsConnect(const std::shared_ptr<WsConnection>& c) {
  if (!engine_) {
    // Refusing the connection: a close fails only when already closed.
    (void)c->Close();
    return;
  }
  std::string areaName;
  HandshakeResult hs = RecvWsKey(*c, areaName);
  if (!hs.err) {
    LogAcceptError(*engine_, hs.err.error());
    // The handshake error was logged; a close fails only when already closed.
    (void)c->Close();
    return;
  }
  auto s = std::make_shared<ServerWsConn>(*engine_, areaName, engine_->sessionStore().allocateIndex(),
                                          options_.timers);
  AcceptInbound(*engine_, s, std::make_shared<WsLink>(c), areaName, std::move(hs));
}

}  // namespace rive2duraz::engine
