#include "rive2duraz/engine/tcp_transport.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/handshake_slots.h"
#include "utils/sync.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

namespace {

// Connections taken from the listen queue per wake of the accept loop.
constexpr size_t kAcceptBurst = 64;

const DialRules kTcpRules{kErrAddressBlocked, kErrUnknownConnMode, false, false};

}  // namespace

utils::Result<SessionPtr> TcpTransport::AddClientConn(const std::string& areaName, const std::string& ip,
                                                      uint32_t port, bool /*powerful*/, const std::string& mode) {
  if (auto st = CheckOnlyConnect(engine_, ip, port); !st) return std::unexpected(st.error());
  auto s = std::make_shared<Client>(engine_, areaName, engine_.sessionStore().allocateIndex(), settings_);
  return AddDialled(engine_, s, areaName, ip, port, mode, kTcpRules);
}

utils::Result<TcpTransport::ConnectInfo> TcpTransport::GetConnectInfoByIpAddr(const std::string& areaName,
                                                                             const std::string& ip, uint32_t port) {
  if (auto st = CheckOnlyConnect(engine_, ip, port); !st) return std::unexpected(st.error());
  auto s = std::make_shared<Client>(engine_, areaName, engine_.sessionStore().allocateIndex(), settings_);
  auto info = GetDialledInfo(engine_, s, areaName, ip, port, kTcpRules);
  if (!info) return std::unexpected(info.error());
  return ConnectInfo{s, std::move(info->params)};
}

void TcpTransport::AddConnectBySessionAndNode(const std::string& areaName, const std::shared_ptr<Client>& session,
                                              const std::any& params) {
  AddDialledBySessionAndNode(engine_, areaName, session, params);
}
utils::Status TcpTransport::Listen(const std::string& ip, uint16_t port, bool async) {
  auto l = TcpListener::Open(ip, port);
  if (!l) {
    Log().Error("{}", l.error().message());
    return std::unexpected(l.error());
  }
  std::shared_ptr<TcpListener> lis = *l;
  engine_.SetTcpListener(lis, ip, lis->Port(), [this, lis] { AcceptLoop(lis); });
  RunAcceptLoop([this, lis] { AcceptLoop(lis); }, async);
  return {};
}

utils::Status TcpTransport::ListenByListener(std::shared_ptr<TcpListener> l, bool async) {
  std::function<void()> loop = engine_.TcpAcceptLoop();
  if (!loop && l) {
    loop = [this, l] { AcceptLoop(l); };
    engine_.SetTcpListener(l, l->Ip(), l->Port(), loop);
  }
  if (loop) RunAcceptLoop(std::move(loop), async);
  return {};
}

void TcpTransport::RunAcceptLoop(std::function<void()> loop, bool async) {
  if (async) {
    engine_.Go(std::move(loop));
  } else {
    loop();
  }
}

void TcpTransport::AcceptLoop(const std::shared_ptr<TcpListener>& l) {
  std::chrono::nanoseconds backoff = settings_.accept_backoff_min;
  while (!engine_.IsSuspend()) {
    auto some = l->AcceptSome(kAcceptBurst);
    if (!some) {
      if (l->closed()) return;
      // A failing accept (out of descriptors, say) must not spin.
      utils::SleepFor(std::stop_token{}, backoff);
      backoff = std::min(backoff * 2, settings_.accept_backoff_max);
      continue;
    }
    backoff = settings_.accept_backoff_min;
    for (auto& c : *some) {
      if (engine_.IsSuspend()) {
        for (auto& rest : *some) {
          if (rest) rest->Close();
        }
        return;
      }
      AwaitFirstBytes(c);
      c = nullptr;
    }
  }
}

void TcpTransport::AwaitFirstBytes(const std::shared_ptr<TcpConn>& c) {
  // The whole handshake keeps the limit counted from the accept.
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.area_check_timeout);
  std::string host = HandshakeHostOf(c->RemoteAddr());
  auto in = engine_.tasks()->Enter();
  HandshakeGate::Hold waiting = in ? engine_.inboundWaits().Enter(host, [c] { c->Close(); }) : nullptr;
  // A shutdown that began meanwhile may have ended the waits before this one.
  if (!waiting || engine_.tasks()->Closed()) {
    c->Close();
    return;
  }
  c->AwaitReadable(settings_.area_check_timeout, [this, c, due, host = std::move(host), waiting = std::move(waiting),
                                                  in = std::move(in)](utils::Status st) mutable {
    waiting.reset();
    if (!st) {
      // Many waits may end at once: their short tasks share the idle threads.
      std::vector<std::function<void()>> end;
      end.push_back([this, c, e = st.error(), in = std::move(in)] {
        PrintPanicStack([&] { LogAcceptError(engine_, e); });
        c->Close();
      });
      utils::RunGuardedBatch(std::move(end));
      return;
    }
    HandshakeGate::Hold running = engine_.inboundHandshakes().Enter(host, [c] { c->Close(); });
    if (!running) {
      c->Close();
      return;
    }
    utils::RunGuarded([this, c, due, running = std::move(running), in = std::move(in)]() mutable {
      PrintPanicStack([&] { NewConnect(c, due, std::move(running)); });
    });
  });
}

HandshakeResult TcpTransport::RecvKey(Conn& conn, std::string& areaName) {
  return RecvKey(conn, areaName,
                 std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.area_check_timeout));
}

HandshakeResult TcpTransport::RecvKey(Conn& conn, std::string& areaName, std::chrono::steady_clock::time_point due) {
  HandshakeResult r;
  DeadlineGuard limit(conn, due);
  auto auth = StreamAreaCheck(engine_, conn, areaName);
  if (!auth) {
    r.err = std::unexpected(auth.error());
    return r;
  }
  return (*auth)->RecvKey(conn, engine_.GetName());
}

void TcpTransport::NewConnect(std::shared_ptr<TcpConn> c, std::chrono::steady_clock::time_point due,
                              HandshakeGate::Hold running) {
  std::string areaName;
  HandshakeResult hs = RecvKey(*c, areaName, due);
  running.reset();
  if (!hs.err) {
    LogAcceptError(engine_, hs.err.error());
    c->Close();
    return;
  }
  auto s = std::make_shared<ServerConn>(engine_, areaName, engine_.sessionStore().allocateIndex(), settings_);
  AcceptInbound(engine_, s, std::make_shared<StreamLink>(std::move(c)), areaName, std::move(hs));
}

}  // namespace rive2duraz::engine
