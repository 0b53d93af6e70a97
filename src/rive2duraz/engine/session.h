// One live overlay connection (TCP, QUIC or WebSocket, dialled or accepted)
// behind the interface `Session`, and `SessionBase`, the part every session
// type shares: name, attributes and the peer's handshake facts.
//
// Sessions are shared between tasks (reader, writers, handlers, the store):
// every operation of `Session` and `SessionBase` is safe to call from any
// thread. The name, index and area getters take no lock but a leaf one, so
// the session store may call them under its own lock.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

inline constexpr uint8_t CONN_TYPE_TCP = 0;
inline constexpr uint8_t CONN_TYPE_QUIC = 1;
inline constexpr uint8_t CONN_TYPE_WS = 2;

// "TCP", "QUIC", "Websocket", or "UNKNOWN" for any other type.
std::string ConnTypeText(uint8_t conn_type);

class Session {
 public:
  virtual ~Session() = default;

  // Ends the session; only the first call does anything.
  virtual void Close() = 0;
  // The attribute stored under name; an empty value when there is none.
  virtual std::any Get(const std::string& name) const = 0;
  // The area's 32-byte name, held as text.
  virtual std::string GetAreaName() const = 0;
  virtual std::string GetConnType() const = 0;
  virtual int64_t GetConnVer() const = 0;
  virtual uint64_t GetIndex() const = 0;
  virtual std::string GetMachineID() const = 0;
  // After the handshake: the peer's raw 32-byte address, held as text.
  virtual std::string GetName() const = 0;
  // host:port of the transport connection's remote end.
  virtual std::string GetRemoteHost() const = 0;
  virtual int64_t GetSetGodTime() const = 0;
  // Frames the packet and waits for its write; timeout 0 waits 10 s. An
  // absent payload and an empty one are sent alike.
  virtual utils::Status Send(uint64_t msgID, std::optional<std::string_view> data,
                             std::optional<std::string_view> dataplus, std::chrono::nanoseconds timeout) = 0;
  // Frames the packet and queues it without waiting for its write, for a
  // sender that only logs the result: an error is the queue's (full,
  // closed) or the connection's failed write seen before; a later failure
  // closes the connection. Here: a Send with the default wait, which may
  // block; a session type whose posters must never block overrides it.
  virtual utils::Status Post(uint64_t msgID, std::optional<std::string_view> data,
                             std::optional<std::string_view> dataplus) {
    return Send(msgID, data, dataplus, std::chrono::nanoseconds::zero());
  }
  virtual void Set(const std::string& name, std::any value) = 0;
  // Renames the session in the session store, then sets its name.
  virtual void SetName(const std::string& name) = 0;
};

class SessionBase : public Session {
 public:
  SessionBase(std::string areaName, uint8_t connType) : area_name_(std::move(areaName)), conn_type_(connType) {}

  std::any Get(const std::string& name) const override;
  void Set(const std::string& name, std::any value) override;
  std::string GetName() const override;
  std::string GetConnType() const override { return ConnTypeText(conn_type_); }
  std::string GetAreaName() const override { return area_name_; }
  std::string GetMachineID() const override;
  int64_t GetSetGodTime() const override;
  int64_t GetConnVer() const override;

  // The base's own forms: only assign the name, close nothing. Session
  // types replace both.
  void SetName(const std::string& name) override;
  void Close() override {}

  // The peer's facts as the handshake delivered them.
  void SetMachineID(std::string id);
  void SetSetGodTime(int64_t t);
  void SetConnVer(int64_t v);
  uint8_t connType() const { return conn_type_; }

 private:
  const std::string area_name_;
  const uint8_t conn_type_;

  mutable utils::Mutex mu_;  // a leaf lock: nothing is called while it is held
  std::string name_ GUARDED_BY(mu_);
  std::string machine_id_ GUARDED_BY(mu_);
  int64_t set_god_time_ GUARDED_BY(mu_) = 0;
  int64_t conn_ver_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::any> attrbutes_ GUARDED_BY(mu_);
};

}  // namespace rive2duraz::engine
