#include "rive2duraz/engine/overlay_session.h"

#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/socket_error.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

namespace {

// The answer to every heartbeat: an id-0 frame without payloads.
const auto kHeartbeatAnswer = std::make_shared<const std::string>(kFrameHeaderSize, '\0');

std::chrono::milliseconds RandomConnectingDelay() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 399)(gen));
}

// A short task of a session's end (a close, a read's end): queued as a
// burst is, so that many sessions ending at once share the idle threads
// instead of starting a thread each.
void RunEnding(std::function<void()> f) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(f));
  utils::RunGuardedBatch(std::move(one));
}

}  // namespace

// ---- shared ----

OverlaySession::OverlaySession(Engine& engine, std::string areaName, uint64_t index, uint8_t connType,
                               TcpSettings settings)
    : SessionBase(std::move(areaName), connType),
      engine_(engine),
      tasks_(engine.tasks()),
      index_(index),
      settings_(std::move(settings)),
      sendQueue_(engine.GetName()),
      controller_(std::make_unique<ControllerImpl>(engine)),
      timer_(std::make_shared<StrandTimer>()) {}

// The packet tasks of one read. Each task names its batch and its packet
// (small enough for the callable to hold without an allocation); the last
// one to finish returns the batch to its session.
struct OverlaySession::PacketBatch {
  struct Item {
    Packet packet;
    uint32_t handler;  // in handlers
  };
  std::shared_ptr<OverlaySession> session;  // set while in use
  EngineTasks::Token in;                    // the engine's count, once for the batch
  std::vector<Item> items;
  std::vector<std::pair<uint64_t, MsgHandler>> handlers;  // by packet id, as looked up for this read
  std::atomic<size_t> left{0};

  void Run(uint32_t i) {
    OverlaySession& s = *session;
    s.engine_.router().Dispatch(*s.controller_, items[i].packet, handlers[items[i].handler].second);
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) Done();
  }
  void Done() {
    items.clear();
    handlers.clear();
    // The engine's count goes last: its shutdown may free what the session
    // refers to.
    EngineTasks::Token held = std::move(in);
    std::shared_ptr<OverlaySession> s = std::move(session);
    // Kept unless the session has one already; the session (and this with
    // it) may go with s.
    PacketBatch* none = nullptr;
    if (!s->spare_.compare_exchange_strong(none, this)) delete this;
  }
};

OverlaySession::~OverlaySession() { delete spare_.exchange(nullptr); }

std::shared_ptr<Link> OverlaySession::conn() const {
  utils::MutexLock lock(conn_mu_);
  return conn_;
}

void OverlaySession::SetConn(std::shared_ptr<Link> conn) {
  utils::MutexLock lock(conn_mu_);
  conn_ = std::move(conn);
}

std::string OverlaySession::GetRemoteHost() const {
  auto c = conn();
  return c ? c->RemoteAddr() : std::string();
}

utils::Status OverlaySession::Send(uint64_t msgID, std::optional<std::string_view> data,
                               std::optional<std::string_view> dataplus, std::chrono::nanoseconds timeout) {
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return std::unexpected(frame.error());
  return sendQueue_.AddAndWaitTimeout(std::make_shared<const std::string>(std::move(*frame)), timeout);
}

utils::Status OverlaySession::Post(uint64_t msgID, std::optional<std::string_view> data,
                                   std::optional<std::string_view> dataplus) {
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return std::unexpected(frame.error());
  return sendQueue_.AddNoWait(std::make_shared<const std::string>(std::move(*frame)));
}

void OverlaySession::SetName(const std::string& name) {
  engine_.sessionStore().renameSession(index_, name);
  SessionBase::SetName(name);
}

bool OverlaySession::SetTryIsClose(bool isClose) {
  uint32_t from = isClose ? 0 : 1;
  return isClose_.compare_exchange_strong(from, isClose ? 1 : 0);
}

void OverlaySession::Close() {
  uint32_t open = 0;
  if (!isClose_.compare_exchange_strong(open, 1)) return;
  stop_.request_stop();
  OnTimerStrand([t = timer_] { t->Cancel(); });
  // The close callback must never run before the new-connection callback
  // has returned.
  allowClose_.Wait();
  if (auto cb = engine_.GetCloseCallback(GetAreaName())) cb(shared_from_this());
  engine_.RemoveSession(GetAreaName(), *this);
  if (auto c = conn()) {
    if (auto st = c->Close(); !st) LogCloseError(st.error());
  }
  sendQueue_.Destroy();
}

void OverlaySession::CloseInTask() {
  auto in = tasks_->Enter();
  if (!in) return;
  RunEnding([self = shared_from_this(), in = std::move(in)] { PrintPanicStack([&] { self->Close(); }); });
}

void OverlaySession::ArmTimer(std::chrono::nanoseconds after, std::function<void(bool)> fired) {
  timer_->Arm(after, [self = shared_from_this(), fired = std::move(fired)](bool aborted) {
    auto in = self->tasks_->Enter();
    if (!in || self->Stopped()) return;
    PrintPanicStack([&] { fired(aborted); });
  });
}

void OverlaySession::OnTimerStrand(std::function<void()> f) { timer_->Post(std::move(f)); }

void OverlaySession::CancelTimer() { timer_->Cancel(); }

void OverlaySession::StartReading(std::shared_ptr<Link> c,
                                  std::function<bool(std::vector<Packet>&, Tasks&)> on_batch,
                                  std::function<void(const utils::Error&)> on_end) {
  auto self = shared_from_this();
  if (c->ReadsAsync()) {
    // Held for as long as the connection keeps the loop's handlers: the
    // engine's shutdown waits until no connection can call them.
    auto loop_in = tasks_->Enter();
    if (!loop_in) return;
    c->StartReading(
        [self, on_batch = std::move(on_batch), tasks = Tasks(), loop_in](std::vector<Packet>& batch) mutable {
          auto in = self->tasks_->Enter();
          if (!in) return false;
          bool more = true;
          PrintPanicStack([&] { more = on_batch(batch, tasks); });
          self->StartTasks(tasks);
          return more;
        },
        [self, on_end = std::move(on_end), loop_in](const utils::Error& e) {
          auto in = self->tasks_->Enter();
          if (!in) return;
          RunEnding([self, on_end, e, in = std::move(in)] { PrintPanicStack([&] { on_end(e); }); });
        });
    return;
  }
  auto in = tasks_->Enter();
  if (!in) return;
  utils::RunGuarded([self, c, on_batch = std::move(on_batch), on_end = std::move(on_end), in = std::move(in)] {
    std::optional<utils::Error> failed;
    PrintPanicStack([&] {
      std::vector<Packet> batch;
      Tasks tasks;
      while (true) {
        auto p = c->ReadPacket();
        if (!p) {
          failed = p.error();
          return;
        }
        batch.clear();
        batch.push_back(std::move(*p));
        bool more = on_batch(batch, tasks);
        self->StartTasks(tasks);
        if (!more) return;
      }
    });
    PrintPanicStack([&] { on_end(failed.value_or(kErrUseOfClosedConn)); });
  });
}

void OverlaySession::Discard() {
  isClose_.store(1);
  stop_.request_stop();
  // Shutting down: a close fails only when already closed.
  if (auto c = conn()) (void)c->Close();
  sendQueue_.Destroy();
}

void OverlaySession::Dispatch(Packet p, Side side, Tasks& tasks) {
  PacketBatch* b = tasks.packets;
  // Packets of one read mostly share a few ids: each is looked up once.
  const MsgHandler* handler = nullptr;
  uint32_t h = 0;
  if (b) {
    for (; h < b->handlers.size(); ++h) {
      if (b->handlers[h].first == p.MsgID) {
        handler = &b->handlers[h].second;
        break;
      }
    }
  }
  MsgHandler found;
  if (!handler) {
    found = engine_.router().GetHandler(GetAreaName(), p.MsgID);
    if (found) handler = &found;
  }
  if (!handler || !*handler) {
    switch (side) {
      case Side::kClient:
        Log().Warn("client The message is not registered, message number:{}", p.MsgID);
        break;
      case Side::kServerTcp:
        Log().Warn("server The message is not registered, message number：{}", p.MsgID);
        break;
      case Side::kServer:
        Log().Warn("server The message is not registered, message number: {}", p.MsgID);
        break;
    }
    return;
  }
  if (!b) {
    auto in = tasks_->Enter();
    if (!in) return;
    b = spare_.exchange(nullptr);
    if (!b) b = new PacketBatch();
    b->session = shared_from_this();
    b->in = std::move(in);
    tasks.packets = b;
  }
  if (handler == &found) {
    h = static_cast<uint32_t>(b->handlers.size());
    b->handlers.emplace_back(p.MsgID, std::move(found));
  }
  p.Session = b->session;
  const auto i = static_cast<uint32_t>(b->items.size());
  b->items.push_back({std::move(p), h});
  tasks.run.push_back([b, i] { b->Run(i); });
}

void OverlaySession::StartTasks(Tasks& tasks) {
  if (PacketBatch* b = std::exchange(tasks.packets, nullptr)) b->left.store(b->items.size(), std::memory_order_release);
  utils::RunGuardedBatchFrom(tasks.run);
  tasks.run.clear();
}

void OverlaySession::LoopSend() {
  auto c = conn();
  if (!c) return;
  // WebSocket sends every packet it takes, late or not, one per message;
  // stream links drop late packets and join waiting frames.
  sendQueue_.AttachWriter(c, weak_from_this(),
                          WriterOptions{.drop_late = connType() != CONN_TYPE_WS, .log_all = LogsEveryWriteError()});
}

// ---- outbound ----

OutboundSession::OutboundSession(Engine& engine, std::string areaName, uint64_t index, uint8_t connType,
                                 TcpSettings settings)
    : OverlaySession(engine, std::move(areaName), index, connType, std::move(settings)) {}

const utils::Error& OutboundSession::PausingAnswer() const { return Error_node_connecting; }

OutboundSession::ConnectResult OutboundSession::Connect(const std::string& ip, uint32_t port) {
  ConnectResult out;
  bool setGodAddr = false;
  auto [godIp, godPort] = engine_.GetGodAddr(GetAreaName());
  if (!godIp.empty()) {
    if (godIp != ip || godPort != static_cast<uint16_t>(port)) {
      out.err = utils::Fail(NotProxyError());
      return out;
    }
    Log().Info("connecting to proxy!!!!");
    setGodAddr = true;
  }
  outChan_ = std::make_unique<utils::BoundedQueue<std::shared_ptr<const std::string>>>(kClientOutChanCapacity);

  auto dialled = DialLink(ip, port, settings_.dial_timeout, true);
  if (!dialled) {
    out.err = std::unexpected(dialled.error());
    return out;
  }
  std::shared_ptr<Link> c = *dialled;
  std::string remote = c->RemoteAddr();
  size_t colon = remote.rfind(':');
  if (colon == std::string::npos) {
    Log().Error("connect error:{}", "missing port in address");
    // The connect error below is the one reported; a close fails only when already closed.
    (void)c->Close();
    out.err = utils::Fail(kErrMissingPort);
    return out;
  }
  {
    auto port_text = remote.substr(colon + 1);
    uint32_t remote_port = 0;
    for (char ch : port_text) {
      if (ch < '0' || ch > '9' || remote_port > 0xffff) {
        // The connect error below is the one reported; a close fails only when already closed.
        (void)c->Close();
        out.err = utils::Fail(kErrInvalidPort);
        return out;
      }
      remote_port = remote_port * 10 + static_cast<uint32_t>(ch - '0');
    }
    utils::MutexLock lock(mu_);
    ip_ = remote.substr(0, colon);
    port_ = remote_port;
  }
  SetConn(c);

  auto auth = engine_.GetAuth(GetAreaName());
  if (!auth) {
    Log().Error("areaName auth don't exist!!!");
    // The connect error below is the one reported; a close fails only when already closed.
    (void)c->Close();
    out.err = utils::Fail(kErrAuthMissing);
    return out;
  }
  HandshakeResult hs = Handshake(*auth, *c, serverName_, setGodAddr);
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
    // The handshake error is the one reported; a close fails only when already closed.
    (void)c->Close();
    if (hs.err.error() == PausingAnswer()) {
      utils::RealClock().SleepFor(settings_.connecting_delay ? settings_.connecting_delay()
                                                              : RandomConnectingDelay());
    }
  }
  return out;
}

void OutboundSession::run() {
  auto c = conn();
  if (!c) return;
  LoopSend();
  auto self = std::static_pointer_cast<OutboundSession>(shared_from_this());
  StartReading(
      c, [self](std::vector<Packet>& batch, Tasks& tasks) { return self->OnPackets(batch, tasks); },
      [self](const utils::Error& e) { self->ReadEnded(e); });
  OnTimerStrand([self] { self->HeartbeatIdle(); });
}

bool OutboundSession::OnPackets(std::vector<Packet>& batch, Tasks& tasks) {
  for (auto& p : batch) {
    outHeartbeatNum_.store(0);
    if (p.MsgID == MSGID_heartbeat) {
      heartbeat_.Notify();
      continue;
    }
    getDataSign_.Notify();
    Dispatch(std::move(p), Side::kClient, tasks);
  }
  if (waitingReply_.exchange(false)) {
    // The answer (or data) came: the heartbeat stops waiting.
    OnTimerStrand([self = std::static_pointer_cast<OutboundSession>(shared_from_this())] {
      if (self->inReplyWait_) self->CancelTimer();
    });
  }
  return true;
}

void OutboundSession::ReadEnded(const utils::Error& e) {
  if (!IsQuietNetError(e)) Log().Warn("network error Client:{}", e.message());
  if (outChan_) outChan_->Close();
  Close();
  if (isPowerful_.load()) {
    auto self = std::static_pointer_cast<OutboundSession>(shared_from_this());
    engine_.Go([self] { self->reConnect(); });
  }
}

void OutboundSession::HeartbeatIdle() {
  auto self = std::static_pointer_cast<OutboundSession>(shared_from_this());
  inReplyWait_ = false;
  ArmTimer(settings_.heartbeat_idle, [self](bool) {
    if (self->getDataSign_.TryConsume()) return self->HeartbeatIdle();
    if (self->outHeartbeatNum_.load() > self->settings_.heartbeat_miss_limit) return self->CloseInTask();
    std::string version;
    std::optional<std::string_view> data;
    if (const uint32_t v = self->engine_.GetAreaVersion(self->GetAreaName()).value_or(0); v != 0) {
      for (int i = 0; i < 4; ++i) version.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      data = version;
    }
    auto frame = MarshalPacket(MSGID_heartbeat, data, std::nullopt);
    self->outHeartbeatNum_.fetch_add(1);
    if (!frame) {
      self->HeartbeatWriteFailed(utils::Status(std::unexpected(frame.error())));
      return self->HeartbeatIdle();
    }
    self->sendQueue().SendAhead(std::make_shared<const std::string>(std::move(*frame)),
                                [self](const utils::Status& st) {
                                  if (st) return;
                                  self->OnTimerStrand([self, st] {
                                    if (!self->Stopped()) self->HeartbeatWriteFailed(st);
                                  });
                                });
    // The wait for the answer starts now, not once the write has ended: a
    // write to a peer gone silent may never end (its send buffer full), and
    // a heartbeat waiting on it would never count a miss.
    self->WaitForAnswer();
  });
}

void OutboundSession::HeartbeatWriteFailed(const utils::Status& st) {
  if (LogsEveryWriteError() || (!IsGoneWriteError(st.error()) && st.error() != kErrConnAborted)) {
    Log().Warn("loopSend error:{}", st.error().message());
  }
  // No answer can come: the next idle turn starts at once.
  if (inReplyWait_) CancelTimer();
}

void OutboundSession::WaitForAnswer() {
  waitingReply_.store(true);
  if (heartbeat_.TryConsume() || getDataSign_.TryConsume()) {
    waitingReply_.store(false);
    return HeartbeatIdle();
  }
  inReplyWait_ = true;
  auto self = std::static_pointer_cast<OutboundSession>(shared_from_this());
  ArmTimer(settings_.heartbeat_wait, [self](bool) {
    self->waitingReply_.store(false);
    // Taken here so the next idle turn starts clean.
    (void)(self->heartbeat_.TryConsume() || self->getDataSign_.TryConsume());
    self->HeartbeatIdle();
  });
}

void OutboundSession::reConnect() {
  // Only for sessions marked powerful, which nothing does yet: restarts the
  // tasks on a new connection, without a handshake or a new filing.
  while (!tasks_->Closed()) {
    utils::SleepFor(std::stop_token{}, settings_.reconnect_pause);
    std::string ip;
    uint32_t port = 0;
    {
      utils::MutexLock lock(mu_);
      ip = ip_;
      port = port_;
    }
    auto [godIp, godPort] = engine_.GetGodAddr(GetAreaName());
    if (!godIp.empty() && (godIp != ip || godPort != static_cast<uint16_t>(port))) continue;
    auto c = DialLink(ip, port, ReconnectDialTimeout(), false);
    if (!c) continue;
    SetConn(*c);
    run();
    return;
  }
}

// ---- inbound ----

InboundSession::InboundSession(Engine& engine, std::string areaName, uint64_t index, uint8_t connType,
                               TcpSettings settings)
    : OverlaySession(engine, std::move(areaName), index, connType, std::move(settings)) {}

void InboundSession::Accepted(std::shared_ptr<Link> c) {
  ip_ = c->RemoteAddr();
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  connectedTime_ = buf;
  SetConn(std::move(c));
}

void InboundSession::run() {
  auto c = conn();
  if (!c) return;
  LoopSend();
  auto self = std::static_pointer_cast<InboundSession>(shared_from_this());
  StartReading(
      c, [self](std::vector<Packet>& batch, Tasks& tasks) { return self->OnPackets(batch, tasks); },
      [self](const utils::Error& e) { self->ReadEnded(e); });
}

bool InboundSession::QuietReadError(const utils::Error& e) const { return IsQuietNetError(e); }

void InboundSession::LogAnswerError(const utils::Error& e) const {
  if (!IsGoneWriteError(e) && e != kErrConnAborted) Log().Warn("loopSend error:{}", e.message());
}

bool InboundSession::OnPackets(std::vector<Packet>& batch, Tasks& tasks) {
  for (auto& p : batch) {
    OnFrame();
    if (p.MsgID != MSGID_heartbeat) {
      Dispatch(std::move(p), UnregisteredSide(), tasks);
      continue;
    }
    std::string_view d = p.Data.view();
    uint32_t version = 0;
    if (d.size() >= 4) {
      for (int i = 0; i < 4; ++i) version |= uint32_t{static_cast<uint8_t>(d[i])} << (8 * i);
    }
    if (version != 0) {
      if (auto cb = engine_.GetVersionCallback(GetAreaName())) {
        if (auto in = tasks_->Enter()) {
          tasks.run.push_back([self = shared_from_this(), cb, version, in = std::move(in)] { (void)cb(self, version); });
        }
      }
    }
    auto self = std::static_pointer_cast<InboundSession>(shared_from_this());
    sendQueue().SendAhead(kHeartbeatAnswer, [self](const utils::Status& st) {
      if (st) return;
      // A failed answer ends the session as a failed read would.
      auto in = self->tasks_->Enter();
      if (!in) return;
      RunEnding([self, e = st.error(), in = std::move(in)] {
        PrintPanicStack([&] {
          self->LogAnswerError(e);
          self->ReadEnded(kErrUseOfClosedConn);
        });
      });
    });
  }
  return true;
}

void InboundSession::ReadEnded(const utils::Error& e) {
  if (!QuietReadError(e)) Log().Warn("network error ServerConn {}", e.message());
  Close();
  utils::MutexLock lock(outChanCloseLock_);
  outChanIsClose_ = true;
  outChan_.Close();
}

utils::Status InboundSession::SendJSON(uint64_t msgID, const nlohmann::json& data, bool /*waite*/) {
  std::string text;
  try {
    text = data.dump();
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail(e.what());
  }
  auto frame = MarshalPacket(msgID, text, std::nullopt);
  if (!frame) return std::unexpected(frame.error());
  if (!conn()) return utils::Fail(kErrUseOfClosedConn);
  // Ahead of the queue, through the one writer; the caller gets the write's
  // own result.
  auto result = std::make_shared<utils::OneSlot<utils::Status>>();
  sendQueue().SendAhead(std::make_shared<const std::string>(std::move(*frame)),
                        [result](const utils::Status& st) { result->TryPut(st); });
  auto st = result->TakeFor(SendTimeOut);
  if (!st) return utils::Fail(ERROR_send_timeout);
  return *st;
}

}  // namespace rive2duraz::engine
