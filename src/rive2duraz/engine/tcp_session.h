// The overlay's TCP sessions: `Client` (the dialling side: handshake,
// heartbeats) and `ServerConn` (the accepting side: heartbeat answers,
// version callback, idle guard), with their shared reader dispatch, 20
// writers and close order, and `TcpSettings`, the timers they run on.
//
// Both session types are safe to share between threads (every `Session`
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

#include <nlohmann/json_fwd.hpp>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/router.h"
#include "rive2duraz/engine/send_queue.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/tcp_conn.h"
#include "utils/error.h"
#include "utils/sync.h"

namespace rive2duraz::engine {

inline const utils::Error kErrNotProxyAddress{"address of not proxy can not be conn"};
inline const utils::Error kErrAuthMissing{"areaName auth don't exist"};
inline const utils::Error kErrSendChannelClose{"send channel is close"};
inline const utils::Error kErrSendChannelFull{"conn send err chan is full"};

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
  int writers = 20;
  // Pause after the answer "Node is connnecting"; null: uniform 100 to 399 ms.
  std::function<std::chrono::milliseconds()> connecting_delay;
  // Accept errors: the pause starts here and doubles up to the maximum.
  std::chrono::nanoseconds accept_backoff_min = std::chrono::milliseconds(5);
  std::chrono::nanoseconds accept_backoff_max = std::chrono::seconds(1);
};

// What both TCP session types share.
class TcpSession : public SessionBase, public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings);
  ~TcpSession() override;

  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override;
  utils::Status Send(uint64_t msgID, std::optional<std::string_view> data, std::optional<std::string_view> dataplus,
                     std::chrono::nanoseconds timeout) override;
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
  Controller& controller() { return *controller_; }
  std::shared_ptr<TcpConn> conn() const;
  void SetConn(std::shared_ptr<TcpConn> conn);
  bool IsClosed() const { return isClose_.load() != 0; }

 protected:
  // Routes one data packet: its handler in a task of its own, or the
  // warning with unregistered.
  void Dispatch(Packet p, const char* unregistered_kind);
  // Starts the writers on the current connection.
  void LoopSend();
  std::stop_token stopToken() const { return stop_.get_token(); }
  void SetController(std::unique_ptr<Controller> c) { controller_ = std::move(c); }

  Engine& engine_;
  const uint64_t index_;
  const TcpSettings settings_;

 private:
  SendQueue sendQueue_;
  std::unique_ptr<Controller> controller_;
  mutable std::mutex conn_mu_;
  std::shared_ptr<TcpConn> conn_;  // guarded by conn_mu_
  std::atomic<uint32_t> isClose_{0};
  utils::Signal allowClose_;
  std::stop_source stop_;  // ends the session's timed tasks on close
};

class Client : public TcpSession {
 public:
  Client(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {});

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

 private:
  void recv(std::shared_ptr<TcpConn> conn);
  void hold(std::shared_ptr<TcpConn> conn);
  void reConnect();

  std::string serverName_;
  mutable std::mutex mu_;
  std::string ip_;  // guarded by mu_
  uint32_t port_ = 0;  // guarded by mu_
  std::atomic<bool> isSuper_{false};
  std::atomic<bool> isPowerful_{false};
  std::unique_ptr<utils::BoundedQueue<std::shared_ptr<const std::string>>> outChan_;
  utils::Signal heartbeat_;
  utils::Signal getDataSign_;
  utils::Signal anyPacket_;  // wakes the heartbeat's reply wait
  std::atomic<int> outHeartbeatNum_{0};
};

class ServerConn : public TcpSession {
 public:
  ServerConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {});

  // Called by the listener before run.
  void Accepted(std::shared_ptr<TcpConn> conn);
  // Starts the writers, the reader and the idle guard.
  void run();

  // Writes straight to the connection, bypassing the send queue.
  utils::Status SendJSON(uint64_t msgID, const nlohmann::json& data, bool waite);
  utils::Status SendOld(uint64_t msgID, std::optional<std::string_view> data,
                        std::optional<std::string_view> dataplus, bool waite);

  const std::string& Ip() const { return ip_; }
  const std::string& ConnectedTime() const { return connectedTime_; }

 private:
  void recv(std::shared_ptr<TcpConn> conn);
  void Hold();

  std::string ip_;
  std::string connectedTime_;
  std::mutex outChanCloseLock_;
  bool outChanIsClose_ = false;  // guarded by outChanCloseLock_
  utils::BoundedQueue<std::shared_ptr<const std::string>> outChan_{kServerOutChanCapacity};
  std::atomic<int64_t> lastFrame_{0};  // steady-clock ns of the last received frame
};

}  // namespace rive2duraz::engine
