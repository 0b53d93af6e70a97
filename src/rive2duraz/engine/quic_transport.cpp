#include "rive2duraz/engine/quic_transport.h"

#include <algorithm>
#include <array>
#include <utility>

#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/handshake_slots.h"
#include "rive2duraz/engine/net/ip_address.h"
#include "rive2duraz/engine/net/socket_error.h"
#include "utils/sync.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

namespace {

const DialRules kQuicRules{kErrAddressBlocked, kErrUnknownConnMode, false, true};

}  // namespace

QuicTransport::QuicTransport(Engine& engine, QuicTransportOptions options)
    : engine_(engine), options_(std::move(options)) {}

utils::Result<SessionPtr> QuicTransport::AddClientQuicConn(const std::string& areaName, const std::string& ip,
                                                           uint32_t port, bool /*powerful*/,
                                                           const std::string& mode) {
  if (auto st = CheckOnlyConnect(engine_, ip, port); !st) return std::unexpected(st.error());
  auto s = std::make_shared<ClientQuic>(engine_, areaName, engine_.sessionStore().allocateIndex(), options_.timers,
                                        options_.quic, options_.dial);
  return AddDialled(engine_, s, areaName, ip, port, mode, kQuicRules);
}

utils::Result<QuicTransport::ConnectInfo> QuicTransport::GetQuicConnectInfoByIpAddr(const std::string& areaName,
                                                                                    const std::string& ip,
                                                                                    uint32_t port) {
  if (auto st = CheckOnlyConnect(engine_, ip, port); !st) return std::unexpected(st.error());
  auto s = std::make_shared<ClientQuic>(engine_, areaName, engine_.sessionStore().allocateIndex(), options_.timers,
                                        options_.quic, options_.dial);
  auto info = GetDialledInfo(engine_, s, areaName, ip, port, kQuicRules);
  if (!info) return std::unexpected(info.error());
  return ConnectInfo{s, std::move(info->params)};
}

void QuicTransport::AddQuicConnectBySessionAndNode(const std::string& areaName,
                                                   const std::shared_ptr<ClientQuic>& session,
                                                   const std::any& params) {
  AddDialledBySessionAndNode(engine_, areaName, session, params);
}

utils::Status QuicTransport::ListenQuic(const std::string& ip, uint32_t port, bool async) {
  auto valid = CheckIPv4(ip);
  if (!valid || port > 0xffff) {
    utils::Error e = !valid ? valid.error() : utils::Error("invalid port");
    Log().Error("{}", e.message());
    return utils::Fail(std::move(e));
  }
  // A failure to make the key or certificate comes back as an error here,
  // like any other listen failure.
  auto opened = options_.listen ? options_.listen(ip, static_cast<uint16_t>(port), options_.quic)
                                : QuicListener::Open(ip, static_cast<uint16_t>(port), options_.quic);
  if (!opened) {
    Log().Error("err:{}, listen type:{}", opened.error().message(), "udp");
    return std::unexpected(opened.error());
  }
  std::shared_ptr<QuicListener> lis = *opened;
  engine_.SetQuicListener(lis, lis->Port());
  if (async) {
    engine_.Go([this, lis] { AcceptLoop(lis); });
  } else {
    AcceptLoop(lis);
  }
  return {};
}

void QuicTransport::AcceptLoop(const std::shared_ptr<QuicListener>& l) {
  std::chrono::nanoseconds backoff = options_.timers.accept_backoff_min;
  while (!engine_.IsSuspend()) {
    auto c = l->Accept();
    if (!c) {
      // A closed listener accepts nothing more.
      if (engine_.IsSuspend() || c.error() == kErrUseOfClosedConn) return;
      // Another failing accept must not spin.
      utils::SleepFor(std::stop_token{}, backoff);
      backoff = std::min(backoff * 2, options_.timers.accept_backoff_max);
      continue;
    }
    backoff = options_.timers.accept_backoff_min;
    if (engine_.IsSuspend()) {
      (*c)->CloseWithError(0, "");
      return;
    }
    AwaitFirstBytes(*c);
  }
}

void QuicTransport::AwaitFirstBytes(const std::shared_ptr<QuicConnection>& c) {
  // The whole handshake keeps the limit counted from the accept.
  const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          options_.timers.area_check_timeout);
  std::string host = HandshakeHostOf(c->RemoteAddr());
  auto in = engine_.tasks()->Enter();
  // A close waits for the connection's strand, which an eviction must not:
  // it closes in a short task.
  auto end = [c] { utils::RunGuarded([c] { c->CloseWithError(0, ""); }); };
  HandshakeGate::Hold waiting = in ? engine_.inboundWaits().Enter(host, end) : nullptr;
  // A shutdown that began meanwhile may have ended the waits before this one.
  if (!waiting || engine_.tasks()->Closed()) {
    c->CloseWithError(0, "");
    return;
  }
  c->AwaitFirstBytes(options_.timers.area_check_timeout,
                     [this, c, due, host = std::move(host), end, waiting = std::move(waiting),
                      in = std::move(in)](utils::Result<std::shared_ptr<Conn>> stream) mutable {
                       waiting.reset();
                       // On the connection's strand: the rest, even a refusal, in a task.
                       utils::RunGuarded([this, c, due, host = std::move(host), end = std::move(end),
                                          stream = std::move(stream), in = std::move(in)]() mutable {
                         PrintPanicStack([&] {
                           if (!stream) {
                             // The connection is left to its idle time-out.
                             Log().Error("conn.AcceptStream err:{}", stream.error().message());
                             c->CloseWithError(0, "");
                             return;
                           }
                           HandshakeGate::Hold running = engine_.inboundHandshakes().Enter(host, std::move(end));
                           if (!running) {
                             c->CloseWithError(0, "");
                             return;
                           }
                           NewQuicConnect(c, std::move(*stream), due, std::move(running));
                         });
                       });
                     });
}

HandshakeResult QuicTransport::RecvQuicKey(QuicConn& conn, Conn& stream, std::string& areaName) {
  return RecvQuicKey(conn, stream, areaName,
                     std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            options_.timers.area_check_timeout));
}

HandshakeResult QuicTransport::RecvQuicKey(QuicConn& conn, Conn& stream, std::string& areaName,
                                           std::chrono::steady_clock::time_point due) {
  HandshakeResult r;
  DeadlineGuard limit(stream, due);
  auto auth = StreamAreaCheck(engine_, stream, areaName);
  if (!auth) {
    r.err = std::unexpected(auth.error());
    return r;
  }
  return (*auth)->RecvQuicKey(conn, stream, engine_.GetName());
}

void QuicTransport::NewQuicConnect(const std::shared_ptr<QuicConnection>& c, std::shared_ptr<Conn> stream,
                                   std::chrono::steady_clock::time_point due, HandshakeGate::Hold running) {
  std::string areaName;
  HandshakeResult hs = RecvQuicKey(*c, *stream, areaName, due);
  running.reset();
  if (!hs.err) {
    LogAcceptError(engine_, hs.err.error());
    // A refusal (the area check's 2, the handshake's 3 or 4) may still sit
    // unsent behind the pacer, and the close would drop it: let the peer
    // read it and go first, as it does on a refusal, for a moment at most.
    // A peer that stalled or left has nothing more coming.
    const utils::Error& e = hs.err.error();
    if (!(e == kErrIOTimeout) && !IsQuietNetError(e)) {
      stream->SetDeadline(std::chrono::steady_clock::now() + kRefusalLinger);
      std::array<char, 256> sink;
      while (auto n = stream->Read(sink)) {
        if (*n == 0) break;
      }
    }
    c->CloseWithError(0, "");
    return;
  }
  auto s = std::make_shared<ServerQuicConn>(engine_, areaName, engine_.sessionStore().allocateIndex(),
                                            options_.timers);
  AcceptInbound(engine_, s, std::make_shared<QuicLink>(c, std::move(stream)), areaName, std::move(hs));
}

}  // namespace rive2duraz::engine
