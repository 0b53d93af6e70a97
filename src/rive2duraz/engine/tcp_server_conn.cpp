/*
 * Drops an accepted TCP session once no frame has arrived for the keep-alive time, and offers a
 * queued send of its own. Acceptance and each received frame store a steady-clock stamp, and a
 * timer that rearms itself compares the stamp with the timeout. The session must be accepted
 * before run, which does nothing without a connection.
 */
#include "rive2duraz/engine/tcp_server_conn.h"

#include <chrono>
#include <utility>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/log.h"

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServerConn::ServerConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings)
    : InboundSession(engine, std::move(areaName), index, CONN_TYPE_TCP, std::move(settings)) {}

void ServerConn::Accepted(std::shared_ptr<Link> c) {
  // Stamped before the base takes the link, or a first check could count from 0 and drop the new
  // session.
  lastFrame_.store(SteadyNowNs());
  InboundSession::Accepted(std::move(c));
}

void ServerConn::OnFrame() { lastFrame_.store(SteadyNowNs()); }

void ServerConn::run() {
  if (!conn()) return;
  InboundSession::run();
  // The shared pointer keeps the session alive until the strand has run the task.
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  OnTimerStrand([self] { self->Hold(); });
}

void ServerConn::Hold() {
  int64_t due = lastFrame_.load() + settings_.keep_conn_timeout.count();
  int64_t now = SteadyNowNs();
  if (now >= due) {
    Log().Error("服务端连接断开");
    CloseInTask();
    return;
  }
  // A closed session stops guarding at once: Close cancels the timer.
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  // With a timeout of 60 s and the last frame 20 s ago, the timer is set for 40 s. A frame
  // arriving meanwhile only moves the stamp, and the next check rearms for what is left.
  ArmTimer(std::chrono::nanoseconds(due - now), [self](bool) { self->Hold(); });
}

utils::Status ServerConn::SendOld(uint64_t msgID, std::optional<std::string_view> data,
                                  std::optional<std::string_view> dataplus, bool /*waite*/) {
  // Held over both the closed check and the push, so no holder of this lock can close the queue
  // between them.
  utils::MutexLock lock(outChanCloseLock_);
  if (outChanIsClose_) return utils::Fail(kErrSendChannelClose);
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return std::unexpected(frame.error());
  if (outChan_.TryPush(std::make_shared<const std::string>(std::move(*frame))) !=
      utils::BoundedQueue<std::shared_ptr<const std::string>>::PushResult::kOk) {
    Log().Warn("conn send err chan is full :{}", B58String(GetName()));
    // The full queue is the error reported; a close fails only when already closed.
    if (auto c = conn()) (void)c->Close();
    return utils::Fail(kErrSendChannelFull);
  }
  return {};
}

}  // namespace rive2duraz::engine
