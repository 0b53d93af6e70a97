#include "rive2duraz/engine/engine.h"

#include <algorithm>

#include "rive2duraz/engine/guard.h"
#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

std::unique_ptr<Engine> NewEngine(std::string name) { return std::make_unique<Engine>(std::move(name)); }

Engine::Engine(std::string name, Options options)
    : name_(std::move(name)),
      name_bytes_(keystore::adapter::base58::Decode(name_)),
      serial_([] {
        static std::atomic<uint64_t> next{0};
        return next.fetch_add(1);
      }()),
      clock_(options.clock ? options.clock : &utils::RealClock()),
      connecting_delete_delay_(options.connecting_delete_delay) {
  // Heartbeats never reach the router; the entry keeps (empty area, 0)
  // defined all the same.
  router_.AddRouter("", MSGID_heartbeat, [](Controller&, Packet) {});
}

// ---- per-area registry ----

template <typename Map>
auto Engine::GetFrom(const Map& map, const std::string& areaName) const {
  auto it = map.find(areaName);
  using V = typename Map::mapped_type;
  return it == map.end() ? std::optional<V>() : std::optional<V>(it->second);
}

void Engine::AddAuth(std::shared_ptr<Auth> auth) {
  if (!auth) return;
  std::string area = auth->GetAreaName();
  if (area.empty()) return;
  utils::WriterLock lock(area_link_lock_);
  authes_[area] = std::move(auth);
}

std::shared_ptr<Auth> Engine::GetAuth(const std::string& areaName) const {
  utils::ReaderLock lock(area_link_lock_);
  return GetFrom(authes_, areaName).value_or(nullptr);
}

void Engine::SetCloseCallback(const std::string& areaName, CloseCallback cb) {
  if (areaName.empty() || !cb) return;
  utils::MutexLock lock(close_mu_);
  closecallback_[areaName] = std::move(cb);
}

CloseCallback Engine::GetCloseCallback(const std::string& areaName) const {
  utils::MutexLock lock(close_mu_);
  auto it = closecallback_.find(areaName);
  if (it == closecallback_.end()) return nullptr;
  return it->second;
}

void Engine::SetServerConnCallback(const std::string& areaName, ServerNewConnCallback cb) {
  if (areaName.empty() || !cb) return;
  utils::WriterLock lock(area_link_lock_);
  serverConnCallback_[areaName] = std::move(cb);
}

ServerNewConnCallback Engine::GetServerConnCallback(const std::string& areaName) const {
  utils::ReaderLock lock(area_link_lock_);
  return GetFrom(serverConnCallback_, areaName).value_or(nullptr);
}

void Engine::SetClientConnCallback(const std::string& areaName, ClientNewConnCallback cb) {
  if (areaName.empty() || !cb) return;
  utils::WriterLock lock(area_link_lock_);
  clientConnCallback_[areaName] = std::move(cb);
}

ClientNewConnCallback Engine::GetClientConnCallback(const std::string& areaName) const {
  utils::ReaderLock lock(area_link_lock_);
  return GetFrom(clientConnCallback_, areaName).value_or(nullptr);
}

void Engine::SetVersionCallback(const std::string& areaName, VersionCallback cb) {
  if (areaName.empty() || !cb) return;
  utils::WriterLock lock(area_link_lock_);
  versionCallback_[areaName] = std::move(cb);
}

VersionCallback Engine::GetVersionCallback(const std::string& areaName) const {
  utils::ReaderLock lock(area_link_lock_);
  return GetFrom(versionCallback_, areaName).value_or(nullptr);
}

void Engine::SetAreaVersion(const std::string& areaName, uint32_t version) {
  if (areaName.empty()) return;
  utils::WriterLock lock(area_link_lock_);
  areaVersions_[areaName] = version;
}

std::optional<uint32_t> Engine::GetAreaVersion(const std::string& areaName) const {
  utils::ReaderLock lock(area_link_lock_);
  return GetFrom(areaVersions_, areaName);
}

void Engine::SetGodAddr(const std::string& areaName, const std::string& ip, uint16_t port) {
  if (areaName.empty()) return;
  utils::WriterLock lock(area_link_lock_);
  godInfoes_[areaName] = GodAddrInfo{areaName, ip, port};
}

std::pair<std::string, uint16_t> Engine::GetGodAddr(const std::string& areaName) const {
  utils::ReaderLock lock(area_link_lock_);
  auto info = GetFrom(godInfoes_, areaName);
  if (!info) return {"", 0};
  return {info->godIp, info->godPort};
}

void Engine::Destroy(const std::string& areaName) {
  // The area stops counting as present first, so the accept paths refuse
  // it from now on. Its sessions close without any registry lock held: a
  // close waits for the session's new-connection callback, which may itself
  // read the registry.
  {
    utils::WriterLock lock(area_link_lock_);
    if (authes_.erase(areaName) == 0) return;
  }
  for (const SessionPtr& s : store_.getAllSession(areaName)) s->Close();

  std::vector<std::shared_ptr<Listener>> to_close;
  {
    utils::WriterLock lock(area_link_lock_);
    // Started again meanwhile: the new registrations belong to it.
    if (authes_.contains(areaName)) return;
    serverConnCallback_.erase(areaName);
    clientConnCallback_.erase(areaName);
    godInfoes_.erase(areaName);
    {
      utils::MutexLock close_lock(close_mu_);
      closecallback_.erase(areaName);
    }
    router_.RemoveHandlers(areaName);
    if (authes_.empty()) {
      isSuspend_.store(true);
      utils::MutexLock listen_lock(listen_mu_);
      to_close = ListenersToClose();
    }
  }
  for (const auto& l : to_close) l->Close();
}

// ---- sets and caches ----

bool Engine::TextSet::Insert(const std::string& s) {
  utils::MutexLock lock(mu_);
  return set_.insert(s).second;
}

bool Engine::TextSet::Contains(const std::string& s) const {
  utils::MutexLock lock(mu_);
  return set_.contains(s);
}

void Engine::TextSet::Erase(const std::string& s) {
  utils::MutexLock lock(mu_);
  set_.erase(s);
}

size_t Engine::TextSet::Size() const {
  utils::MutexLock lock(mu_);
  return set_.size();
}

std::vector<std::string> Engine::TextSet::Keys() const {
  utils::MutexLock lock(mu_);
  return {set_.begin(), set_.end()};
}

void Engine::AddOnlyConnect(const std::vector<std::string>& endpoints) {
  for (const auto& e : endpoints) onlyConnectList_.Insert(e);
}
size_t Engine::GetOnlyConnectNum() const { return onlyConnectList_.Size(); }
bool Engine::IsOnlyConnect(const std::string& endpoint) const { return onlyConnectList_.Contains(endpoint); }

void Engine::AddBlockAddress(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) blockAddress_.Insert(a);
}
size_t Engine::GetBlockAddressNum() const { return blockAddress_.Size(); }
bool Engine::IsBlockAddress(const std::string& address) const { return blockAddress_.Contains(address); }
std::vector<std::string> Engine::ListBlockAddress() const { return blockAddress_.Keys(); }
void Engine::DeleteBlockAddress(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) blockAddress_.Erase(a);
}

bool Engine::LoadOrStoreConnecting(const std::string& marker) { return !connecting_.Insert(marker); }
bool Engine::CheckConnecting(const std::string& marker) const { return connecting_.Contains(marker); }
void Engine::StoreConnecting(const std::string& marker) { connecting_.Insert(marker); }
void Engine::DeleteConnecting(const std::string& marker) { connecting_.Erase(marker); }

void Engine::DelyDeleteConnecting(const std::string& marker) {
  clock_->SleepFor(connecting_delete_delay_);
  connecting_.Erase(marker);
}

void Engine::SetSortSessionByKey(const std::string& key, std::vector<AddressNet> list) {
  if (key.empty() || list.empty()) return;
  utils::MutexLock lock(sort_mu_);
  sessionSort_[key] = std::move(list);
}

std::vector<AddressNet> Engine::GetSortSessionByKey(const std::string& key) const {
  utils::MutexLock lock(sort_mu_);
  auto it = sessionSort_.find(key);
  if (it == sessionSort_.end()) return {};
  return it->second;
}

// ---- routing ----

void Engine::RegisterMsg(const std::string& areaName, uint64_t msgID, MsgHandler handler) {
  Log().Debug("register message id {}", msgID);
  router_.AddRouter(areaName, msgID, std::move(handler));
}

std::any ControllerImpl::GetAttribute(const std::string& name) const {
  utils::ReaderLock lock(lock_);
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::any{} : it->second;
}

void ControllerImpl::SetAttribute(const std::string& name, std::any value) {
  utils::WriterLock lock(lock_);
  attributes_[name] = std::move(value);
}

std::shared_ptr<Session> ControllerImpl::GetSession(const std::string& areaName,
                                                    const std::string& peerName) const {
  utils::ReaderLock lock(lock_);
  return engine_.GetSession(areaName, peerName);
}

// ---- sessions and neighbours ----

namespace {
// Compares two byte strings as unsigned big-endian numbers.
int CompareNumbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '\0') ++i;
    return s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
}  // namespace

bool Engine::CompareAddressNet(const AddressNet& peer) const { return CompareNumbers(name_bytes_, peer) > 0; }

std::vector<std::string> Engine::GetAllDownUp(const std::string& areaName) const {
  std::vector<std::string> names;
  for (const auto& s : store_.getAllDownSession(areaName)) names.push_back(s->GetName());
  for (const auto& s : store_.getAllUpSession(areaName)) names.push_back(s->GetName());
  return names;
}

bool Engine::IsNodeUpdownSess(const std::string& areaName, const AddressNet& address) const {
  const auto names = GetAllDownUp(areaName);
  return std::find(names.begin(), names.end(), address) != names.end();
}

// ---- listeners ----

std::pair<std::string, uint16_t> Engine::GetTcpHost() const {
  utils::MutexLock lock(listen_mu_);
  return {tcpHost_, tcpPort_};
}

void Engine::SetTcpListener(std::shared_ptr<Listener> lis, std::string host, uint16_t port,
                            std::function<void()> accept_loop) {
  utils::MutexLock lock(listen_mu_);
  Displace(lis_);
  lis_ = std::move(lis);
  tcpHost_ = std::move(host);
  tcpPort_ = port;
  accept_loop_ = std::move(accept_loop);
}

std::function<void()> Engine::TcpAcceptLoop() const {
  utils::MutexLock lock(listen_mu_);
  return lis_ ? accept_loop_ : std::function<void()>();
}

void Engine::SetQuicListener(std::shared_ptr<Listener> lis, uint16_t port) {
  utils::MutexLock lock(listen_mu_);
  Displace(lisQuic_);
  lisQuic_ = std::move(lis);
  quicPort_ = port;
}

void Engine::SetWsListener(std::shared_ptr<Listener> lis, std::string host, uint16_t port, bool secure) {
  utils::MutexLock lock(listen_mu_);
  Displace(lisWs_);
  lisWs_ = std::move(lis);
  tcpHost_ = std::move(host);
  (secure ? wssPort_ : wsPort_) = port;
}

std::vector<std::shared_ptr<Listener>> Engine::ListenersToClose() {
  std::vector<std::shared_ptr<Listener>> out;
  for (auto* slot : {&lis_, &lisQuic_, &lisWs_}) {
    if (*slot) out.push_back(*slot);
  }
  for (auto& l : displaced_) out.push_back(std::move(l));
  displaced_.clear();
  return out;
}

void Engine::Displace(std::shared_ptr<Listener>& slot) {
  if (slot) displaced_.push_back(std::move(slot));
}

std::pair<uint16_t, uint16_t> Engine::GetWsPorts() const {
  utils::MutexLock lock(listen_mu_);
  return {wsPort_, wssPort_};
}

uint16_t Engine::GetQuicPort() const {
  utils::MutexLock lock(listen_mu_);
  return quicPort_;
}

void Engine::SetCertFiles(std::string certFilePath, std::string keyFilePath) {
  utils::MutexLock lock(listen_mu_);
  certFilePath_ = std::move(certFilePath);
  keyFilePath_ = std::move(keyFilePath);
}

std::pair<std::string, std::string> Engine::GetCertFiles() const {
  utils::MutexLock lock(listen_mu_);
  return {certFilePath_, keyFilePath_};
}

EngineTasks::Token EngineTasks::Enter() {
  {
    utils::MutexLock lock(mu_);
    if (closed_) return nullptr;
    ++inside_;
  }
  auto self = shared_from_this();
  return Token(self.get(), [self](void*) {
    utils::MutexLock lock(self->mu_);
    if (--self->inside_ == 0) self->idle_cv_.notify_all();
  });
}

void EngineTasks::Close() {
  utils::MutexLock lock(mu_);
  closed_ = true;
}

void EngineTasks::CloseAndWait() {
  utils::MutexLock lock(mu_);
  closed_ = true;
  idle_cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return inside_ == 0; });
}

bool EngineTasks::Closed() const {
  utils::MutexLock lock(mu_);
  return closed_;
}

size_t EngineTasks::InFlight() const {
  utils::MutexLock lock(mu_);
  return inside_;
}

void Engine::Go(std::function<void()> f) {
  auto token = tasks_->Enter();
  if (!token) return;
  utils::RunGuarded([token = std::move(token), f = std::move(f)] { f(); });
}

void Engine::Shutdown() {
  Suspend();
  std::vector<std::string> areas;
  {
    utils::ReaderLock lock(area_link_lock_);
    for (const auto& [name, auth] : authes_) areas.push_back(name);
  }
  // Closes the sessions and, with the last area, the listeners.
  for (const auto& a : areas) Destroy(a);
  std::vector<std::shared_ptr<Listener>> to_close;
  {
    utils::MutexLock lock(listen_mu_);
    to_close = ListenersToClose();
  }
  for (const auto& l : to_close) l->Close();
  // A session's read loop counts as the engine's work until the connection
  // has let it go, so the wait below also outlasts every loop. A handshake
  // that finished meanwhile may have filed a session and started its loop
  // before the refusal, also one of an area destroyed before: closed here,
  // or its loop would hold the wait.
  tasks_->Close();
  // Handshakes in progress would hold the wait for up to their time limit.
  inbound_waits_.EndAll();
  inbound_handshakes_.EndAll();
  auto close_filed = [&] {
    for (const SessionPtr& s : store_.everySession()) s->Close();
  };
  close_filed();
  tasks_->CloseAndWait();
  // One filed after the sweep started no loop; it still has to close.
  close_filed();
}

void Engine::Recovery() {
  isSuspend_.store(false);
  if (auto loop = TcpAcceptLoop()) Go(std::move(loop));
}

}  // namespace rive2duraz::engine
