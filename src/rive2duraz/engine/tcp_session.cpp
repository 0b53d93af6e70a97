/*
 * Runs the dialled and the accepted TCP session: each starts a group of writers, a receiving task
 * and a watching task on one connection. A send builds a frame and waits on a queue that the
 * writers drain in batches, while a received frame goes to the heartbeat handling or to the
 * handler registered for its id. The dialling side sends heartbeats when no data comes in and the
 * accepting side answers them, so each can notice a silent peer. Connect or Accepted has to set
 * the connection before run, which otherwise returns at once.
 */
#include "rive2duraz/engine/tcp_session.h"

#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

namespace {

// The answer to every heartbeat: an id-0 frame without payloads.
const std::string kHeartbeatAnswer(kFrameHeaderSize, '\0');

// The limits stop the gathering of further frames and never split one: with 255 KiB gathered, a
// frame of 1 MiB still joins and ends the batch.
constexpr size_t kMaxBatchFrames = 64;
constexpr size_t kMaxBatchBytes = 256 * 1024;

// Write failures that only mean the connection is gone.
bool IsGoneWriteError(const utils::Error& e) { return e == kErrUseOfClosedConn || e == kErrConnReset; }

// The generator is per thread because a shared one would need a lock. Both bounds are inclusive,
// so the result is 100 to 399 ms.
std::chrono::milliseconds RandomConnectingDelay() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 399)(gen));
}

// Steady time, so that setting the wall clock cannot make a session look idle.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- shared ----

TcpSession::TcpSession(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : SessionBase(std::move(areaName), CONN_TYPE_TCP),
      engine_(engine),
      index_(index),
      settings_(std::move(settings)),
      sendQueue_(engine.GetName()),
      controller_(std::make_unique<ControllerImpl>(engine)) {}

TcpSession::~TcpSession() = default;

// Hands out a counted copy taken under the lock, so the caller's connection stays alive even if
// SetConn replaces it meanwhile.
std::shared_ptr<TcpConn> TcpSession::conn() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

void TcpSession::SetConn(std::shared_ptr<TcpConn> conn) {
  std::lock_guard lock(conn_mu_);
  conn_ = std::move(conn);
}

std::string TcpSession::GetRemoteHost() const {
  auto c = conn();
  return c ? c->RemoteAddr() : std::string();
}

utils::Status TcpSession::Send(uint64_t msgID, std::optional<std::string_view> data,
                               std::optional<std::string_view> dataplus, std::chrono::nanoseconds timeout) {
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return std::unexpected(frame.error());
  // Blocks the caller until a writer sets the result for this frame or the timeout passes.
  return sendQueue_.AddAndWaitTimeout(std::make_shared<const std::string>(std::move(*frame)), timeout);
}

void TcpSession::SetName(const std::string& name) {
  // The store goes first, since it finds the list to take the session from by the name the session
  // still has.
  engine_.sessionStore().renameSession(index_, name);
  SessionBase::SetName(name);
}

// Moves the flag only out of the opposite state and returns false when it already had the wanted
// one. Unlike Close it stops no task and closes nothing.
bool TcpSession::SetTryIsClose(bool isClose) {
  uint32_t from = isClose ? 0 : 1;
  return isClose_.compare_exchange_strong(from, isClose ? 1 : 0);
}

void TcpSession::Close() {
  uint32_t open = 0;
  // Whoever moves the flag from 0 to 1 does the closing. Other calls return at once, possibly
  // before the first one has finished.
  if (!isClose_.compare_exchange_strong(open, 1)) return;
  // Requested before the wait below, so that a sleeping watching task can end without waiting for
  // the callbacks.
  stop_.request_stop();
  // The close callback must never run before the new-connection callback
  // has returned.
  allowClose_.Wait();
  auto [cb, found] = engine_.GetCloseCallback(GetAreaName());
  // Runs before the session is removed from the store and before this call closes the connection,
  // so the callback can still look up both.
  if (found && cb) cb(shared_from_this());
  engine_.RemoveSession(GetAreaName(), *this);
  // A pending read fails once the connection is closed, which ends the receiving loop.
  if (auto c = conn()) c->Close();
  sendQueue_.Destroy();
}

// Ends the session without the close callback and without touching the store. As the flag is set,
// a later Close does nothing.
void TcpSession::Discard() {
  isClose_.store(1);
  stop_.request_stop();
  if (auto c = conn()) c->Close();
  sendQueue_.Destroy();
}

void TcpSession::Dispatch(Packet p, const char* side) {
  MsgHandler handler = engine_.router().GetHandler(GetAreaName(), p.MsgID);
  // An unknown id costs only the packet: it is logged and dropped, and the connection stays up.
  if (!handler) {
    if (std::string_view(side) == "client") {
      Log().Warn("client The message is not registered, message number:{}", p.MsgID);
    } else {
      Log().Warn("server The message is not registered, message number：{}", p.MsgID);
    }
    return;
  }
  p.Session = shared_from_this();
  // Each packet gets a task of its own, so a slow handler does not hold up the receiving loop. In
  // return, the handlers of two packets may overlap or finish out of order. The captured pointer
  // keeps the session alive until the handler returns.
  utils::RunGuarded([self = shared_from_this(), p = std::move(p), handler = std::move(handler)] {
    self->engine_.HandlePacket(*self->controller_, p, handler);
  });
}

void TcpSession::LoopSend() {
  auto c = conn();
  // On the heap and shared, since the writers outlive this call.
  auto remaining = std::make_shared<std::atomic<int>>(settings_.writers);
  for (int i = 0; i < settings_.writers; ++i) {
    utils::RunGuarded([self = shared_from_this(), c, remaining] {
      PrintPanicStack([&] {
        auto& queue = self->sendQueue_.GetQueueChan();
        std::vector<std::shared_ptr<SendPacket>> batch;
        std::string joined;
        while (auto item = queue.Pop()) {
          // Frames already waiting go out in the same write: one trip to the
          // socket for many small frames, each frame still whole.
          batch.clear();
          size_t bytes = 0;
          auto add = [&](std::shared_ptr<SendPacket> p) {
            // A frame that waited past its deadline is answered with the timeout here and does not
            // reach the socket.
            if (self->sendQueue_.PastDeadline(*p)) {
              self->sendQueue_.SetResult(p->ID, utils::Fail(ERROR_send_timeout));
              return;
            }
            bytes += p->bs->size();
            batch.push_back(std::move(p));
          };
          add(std::move(*item));
          while (batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
            auto more = queue.TryPop();
            if (!more) break;
            add(std::move(*more));
          }
          // Happens when each frame taken was past its deadline; there is nothing to write then.
          if (batch.empty()) continue;
          utils::Status st;
          if (batch.size() == 1) {
            st = c->Write(*batch.front()->bs);
          } else {
            joined.clear();
            joined.reserve(bytes);
            for (const auto& p : batch) joined += *p->bs;
            st = c->Write(joined);
          }
          // One write gives one result for the whole batch, so on failure each of its senders gets
          // the error, even if part of the bytes went out.
          for (const auto& p : batch) self->sendQueue_.SetResult(p->ID, st);
          if (!st) {
            if (!IsGoneWriteError(st.error())) Log().Warn("loopSend error:{}", st.error().message());
            break;
          }
        }
      });
      // fetch_sub returns the count before the decrement, so 1 marks the last writer to leave.
      // Closing the connection then ends the receiving loop, which closes the session.
      if (remaining->fetch_sub(1) == 1) c->Close();
    });
  }
}

// ---- Client ----

Client::Client(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : TcpSession(engine, std::move(areaName), index, std::move(settings)) {}

// Dials and does the handshake but starts no task; run does that. On failure the error is in err,
// and a connection already made has been closed.
Client::ConnectResult Client::Connect(const std::string& ip, uint32_t port) {
  ConnectResult out;
  bool setGodAddr = false;
  auto [godIp, godPort] = engine_.GetGodAddr(GetAreaName());
  if (!godIp.empty()) {
    // When the area has a proxy set, only exactly that address and port may be dialled; anything
    // else is refused before a connection is made.
    if (godIp != ip || godPort != static_cast<uint16_t>(port)) {
      out.err = utils::Fail(kErrNotProxyAddress);
      return out;
    }
    Log().Info("connecting to proxy!!!!");
    setGodAddr = true;
  }
  outChan_ = std::make_unique<utils::BoundedQueue<std::shared_ptr<const std::string>>>(kClientOutChanCapacity);

  auto dialled = TcpConn::Dial(ip, static_cast<uint16_t>(port), settings_.dial_timeout);
  if (!dialled) {
    Log().Error("connect error");
    out.err = std::unexpected(dialled.error());
    return out;
  }
  std::shared_ptr<TcpConn> c = *dialled;
  std::string remote = c->RemoteAddr();
  // Splitting at the last colon keeps the colons of an IPv6 host in the host part: "h:80" gives
  // "h" and 80. The parts are kept for reConnect.
  size_t colon = remote.rfind(':');
  if (colon == std::string::npos) {
    Log().Error("connect error:{}", "missing port in address");
    c->Close();
    out.err = utils::Fail("missing port in address");
    return out;
  }
  {
    std::lock_guard lock(mu_);
    ip_ = remote.substr(0, colon);
    port_ = static_cast<uint32_t>(std::stoul(remote.substr(colon + 1)));
  }
  SetConn(c);

  auto [auth, found] = engine_.GetAuth(GetAreaName());
  if (!found || !auth) {
    Log().Error("areaName auth don't exist!!!");
    c->Close();
    out.err = utils::Fail(kErrAuthMissing);
    return out;
  }
  HandshakeResult hs = auth->SendKey(*c, *this, serverName_, setGodAddr);
  // Set before the handshake's error is looked at, so these values change on a failed handshake
  // too.
  SetMachineID(hs.machineID);
  SetSetGodTime(hs.setGodTime);
  SetConnVer(hs.connVer);
  isSuper_.store(hs.isSuper);
  out.remoteName = std::move(hs.remoteName);
  out.params = std::move(hs.params);
  out.connectKey = std::move(hs.connectKey);
  out.err = hs.err;
  if (!hs.err) {
    Log().Error("connect error:{}", hs.err.error().message());
    c->Close();
    // Only this error delays the return, by the configured delay or else the random one, so that a
    // retry by the caller does not follow at once.
    if (hs.err.error() == Error_node_connecting) {
      utils::RealClock().SleepFor(settings_.connecting_delay ? settings_.connecting_delay()
                                                              : RandomConnectingDelay());
    }
  }
  return out;
}

void Client::run() {
  auto c = conn();
  if (!c) return;
  LoopSend();
  auto self = std::static_pointer_cast<Client>(shared_from_this());
  // Each task holds the session and the connection it began with, so a later SetConn does not swap
  // the connection under a running loop.
  utils::RunGuarded([self, c] { self->recv(c); });
  utils::RunGuarded([self, c] { PrintPanicStack([&] { self->hold(c); }); });
}

void Client::recv(std::shared_ptr<TcpConn> c) {
  PrintPanicStack([&] {
    while (true) {
      auto p = RecvPackage(*c);
      if (!p) {
        if (!IsQuietNetError(p.error())) Log().Warn("network error Client:{}", p.error().message());
        break;
      }
      // A frame of either kind shows that the peer is alive and clears the count of unanswered
      // heartbeats.
      outHeartbeatNum_.store(0);
      if (p->MsgID == MSGID_heartbeat) {
        // hold sleeps on anyPacket_ and then looks at the two specific signs, so the specific one
        // has to be raised first; otherwise hold could wake, find neither and go back to waiting.
        heartbeat_.Notify();
        anyPacket_.Notify();
        continue;
      }
      getDataSign_.Notify();
      anyPacket_.Notify();
      Dispatch(std::move(*p), "client");
    }
  });
  // Null unless Connect got as far as making it.
  if (outChan_) outChan_->Close();
  Close();
  if (isPowerful_.load()) {
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    utils::RunGuarded([self] { self->reConnect(); });
  }
}

void Client::hold(std::shared_ptr<TcpConn> c) {
  std::stop_token stop = stopToken();
  while (true) {
    if (!utils::SleepFor(stop, settings_.heartbeat_idle)) return;  // closed
    // Data came in during the idle time, which proves the peer alive, so this round sends no
    // heartbeat.
    if (getDataSign_.TryConsume()) continue;
    // With a limit of 2, three unanswered heartbeats bring the count to 3, and the round after the
    // third closes the session.
    if (outHeartbeatNum_.load() > settings_.heartbeat_miss_limit) {
      Close();
      return;
    }
    std::string version;
    std::optional<std::string_view> data;
    auto [v, found] = engine_.GetAreaVersion(GetAreaName());
    if (found && v != 0) {
      // Low byte first, as the accepting side reads it: 0x0102 goes out as 02 01 00 00. An unknown
      // version or 0 sends a heartbeat without data.
      for (int i = 0; i < 4; ++i) version.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      data = version;
    }
    auto frame = MarshalPacket(MSGID_heartbeat, data, std::nullopt);
    utils::Status st = frame ? c->Write(*frame) : utils::Status(std::unexpected(frame.error()));
    // Counted even when the write failed, so a connection that can no longer be written to reaches
    // the limit as well.
    outHeartbeatNum_.fetch_add(1);
    if (!st) {
      if (!IsGoneWriteError(st.error()) && st.error() != kErrConnAborted) {
        Log().Warn("loopSend error:{}", st.error().message());
      }
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + settings_.heartbeat_wait;
    // A wake-up may come from an older signal, so both signs and the time left are checked again
    // on each round. Running out of time only ends the wait; the count decides about closing.
    while (!stop.stop_requested()) {
      if (heartbeat_.TryConsume() || getDataSign_.TryConsume()) break;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      anyPacket_.WaitFor(left, stop);
    }
  }
}

void Client::reConnect() {
  // Only for sessions marked powerful, which nothing does yet: restarts the
  // tasks on a new connection, without a handshake or a new filing.
  while (true) {
    // Sleeps on an empty token, because Close has already stopped the session's own and the pause
    // would end at once.
    utils::SleepFor(std::stop_token{}, settings_.reconnect_pause);
    std::string ip;
    uint32_t port = 0;
    {
      std::lock_guard lock(mu_);
      ip = ip_;
      port = port_;
    }
    auto [godIp, godPort] = engine_.GetGodAddr(GetAreaName());
    // The proxy setting is read anew on each round; while it names another address, nothing is
    // dialled and the loop goes on pausing.
    if (!godIp.empty() && (godIp != ip || godPort != static_cast<uint16_t>(port))) continue;
    auto c = TcpConn::Dial(ip, static_cast<uint16_t>(port), std::chrono::nanoseconds::zero());
    if (!c) continue;
    SetConn(*c);
    run();
    return;
  }
}

// ---- ServerConn ----

ServerConn::ServerConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : TcpSession(engine, std::move(areaName), index, std::move(settings)) {}

void ServerConn::Accepted(std::shared_ptr<TcpConn> c) {
  ip_ = c->RemoteAddr();
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  connectedTime_ = buf;
  // The idle time starts at acceptance, so a peer that sends no frame at all is dropped too.
  lastFrame_.store(SteadyNowNs());
  SetConn(std::move(c));
}

void ServerConn::run() {
  auto c = conn();
  if (!c) return;
  LoopSend();
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  utils::RunGuarded([self, c] { self->recv(c); });
  utils::RunGuarded([self] { PrintPanicStack([&] { self->Hold(); }); });
}

void ServerConn::recv(std::shared_ptr<TcpConn> c) {
  PrintPanicStack([&] {
    while (true) {
      auto p = RecvPackage(*c);
      if (!p) {
        if (!IsQuietNetError(p.error())) Log().Warn("network error ServerConn {}", p.error().message());
        break;
      }
      // Data and heartbeats alike push back the idle limit that Hold watches.
      lastFrame_.store(SteadyNowNs());
      if (p->MsgID != MSGID_heartbeat) {
        Dispatch(std::move(*p), "server");
        continue;
      }
      std::string_view d = p->Data.view();
      uint32_t version = 0;
      if (d.size() >= 4) {
        // The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the
        // higher ones. 02 01 00 00 gives 0x0102; fewer than four bytes leave 0, which causes no
        // callback.
        for (int i = 0; i < 4; ++i) version |= uint32_t{static_cast<uint8_t>(d[i])} << (8 * i);
      }
      if (version != 0) {
        auto [cb, found] = engine_.GetVersionCallback(GetAreaName());
        if (found && cb) {
          // In a task of its own, so the answer to the heartbeat does not wait for the callback.
          utils::RunGuarded([self = shared_from_this(), cb, version] { (void)cb(self, version); });
        }
      }
      // Written straight to the connection, past the send queue, so queued frames do not delay it.
      utils::Status st = c->Write(kHeartbeatAnswer);
      if (!st) {
        if (!IsGoneWriteError(st.error()) && st.error() != kErrConnAborted) {
          Log().Warn("loopSend error:{}", st.error().message());
        }
        break;
      }
    }
  });
  Close();
  // The flag and the queue change under one lock, so SendOld sees either both open or both closed.
  std::lock_guard lock(outChanCloseLock_);
  outChanIsClose_ = true;
  outChan_.Close();
}

void ServerConn::Hold() {
  std::stop_token stop = stopToken();
  while (true) {
    // Worked out from the latest stamp on each round: a frame that came during the sleep leads to
    // another sleep for the rest, not to a close.
    int64_t due = lastFrame_.load() + settings_.keep_conn_timeout.count();
    int64_t now = SteadyNowNs();
    if (now >= due) {
      Log().Error("服务端连接断开");
      Close();
      return;
    }
    // A closed session stops guarding at once rather than at its timer.
    if (!utils::SleepFor(stop, std::chrono::nanoseconds(due - now))) return;
  }
}

utils::Status ServerConn::SendJSON(uint64_t msgID, const nlohmann::json& data, bool /*waite*/) {
  std::string text;
  try {
    // Throws on text that is not valid UTF-8; the caller gets the message as an error.
    text = data.dump();
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail(e.what());
  }
  auto frame = MarshalPacket(msgID, text, std::nullopt);
  if (!frame) return std::unexpected(frame.error());
  auto c = conn();
  if (!c) return utils::Fail(kErrUseOfClosedConn);
  // Bypasses the send queue, so it takes no timeout and may overtake frames that Send has queued.
  return c->Write(*frame);
}

utils::Status ServerConn::SendOld(uint64_t msgID, std::optional<std::string_view> data,
                                  std::optional<std::string_view> dataplus, bool /*waite*/) {
  std::lock_guard lock(outChanCloseLock_);
  if (outChanIsClose_) return utils::Fail(kErrSendChannelClose);
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return std::unexpected(frame.error());
  if (outChan_.TryPush(std::make_shared<const std::string>(std::move(*frame))) !=
      utils::BoundedQueue<std::shared_ptr<const std::string>>::PushResult::kOk) {
    Log().Warn("conn send err chan is full :{}", B58String(GetName()));
    // A full queue costs the connection as well as the frame; the receiving loop then fails its
    // read and closes the session.
    if (auto c = conn()) c->Close();
    return utils::Fail(kErrSendChannelFull);
  }
  return {};
}

}  // namespace rive2duraz::engine
