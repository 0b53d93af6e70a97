#include "rive2duraz/global/global.h"

#include "rive2duraz/nodestore/idinfo.h"

namespace rive2duraz::global {

Global::Global(std::string name, engine::Engine::Options engineOptions)
    : engine_(std::make_unique<engine::Engine>(std::move(name), engineOptions)) {}

std::shared_ptr<utils::LevelDB> Global::GetLevelDB() const {
  std::lock_guard lock(mu_);
  return levelDB_;
}

void Global::SetLevelDB(std::shared_ptr<utils::LevelDB> store) {
  std::lock_guard lock(mu_);
  levelDB_ = std::move(store);
}

ListenerState Global::Listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

std::pair<std::string, uint16_t> Global::GetTcpHost() const {
  std::lock_guard lock(mu_);
  return {listeners_.Addr, listeners_.Port};
}

std::pair<std::string, uint16_t> Global::GetWsHost() const {
  std::lock_guard lock(mu_);
  return {listeners_.Addr, listeners_.WsPort};
}

std::pair<std::string, uint16_t> Global::GetWssHost() const {
  std::lock_guard lock(mu_);
  return {listeners_.Addr, listeners_.WssPort};
}

bool Global::CheckOrAddAreaInfo(const std::string& areaName) {
  std::lock_guard lock(areaLock_);
  AreaInfo info;
  info.AreaName = areaName;
  return !Area_.try_emplace(areaName, std::move(info)).second;
}

void Global::RemoveAreaInfo(const std::string& areaName) {
  std::lock_guard lock(areaLock_);
  Area_.erase(areaName);
}

utils::Result<keystore::adapter::NetKeys> NetKeyPair(keystore::adapter::KeystoreInterface& keys,
                                                     std::string_view pwd) {
  auto got = keys.GetNetAddr(pwd);
  if (!got && got.error() == keystore::adapter::kErrAddressEmpty) return keys.CreateNetAddr(pwd, pwd);
  return got;
}

utils::Result<std::unique_ptr<Global>> NewGlobal(keystore::adapter::KeystoreInterface& keys, std::string_view pwd,
                                                 engine::Engine::Options engineOptions) {
  auto net = NetKeyPair(keys, pwd);
  if (!net) return std::unexpected(net.error());
  auto name = nodestore::B58String(nodestore::BuildAddr(net->puk));
  return std::make_unique<Global>(std::move(name), engineOptions);
}

}  // namespace rive2duraz::global
