#include "rive2duraz/engine/session.h"

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

std::string ConnTypeText(uint8_t conn_type) {
  switch (conn_type) {
    case CONN_TYPE_TCP:
      return "TCP";
    case CONN_TYPE_QUIC:
      return "QUIC";
    case CONN_TYPE_WS:
      return "Websocket";
    default:
      return "UNKNOWN";
  }
}

std::any SessionBase::Get(const std::string& name) const {
  utils::MutexLock lock(mu_);
  auto it = attrbutes_.find(name);
  return it == attrbutes_.end() ? std::any{} : it->second;
}

void SessionBase::Set(const std::string& name, std::any value) {
  utils::MutexLock lock(mu_);
  attrbutes_[name] = std::move(value);
}

std::string SessionBase::GetName() const {
  utils::MutexLock lock(mu_);
  return name_;
}

void SessionBase::SetName(const std::string& name) {
  utils::MutexLock lock(mu_);
  name_ = name;
}

std::string SessionBase::GetMachineID() const {
  utils::MutexLock lock(mu_);
  return machine_id_;
}

int64_t SessionBase::GetSetGodTime() const {
  utils::MutexLock lock(mu_);
  return set_god_time_;
}

int64_t SessionBase::GetConnVer() const {
  utils::MutexLock lock(mu_);
  return conn_ver_;
}

void SessionBase::SetMachineID(std::string id) {
  utils::MutexLock lock(mu_);
  machine_id_ = std::move(id);
}

void SessionBase::SetSetGodTime(int64_t t) {
  utils::MutexLock lock(mu_);
  set_god_time_ = t;
}

void SessionBase::SetConnVer(int64_t v) {
  utils::MutexLock lock(mu_);
  conn_ver_ = v;
}

}  // namespace rive2duraz::engine
