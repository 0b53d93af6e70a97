// The overlay's sessions over any link: `OverlaySession` (reader dispatch,
// the write pump, close order), `OutboundSession` (the dialling side:
// handshake, heartbeats; `Client` over TCP, `ClientQuic` and `ClientWs`
// derive from it), `InboundSession` (the accepting side: heartbeat answers,
// version callback) and `TcpSettings`, the timers they run on.
//
// A session parks no task: the reader runs on the connection's strand (TCP
// and WebSocket on Asio, QUIC on its connection's) and hands each read's
// packets to the pool in one go, the send queue writes from the senders'
// own threads, and heartbeats and the idle guard are timers. Only links
// that can only block (the in-memory ones of tests) keep a reading task.
//
// Every session type is safe to share between threads (every `Session`
// operation may be called from any task).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rive2duraz/engine/auth.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/link.h"
#include "rive2duraz/engine/router.h"
#include "rive2duraz/engine/send_queue.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/net/strand_timer.h"
#include "utils/error.h"
#include "utils/sync.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

inline const utils::Error& kErrNotProxyAddress = ::utils::ErrorConstant("address of not proxy can not be conn");
// QUIC and WebSocket dials refuse a non-proxy target with a trailing blank.
inline const utils::Error& kErrNotProxyAddressQuicWs = ::utils::ErrorConstant("address of not proxy can not be conn ");
inline const utils::Error& kErrAuthMissing = ::utils::ErrorConstant("areaName auth don't exist");
inline const utils::Error& kErrSendChannelClose = ::utils::ErrorConstant("send channel is close");
inline const utils::Error& kErrSendChannelFull = ::utils::ErrorConstant("conn send err chan is full");

inline constexpr size_t kClientOutChanCapacity = 100000;
inline constexpr size_t kServerOutChanCapacity = 10000;

struct TcpSettings {
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds heartbeat_idle = std::chrono::seconds(3);
  std::chrono::nanoseconds heartbeat_wait = std::chrono::seconds(8);
  int heartbeat_miss_limit = 3;
  std::chrono::nanoseconds reconnect_pause = std::chrono::seconds(10);
  std::chrono::nanoseconds area_check_timeout = std::chrono::seconds(11);
  std::chrono::nanoseconds keep_conn_timeout = std::chrono::seconds(30);
  // Unused: the send queue writes by itself. Kept for callers that set it.
  int writers = 20;
  // Pause after the answer "Node is connnecting"; null: uniform 100 to 399 ms.
  std::function<std::chrono::milliseconds()> connecting_delay;
  // Accept errors: the pause starts here and doubles up to the maximum.
  std::chrono::nanoseconds accept_backoff_min = std::chrono::milliseconds(5);
  std::chrono::nanoseconds accept_backoff_max = std::chrono::seconds(1);
};

// What every session type shares.
class OverlaySession : public SessionBase, public std::enable_shared_from_this<OverlaySession> {
 public:
  OverlaySession(Engine& engine, std::string areaName, uint64_t index, uint8_t connType, TcpSettings settings);
  ~OverlaySession() override;

  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override;
  utils::Status Send(uint64_t msgID, std::optional<std::string_view> data, std::optional<std::string_view> dataplus,
                     std::chrono::nanoseconds timeout) override;
  utils::Status Post(uint64_t msgID, std::optional<std::string_view> data,
                     std::optional<std::string_view> dataplus) override;
  void SetName(const std::string& name) override;
  // Once: waits for the permission, runs the area's close callback, leaves
  // the store, closes the connection and the send queue.
  void Close() override;
  bool SetTryIsClose(bool isClose);

  // The permission to close, given once the new-connection callback has
  // returned (or at once when none was started).
  void AllowClose() { allowClose_.Notify(); }
  // Drops a session that was never filed nor started.
  void Discard();

  SendQueue& sendQueue() { return sendQueue_; }
  Engine& engine() { return engine_; }
  Controller& controller() { return *controller_; }
  std::shared_ptr<Link> conn() const;
  void SetConn(std::shared_ptr<Link> conn);
  bool IsClosed() const { return isClose_.load() != 0; }

 protected:
  enum class Side { kClient, kServerTcp, kServer };
  struct PacketBatch;
  // What one read hands to the pool in one go: a task per packet (their
  // state in one batch, which the session keeps for a later read once all
  // have run) and any other task.
  struct Tasks {
    std::vector<std::function<void()>> run;
    PacketBatch* packets = nullptr;  // of the read being handled
  };
  // Routes one data packet: its handler in a task of its own (added to
  // tasks, started with the rest of its read), or the side's warning.
  void Dispatch(Packet p, Side side, Tasks& tasks);
  // Starts what tasks holds and empties it.
  void StartTasks(Tasks& tasks);
  // Lets the send queue write to the current connection.
  void LoopSend();
  // Reads c until it fails: on_batch gets the packets of each read (on an
  // I/O thread, or in the reading task of a blocking link), on_end runs
  // once in a task.
  void StartReading(std::shared_ptr<Link> c, std::function<bool(std::vector<Packet>&, Tasks&)> on_batch,
                    std::function<void(const utils::Error&)> on_end);
  // The session's one timer, on its own strand; fired runs there, also when
  // the timer is cancelled (aborted true).
  void ArmTimer(std::chrono::nanoseconds after, std::function<void(bool aborted)> fired);
  // On the timer's strand.
  void OnTimerStrand(std::function<void()> f);
  void CancelTimer();  // on the timer's strand
  // Writers' failures: only unexpected ones are logged, unless the
  // session logs them all.
  virtual bool LogsEveryWriteError() const { return false; }
  // A failed close of the connection in Close; only WebSocket reports one.
  virtual void LogCloseError(const utils::Error&) const {}
  std::stop_token stopToken() const { return stop_.get_token(); }
  bool Stopped() const { return stop_.stop_requested(); }
  // Close from a place that must not block (an I/O thread, a timer).
  void CloseInTask();
  void SetController(std::unique_ptr<Controller> c) { controller_ = std::move(c); }

  Engine& engine_;
  // The engine's count of its work: every timer turn, read and task of the
  // session holds a token, and none starts after the engine shut down.
  const std::shared_ptr<EngineTasks> tasks_;
  const uint64_t index_;
  const TcpSettings settings_;

 private:
  SendQueue sendQueue_;
  std::unique_ptr<Controller> controller_;
  mutable utils::Mutex conn_mu_;
  std::shared_ptr<Link> conn_ GUARDED_BY(conn_mu_);
  std::atomic<uint32_t> isClose_{0};
  utils::Signal allowClose_;
  std::stop_source stop_;  // ends the session's timers on close
  std::shared_ptr<StrandTimer> timer_;
  // A batch whose tasks have all run, kept for the next read (its storage
  // stays allocated); owned by the session.
  std::atomic<PacketBatch*> spare_{nullptr};
};

// The dialling side over any link. The transport-specific steps of Connect
// and reConnect are the virtual hooks.
class OutboundSession : public OverlaySession {
 public:
  struct ConnectResult {
    std::string remoteName;
    std::any params;
    std::string connectKey;
    utils::Status err;
  };
  ConnectResult Connect(const std::string& ip, uint32_t port);
  // Starts the writers, the reader and the heartbeat.
  void run();
  bool IsSuper() const { return isSuper_.load(); }

 protected:
  OutboundSession(Engine& engine, std::string areaName, uint64_t index, uint8_t connType, TcpSettings settings);

  // Dials within timeout (0: no limit); logs its failure when asked to.
  virtual utils::Result<std::shared_ptr<Link>> DialLink(const std::string& ip, uint32_t port,
                                                        std::chrono::nanoseconds timeout, bool log) = 0;
  // The dialler's handshake on the link DialLink gave.
  virtual HandshakeResult Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) = 0;
  // The refusal of a dial to another address than the area's proxy.
  virtual const utils::Error& NotProxyError() const = 0;
  // The handshake answer after which Connect pauses ("Node is connnecting").
  virtual const utils::Error& PausingAnswer() const;
  virtual std::chrono::nanoseconds ReconnectDialTimeout() const { return std::chrono::nanoseconds::zero(); }

 private:
  bool OnPackets(std::vector<Packet>& batch, Tasks& tasks);
  void ReadEnded(const utils::Error& e);
  // The heartbeat: idle, send, wait for an answer; on the timer's strand.
  // The wait does not wait for the write: a miss counts either way.
  void HeartbeatIdle();
  void WaitForAnswer();
  void HeartbeatWriteFailed(const utils::Status& st);
  void reConnect();

  std::string serverName_;
  mutable utils::Mutex mu_;
  std::string ip_ GUARDED_BY(mu_);
  uint32_t port_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> isSuper_{false};
  std::atomic<bool> isPowerful_{false};
  std::unique_ptr<utils::BoundedQueue<std::shared_ptr<const std::string>>> outChan_;
  utils::Signal heartbeat_;
  utils::Signal getDataSign_;
  // The heartbeat waits for an answer; the reader ends the wait early.
  std::atomic<bool> waitingReply_{false};
  bool inReplyWait_ = false;  // only on the timer's strand
  std::atomic<int> outHeartbeatNum_{0};
};

// The accepting side over any link: the reader answers heartbeats and
// passes the area version on.
class InboundSession : public OverlaySession {
 public:
  InboundSession(Engine& engine, std::string areaName, uint64_t index, uint8_t connType, TcpSettings settings);

  // Called by the listener before run.
  virtual void Accepted(std::shared_ptr<Link> conn);
  // Starts the writers, the reader and, on TCP, the idle guard.
  virtual void run();

  // Writes straight to the connection, bypassing the send queue.
  utils::Status SendJSON(uint64_t msgID, const nlohmann::json& data, bool waite);

  const std::string& Ip() const { return ip_; }
  const std::string& ConnectedTime() const { return connectedTime_; }

 protected:
  // Every received frame, before it is handled.
  virtual void OnFrame() {}
  // Whether a read failure ends the reader without a warning.
  virtual bool QuietReadError(const utils::Error& e) const;
  // A failed heartbeat answer, which ends the reader.
  virtual void LogAnswerError(const utils::Error& e) const;
  virtual Side UnregisteredSide() const { return Side::kServer; }
  bool OnPackets(std::vector<Packet>& batch, Tasks& tasks);
  void ReadEnded(const utils::Error& e);

  utils::Mutex outChanCloseLock_;
  bool outChanIsClose_ GUARDED_BY(outChanCloseLock_) = false;
  utils::BoundedQueue<std::shared_ptr<const std::string>> outChan_{kServerOutChanCapacity};

 private:
  std::string ip_;
  std::string connectedTime_;
};

}  // namespace rive2duraz::engine
