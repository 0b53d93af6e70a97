/*
 * Takes connections from the handshake to a filed, running session, for dialled and accepted peers
 * alike. Dialling connects, names the session after the peer, screens it for duplicates and
 * blocks, files it in the session store, then starts the callback and calls run. GetDialledInfo
 * and AddDialledBySessionAndNode split that path, so a caller can act between filing and running.
 * Accepting reads the area name, fills in the session and files it the same way. A session's close
 * is held until AllowClose, which the callback steps must therefore reach.
 */
#include "rive2duraz/engine/transport_steps.h"

#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "protort/wire.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/socket_error.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

std::string DuplicateConnText(const std::string& peerB58, const std::string& machineID) {
  return fmt::format("Node has been connect : {}  machineID: {}", peerB58, machineID);
}

namespace {

std::string LowerFirst(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast. "Node has been"
  // becomes "node has been"; an empty string stays empty.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The machine id of a session of the peer already filed from the same
// machine, if any.
std::optional<std::string> DuplicateMachine(Engine& engine, const std::string& areaName, const std::string& peer,
                                            const Session& s) {
  // Call this before s is filed, or s would match itself.
  for (const SessionPtr& o : engine.GetSessionAll(areaName, peer)) {
    if (o->GetMachineID() == s.GetMachineID()) return o->GetMachineID();
  }
  return std::nullopt;
}

}  // namespace

utils::Status CheckOnlyConnect(Engine& engine, const std::string& ip, uint32_t port) {
  // With no entries the check is skipped and any address passes.
  if (engine.GetOnlyConnectNum() > 0 && !engine.IsOnlyConnect(fmt::format("{}:{}", ip, port))) {
    return utils::Fail(kErrNotOnlyConnect);
  }
  return {};
}

void StartNewConnCallback(const std::shared_ptr<OverlaySession>& s, const std::any& params,
                          const std::function<utils::Status(const SessionPtr&, const std::any&)>& cb) {
  // Without a callback nothing else would ever let the session close.
  if (!cb) {
    s->AllowClose();
    return;
  }
  auto in = s->engine().tasks()->Enter();
  if (!in) {
    // The engine has shut down: no callback, and nothing holds the close.
    s->AllowClose();
    return;
  }
  // The closure keeps the session and the token from Enter alive until the callback has ended.
  // AllowClose has to come before Close, since the close is held until then.
  utils::RunGuarded([s, params, cb, in = std::move(in)] {
    utils::Status st;
    PrintPanicStack([&] { st = cb(s, params); });
    s->AllowClose();
    if (!st) s->Close();
  });
}

utils::Result<SessionPtr> AddDialled(Engine& engine, const std::shared_ptr<OutboundSession>& s,
                                     const std::string& areaName, const std::string& ip, uint32_t port,
                                     const std::string& mode, const DialRules& rules) {
  // The qualified call runs the base SetName and bypasses overrides. Until the handshake yields
  // the peer's name, the session carries our own.
  s->SessionBase::SetName(engine.GetName());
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
    // A marker left behind would make a later handshake with the same peer and machine look like
    // one already in progress.
    engine.DeleteConnecting(r.connectKey);
    s->Discard();
    return utils::Fail(std::move(e));
  };
  if (peer == engine.GetName()) return refuse(Error_connect_yourself);
  // The rule just picks which error wins. For a peer both blocked and already connected, false
  // gives rules.blocked here and true gives the duplicate text; a blocked peer is refused either
  // way.
  const bool blocked = engine.GetBlockAddressNum() > 0 && engine.IsBlockAddress(peer);
  if (blocked && !rules.blockAfterDuplicate) return refuse(rules.blocked);
  if (auto mid = DuplicateMachine(engine, areaName, r.remoteName, *s)) {
    std::string text = DuplicateConnText(peer, *mid);
    return refuse(utils::Error(rules.lowerDuplicate ? LowerFirst(std::move(text)) : std::move(text)));
  }
  if (blocked) return refuse(rules.blocked);

  SessionStore& store = engine.sessionStore();
  bool down = engine.CompareAddressNet(r.remoteName);
  // These two modes file without a direction, "both" passes it as text, and "onebyone" uses
  // separate calls for up and down. An unknown mode is found after the handshake but before
  // anything is filed, so refuse can still undo it.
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
    return refuse(rules.unknownMode);
  }
  StartNewConnCallback(s, r.params, engine.GetClientConnCallback(areaName));
  s->run();
  return SessionPtr(s);
}

// Files the session but neither starts the callback nor calls run. AddDialledBySessionAndNode does
// both, given the returned session and params.
utils::Result<DialledInfo> GetDialledInfo(Engine& engine, const std::shared_ptr<OutboundSession>& s,
                                          const std::string& areaName, const std::string& ip, uint32_t port,
                                          const DialRules& rules) {
  s->SessionBase::SetName(engine.GetName());
  auto r = s->Connect(ip, port);
  // This path never leaves its marker behind.
  struct DropMarker {
    Engine& e;
    // Refers into r, so the guard must be declared after r to be destroyed first. On success the
    // session is filed before the marker goes, which leaves no gap where a second dial would find
    // neither.
    const std::string& key;
    ~DropMarker() {
      if (!key.empty()) e.DeleteConnecting(key);
    }
  } drop{engine, r.connectKey};
  if (!r.err) {
    s->Discard();
    return std::unexpected(r.err.error());
  }
  const std::string peer = B58String(r.remoteName);
  s->sendQueue().SetTargetName(peer);
  s->SessionBase::SetName(r.remoteName);
  if (auto mid = DuplicateMachine(engine, areaName, r.remoteName, *s)) {
    std::string text = DuplicateConnText(peer, *mid);
    // Passed as an argument, because braces in a machine id would be parsed if the text were the
    // format.
    Log().Warn("{}", text);
    s->Discard();
    return utils::Fail(rules.lowerDuplicate ? LowerFirst(std::move(text)) : std::move(text));
  }
  if (engine.GetBlockAddressNum() > 0 && engine.IsBlockAddress(peer)) {
    s->Discard();
    return utils::Fail(rules.blocked);
  }
  engine.sessionStore().addSession(r.remoteName, s, engine.CompareAddressNet(r.remoteName) ? "down" : "up",
                                   areaName);
  return DialledInfo{s, std::move(r.params)};
}

void AddDialledBySessionAndNode(Engine& engine, const std::string& areaName, const std::shared_ptr<OutboundSession>& s,
                                const std::any& params) {
  if (!s) return;
  auto cb = engine.GetClientConnCallback(areaName);
  utils::Status st;
  // The callback has returned before run is called.
  if (cb) PrintPanicStack([&] { st = cb(s, params); });
  s->AllowClose();
  if (!st) s->Close();
  s->run();
}

DeadlineGuard::DeadlineGuard(Conn& c, std::chrono::nanoseconds timeout) : conn(c) {
  // steady_clock may tick more coarsely than nanoseconds, so the conversion has to be explicit.
  conn.SetDeadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

DeadlineGuard::DeadlineGuard(Conn& c, std::chrono::steady_clock::time_point due) : conn(c) { conn.SetDeadline(due); }

// Clears the deadline and does not restore an earlier one, so guards on one connection must not be
// nested.
DeadlineGuard::~DeadlineGuard() { conn.SetDeadline(std::nullopt); }

utils::Result<std::shared_ptr<Auth>> StreamAreaCheck(Engine& engine, Conn& conn, std::string& areaName) {
  auto head = ReadFull(4, conn);
  static_assert(kAreaNameSize == 4 + 28);
  if (!head) return std::unexpected(head.error());
  auto rest = ReadFull(28, conn);
  if (!rest) return std::unexpected(rest.error());
  areaName = *head + *rest;
  auto auth = engine.GetAuth(areaName);
  const bool found = auth != nullptr;
  // An unknown area is answered too, before the failure is returned, so the dialler learns the
  // reason.
  auto written = conn.Write(std::string(1, static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different)));
  if (!written) return std::unexpected(written.error());
  if (!found) return utils::Fail(Error_different_netid);
  return auth;
}

void LogAcceptError(Engine& engine, const utils::Error& e) {
  // A peer that closed or reset the connection is not worth a warning; one
  // that stopped in the middle of a read is. Nor is a close of ours (a
  // newcomer took the handshake's slot, or a shutdown).
  constexpr std::string_view kForciblyClosed = "An existing connection was forcibly closed by the remote host";
  // The text search catches the Windows wording of a reset inside a longer message.
  if (e == kErrEOF || e == kErrConnReset || e == kErrUseOfClosedConn ||
      e.message().find(kForciblyClosed) != std::string::npos) {
    return;
  }
  Log().Warn("Accept connection error:{} engineName:{}", e.message(), engine.GetName());
}

void AcceptInbound(Engine& engine, const std::shared_ptr<InboundSession>& s, std::shared_ptr<Link> link,
                   const std::string& areaName, HandshakeResult hs) {
  const std::string peer = B58String(hs.remoteName);
  s->sendQueue().SetTargetName(peer);
  s->SessionBase::SetName(hs.remoteName);
  // The session is filled in before addSession makes it reachable through the store.
  s->Accepted(std::move(link));
  s->SetMachineID(hs.machineID);
  s->SetSetGodTime(hs.setGodTime);
  s->SetConnVer(hs.connVer);
  if (engine.GetBlockAddressNum() > 0 && engine.IsBlockAddress(peer)) {
    // The task gets its own copy of the key, since hs is gone when this function returns.
    engine.Go([&engine, key = hs.remoteName + "_" + hs.machineID] { engine.DelyDeleteConnecting(key); });
    s->Discard();
    return;
  }
  engine.sessionStore().addSession(hs.remoteName, s, "", areaName);
  StartNewConnCallback(s, hs.params, engine.GetServerConnCallback(areaName));
  s->run();
}

}  // namespace rive2duraz::engine
