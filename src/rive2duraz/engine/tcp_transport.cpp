#include "rive2duraz/engine/tcp_transport.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "protort/wire.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "utils/sync.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

std::string DuplicateConnText(const std::string& peerB58, const std::string& machineID) {
  return fmt::format("Node has been connect : {}  machineID: {}", peerB58, machineID);
}

namespace {

// The peer went away during the accept handshake: not worth a warning.
bool IsQuietAcceptError(const utils::Error& e) {
  return e == kErrEOF || e == protort::kErrUnexpectedEOF || e == kErrConnReset || e == kErrUseOfClosedConn;
}

}  // namespace

void TcpTransport::StartNewConnCallback(const std::shared_ptr<TcpSession>& s, const std::any& params,
                                        const std::function<utils::Status(const SessionPtr&, const std::any&)>& cb) {
  // Without a callback nothing else would ever let the session close.
  if (!cb) {
    s->AllowClose();
    return;
  }
  utils::RunGuarded([s, params, cb] {
    utils::Status st;
    PrintPanicStack([&] { st = cb(s, params); });
    s->AllowClose();
    if (!st) s->Close();
  });
}

utils::Result<SessionPtr> TcpTransport::AddClientConn(const std::string& areaName, const std::string& ip,
                                                      uint32_t port, bool /*powerful*/, const std::string& mode) {
  if (engine_.GetOnlyConnectNum() > 0 && !engine_.IsOnlyConnect(fmt::format("{}:{}", ip, port))) {
    return utils::Fail(kErrNotOnlyConnect);
  }
  auto s = std::make_shared<Client>(engine_, areaName, engine_.sessionStore().allocateIndex(), settings_);
  s->SessionBase::SetName(engine_.GetName());
  auto r = s->Connect(ip, port);
  if (!r.err) {
    s->Discard();
    return std::unexpected(r.err.error());
  }
  const std::string peer = B58String(r.remoteName);
  s->sendQueue().SetTargetName(peer);
  s->SessionBase::SetName(r.remoteName);

  // Refused sessions are neither filed nor started; their connection closes now.
  auto refuse = [&](utils::Error e) -> utils::Result<SessionPtr> {
    engine_.DeleteConnecting(r.connectKey);
    s->Discard();
    return utils::Fail(std::move(e));
  };
  if (peer == engine_.GetName()) return refuse(Error_connect_yourself);
  if (engine_.GetBlockAddressNum() > 0 && engine_.IsBlockAddress(peer)) return refuse(kErrAddressBlocked);
  auto [others, found] = engine_.GetSessionAll(areaName, r.remoteName);
  if (found) {
    for (const SessionPtr& o : others) {
      if (o->GetMachineID() == s->GetMachineID()) return refuse(utils::Error(DuplicateConnText(peer, o->GetMachineID())));
    }
  }
  SessionStore& store = engine_.sessionStore();
  bool down = engine_.CompareAddressNet(r.remoteName);
  if (mode == "kad" || mode == "vnode") {
    store.addSession(r.remoteName, s, "", areaName);
  } else if (mode == "both") {
    store.addSession(r.remoteName, s, down ? "down" : "up", areaName);
  } else if (mode == "onebyone") {
    if (down) {
      store.addOnlyDownSession(r.remoteName, s, areaName);
    } else {
      store.addOnlyUpSession(r.remoteName, s, areaName);
    }
  } else {
    return refuse(kErrUnknownConnMode);
  }
  auto [cb, has_cb] = engine_.GetClientConnCallback(areaName);
  StartNewConnCallback(s, r.params, has_cb ? cb : nullptr);
  s->run();
  return SessionPtr(s);
}

utils::Result<TcpTransport::ConnectInfo> TcpTransport::GetConnectInfoByIpAddr(const std::string& areaName,
                                                                             const std::string& ip, uint32_t port) {
  if (engine_.GetOnlyConnectNum() > 0 && !engine_.IsOnlyConnect(fmt::format("{}:{}", ip, port))) {
    return utils::Fail(kErrNotOnlyConnect);
  }
  auto s = std::make_shared<Client>(engine_, areaName, engine_.sessionStore().allocateIndex(), settings_);
  s->SessionBase::SetName(engine_.GetName());
  auto r = s->Connect(ip, port);
  // This path never leaves its marker behind.
  struct DropMarker {
    Engine& e;
    const std::string& key;
    ~DropMarker() {
      if (!key.empty()) e.DeleteConnecting(key);
    }
  } drop{engine_, r.connectKey};
  if (!r.err) {
    s->Discard();
    return std::unexpected(r.err.error());
  }
  const std::string peer = B58String(r.remoteName);
  s->sendQueue().SetTargetName(peer);
  s->SessionBase::SetName(r.remoteName);
  auto [others, found] = engine_.GetSessionAll(areaName, r.remoteName);
  if (found) {
    for (const SessionPtr& o : others) {
      if (o->GetMachineID() == s->GetMachineID()) {
        std::string text = DuplicateConnText(peer, o->GetMachineID());
        Log().Warn("{}", text);
        s->Discard();
        return utils::Fail(std::move(text));
      }
    }
  }
  if (engine_.GetBlockAddressNum() > 0 && engine_.IsBlockAddress(peer)) {
    s->Discard();
    return utils::Fail(kErrAddressBlocked);
  }
  engine_.sessionStore().addSession(r.remoteName, s, engine_.CompareAddressNet(r.remoteName) ? "down" : "up",
                                    areaName);
  return ConnectInfo{s, std::move(r.params)};
}

void TcpTransport::AddConnectBySessionAndNode(const std::string& areaName, const std::shared_ptr<Client>& session,
                                              const std::any& params) {
  if (!session) return;
  auto [cb, has_cb] = engine_.GetClientConnCallback(areaName);
  utils::Status st;
  if (has_cb && cb) PrintPanicStack([&] { st = cb(session, params); });
  session->AllowClose();
  if (!st) session->Close();
  session->run();
}

utils::Status TcpTransport::Listen(const std::string& ip, uint32_t port, bool async) {
  const uint32_t tries = port == 0 ? 1 : 100;
  std::optional<utils::Error> last;
  for (uint32_t i = 0; i < tries && port + i <= 0xffff; ++i) {
    auto l = TcpListener::Open(ip, static_cast<uint16_t>(port + i));
    if (!l) {
      Log().Error("{}", l.error().message());
      last = l.error();
      continue;
    }
    std::shared_ptr<TcpListener> lis = *l;
    engine_.SetTcpListener(lis, ip, lis->Port(), [this, lis] { AcceptLoop(lis); });
    if (async) {
      utils::RunGuarded([this, lis] { AcceptLoop(lis); });
    } else {
      AcceptLoop(lis);
    }
    return {};
  }
  return utils::Fail(last ? *last : utils::Error("no port to listen on"));
}

void TcpTransport::AcceptLoop(const std::shared_ptr<TcpListener>& l) {
  std::chrono::nanoseconds backoff = settings_.accept_backoff_min;
  while (!engine_.IsSuspend()) {
    auto c = l->Accept();
    if (!c) {
      if (l->closed()) return;
      // A failing accept (out of descriptors, say) must not spin.
      utils::SleepFor(std::stop_token{}, backoff);
      backoff = std::min(backoff * 2, settings_.accept_backoff_max);
      continue;
    }
    backoff = settings_.accept_backoff_min;
    if (engine_.IsSuspend()) {
      (*c)->Close();
      return;
    }
    utils::RunGuarded([this, conn = *c] { PrintPanicStack([&] { NewConnect(conn); }); });
  }
}

HandshakeResult TcpTransport::RecvKey(Conn& conn, std::string& areaName) {
  HandshakeResult r;
  conn.SetDeadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(settings_.area_check_timeout));
  struct ClearDeadline {
    Conn& c;
    ~ClearDeadline() { c.SetDeadline(std::nullopt); }
  } clear{conn};
  auto head = ReadFull(4, conn);
  if (!head) {
    r.err = std::unexpected(head.error());
    return r;
  }
  auto rest = ReadFull(28, conn);
  if (!rest) {
    r.err = std::unexpected(rest.error());
    return r;
  }
  areaName = *head + *rest;
  auto [auth, found] = engine_.GetAuth(areaName);
  found = found && auth;
  auto written = conn.Write(std::string(1, static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different)));
  if (!written) {
    r.err = written;
    return r;
  }
  if (!found) {
    r.err = utils::Fail(Error_different_netid);
    return r;
  }
  return auth->RecvKey(conn, engine_.GetName());
}

void TcpTransport::NewConnect(std::shared_ptr<TcpConn> c) {
  std::string areaName;
  HandshakeResult hs = RecvKey(*c, areaName);
  if (!hs.err) {
    if (!IsQuietAcceptError(hs.err.error())) {
      Log().Warn("Accept connection error:{} engineName:{}", hs.err.error().message(), engine_.GetName());
    }
    c->Close();
    return;
  }
  auto s = std::make_shared<ServerConn>(engine_, areaName, engine_.sessionStore().allocateIndex(), settings_);
  const std::string peer = B58String(hs.remoteName);
  s->sendQueue().SetTargetName(peer);
  s->SessionBase::SetName(hs.remoteName);
  s->Accepted(c);
  s->SetMachineID(hs.machineID);
  s->SetSetGodTime(hs.setGodTime);
  s->SetConnVer(hs.connVer);
  if (engine_.GetBlockAddressNum() > 0 && engine_.IsBlockAddress(peer)) {
    utils::RunGuarded([&e = engine_, key = hs.remoteName + "_" + hs.machineID] { e.DelyDeleteConnecting(key); });
    s->Discard();
    return;
  }
  engine_.sessionStore().addSession(hs.remoteName, s, "", areaName);
  auto [cb, has_cb] = engine_.GetServerConnCallback(areaName);
  StartNewConnCallback(s, hs.params, has_cb ? cb : nullptr);
  s->run();
}

}  // namespace rive2duraz::engine
