// The shared overlay context of the process: the one transport engine that
// carries every area's connections, the state of the listeners it opened,
// the message-cache store all areas share, and the registry of area names
// in use.
//
// `Global` is safe to share between threads: the registry sits behind
// `areaLock_`, the listener state and the store behind `mu_`; the engine is
// thread-safe itself. The two locks never nest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/engine/engine.h"
#include "utils/error.h"
#include "utils/leveldb_store.h"

namespace rive2duraz::global {

// An area in use; only AreaName is filled.
struct AreaInfo {
  std::string AreaName;
  std::string TcpAddr;
  uint32_t TcpPort = 0;
};

// Which listeners are open and where; written while areas start.
struct ListenerState {
  bool StartTCP = false;
  bool StartQuic = false;
  bool StartWs = false;
  bool StartWss = false;
  std::string Addr;  // the node's address, from the first area started
  uint16_t Port = 0;
  uint16_t QuicPort = 0;
  uint16_t WsPort = 0;
  uint16_t WssPort = 0;
};

class Global {
 public:
  // name: the node's Base58 address, which names the engine.
  explicit Global(std::string name, engine::Engine::Options engineOptions = {});
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  engine::Engine& GetEngine() { return *engine_; }
  std::shared_ptr<utils::LevelDB> GetLevelDB() const;
  void SetLevelDB(std::shared_ptr<utils::LevelDB> store);

  ListenerState Listeners() const;
  // Changes the listener state in one step.
  template <typename F>
  void UpdateListeners(F&& f) {
    std::lock_guard lock(mu_);
    f(listeners_);
  }

  std::pair<std::string, uint16_t> GetTcpHost() const;
  std::pair<std::string, uint16_t> GetWsHost() const;
  std::pair<std::string, uint16_t> GetWssHost() const;

  // True when the name was registered already; registers it otherwise.
  bool CheckOrAddAreaInfo(const std::string& areaName);
  void RemoveAreaInfo(const std::string& areaName);

 private:
  const std::unique_ptr<engine::Engine> engine_;

  mutable std::mutex mu_;
  ListenerState listeners_;                   // guarded by mu_
  std::shared_ptr<utils::LevelDB> levelDB_;  // guarded by mu_

  std::mutex areaLock_;
  std::map<std::string, AreaInfo> Area_;  // guarded by areaLock_
};

// The network key pair unlocked with pwd; when the key store holds no
// network address yet, one is created with pwd as both passwords.
utils::Result<keystore::adapter::NetKeys> NetKeyPair(keystore::adapter::KeystoreInterface& keys,
                                                     std::string_view pwd);

// The process's context: its engine is named by the Base58 text of the
// address of the network key, created first when the key store has none.
utils::Result<std::unique_ptr<Global>> NewGlobal(keystore::adapter::KeystoreInterface& keys, std::string_view pwd,
                                                 engine::Engine::Options engineOptions = {});

}  // namespace rive2duraz::global
