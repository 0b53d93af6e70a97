#include "rive2duraz/addr_manager/addr_manager.h"

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"
#include "utils/file_system.h"
#include "utils/json_writer.h"

namespace rive2duraz::addr_manager {

namespace {

using Json = nlohmann::json;

engine::Logger& Log() { return engine::Log(); }

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// The ring limit the configuration file asks for: numbers cut toward zero,
// 0 or less (or beyond the 64-bit range) meaning the default, any other JSON
// type meaning 2.
int64_t MaxConnFrom(const Json& v) {
  if (!v.is_number()) return 2;
  double d = std::trunc(v.get<double>());
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

// v as a list of texts, or why it is none.
utils::Result<std::vector<std::string>> TextList(const Json& v) {
  if (!v.is_array()) return utils::Fail("cannot decode " + std::string(v.type_name()) + " as a list of texts");
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return utils::Fail("cannot decode " + std::string(e.type_name()) + " as a text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Replaces setting with v when v is a list of texts; logs why otherwise.
void ReadTextList(const Json& v, config::TextListSetting& setting) {
  auto list = TextList(v);
  if (!list) {
    Log().Info("{}", list.error().message());
    return;
  }
  setting.Set(std::move(*list));
}

}  // namespace

AddrManager::AddrManager(std::string confDir, std::shared_ptr<Resolver> resolver)
    : discoverEntryPath_(JoinPath(confDir, kEntryFileName)),
      p2pMaxConnPath_(JoinPath(confDir, kConfigFileName)),
      resolver_(resolver ? std::move(resolver) : SystemResolver()) {
  RegisterFunc();
}

void AddrManager::SetDiscoverEntryPath(std::string path) {
  std::lock_guard lock(mu_);
  discoverEntryPath_ = std::move(path);
}

void AddrManager::SetLevelDB(std::shared_ptr<utils::LevelDB> store) {
  std::lock_guard lock(mu_);
  levelDB_ = std::move(store);
}

std::string AddrManager::DiscoverEntryPath() const {
  std::lock_guard lock(mu_);
  return discoverEntryPath_;
}

std::string AddrManager::P2pMaxConnPath() const {
  std::lock_guard lock(mu_);
  return p2pMaxConnPath_;
}

void AddrManager::RegisterFunc() {
  std::lock_guard lock(mu_);
  loadAddrFuncs_.push_back([this](const std::string& area) { return loadByDB(area); });
  loadAddrFuncs_.push_back([this](const std::string& area) { return LoadSuperPeerEntry(area); });
}

void AddrManager::LoadPeerInfo(const std::string& areaName) {
  (void)areaName;
  int64_t count = 0;
  auto bytes = utils::PosixFileSystem().ReadFile(P2pMaxConnPath());
  if (!bytes) {
    Log().Warn("load p2p config file, err : {}", bytes.error().message());
  } else {
    Json obj = Json::object();
    try {
      Json parsed = Json::parse(*bytes);
      if (parsed.is_object()) {
        obj = std::move(parsed);
      } else if (!parsed.is_null()) {
        Log().Error("parse p2p config file err:{}", "the file holds no JSON object");
      }
    } catch (const Json::exception& e) {
      Log().Error("parse p2p config file err:{}", e.what());
    }
    if (!obj.empty()) {
      auto it = obj.find("p2p_max_greater_conn");
      count = it == obj.end() ? config::GreaterThanSelfMaxConn_default : MaxConnFrom(*it);
      if (auto l = obj.find("p2p_only_connect_list"); l != obj.end()) ReadTextList(*l, config::OnlyConnectList);
      if (auto l = obj.find("p2p_block_address"); l != obj.end()) ReadTextList(*l, config::BlockAddress);
    }
  }
  const int64_t value = count > 0 ? count : config::GreaterThanSelfMaxConn_default;
  config::GreaterThanSelfMaxConn.store(value);
  Log().Info("in the new rules, node max connection num of single direction: {}", value);
}

void AddrManager::AddSuperPeerAddr(const std::string& areaName, const std::string& address) {
  std::lock_guard lock(mu_);
  entries_[address] = areaName;
}

std::pair<std::vector<std::string>, std::vector<std::string>> AddrManager::LoadAddrForAll(
    const std::string& areaName) {
  std::vector<std::string> addrs, hosts;
  std::vector<Loader> loaders;
  {
    std::lock_guard lock(mu_);
    for (const auto& [addr, area] : entries_) {
      if (area == areaName) addrs.push_back(addr);
    }
    loaders = loadAddrFuncs_;
  }
  for (const Loader& load : loaders) {
    for (std::string& text : load(areaName)) {
      (IsHostName(text) ? hosts : addrs).push_back(std::move(text));
    }
  }
  return {std::move(addrs), std::move(hosts)};
}

std::vector<std::string> AddrManager::loadByDB(const std::string& areaName) {
  std::shared_ptr<utils::LevelDB> store;
  {
    std::lock_guard lock(mu_);
    store = levelDB_;
  }
  if (!store) return {};
  auto value = store->Find(config::DBKEY_peers_entry + areaName);
  if (!value || value->empty()) value = store->Find(config::DBKEY_peers_entry);
  if (!value) return {};
  utils::Result<std::vector<std::string>> list = utils::Fail("");
  try {
    list = TextList(Json::parse(*value));
  } catch (const Json::exception& e) {
    list = utils::Fail(e.what());
  }
  if (!list) {
    Log().Info("unmarshal error:{}", list.error().message());
    return {};
  }
  return std::move(*list);
}

void AddrManager::SavePeerEntryToDB(const std::vector<std::string>& list, const std::string& areaName) {
  std::shared_ptr<utils::LevelDB> store;
  {
    std::lock_guard lock(mu_);
    store = levelDB_;
  }
  if (!store) return;
  utils::JsonWriter w;
  w.BeginArray();
  for (const std::string& a : list) w.String(a);
  w.EndArray();
  if (auto st = store->Save(config::DBKEY_peers_entry + areaName, w.str()); !st) {
    Log().Info("save peer entry to db error:{}", st.error().message());
  }
}

std::vector<std::string> AddrManager::LoadSuperPeerEntry(const std::string& areaName) {
  std::vector<std::string> builtIn = config::Entry.Get();
  if (!builtIn.empty()) {
    std::lock_guard lock(mu_);
    for (const std::string& a : builtIn) entries_[a] = areaName;
    return builtIn;
  }
  auto bytes = utils::PosixFileSystem().ReadFile(DiscoverEntryPath());
  if (!bytes) return {};
  return parseSuperPeerEntry(areaName, *bytes);
}

std::vector<std::string> AddrManager::parseSuperPeerEntry(const std::string& areaName, std::string_view bytes) {
  Json obj;
  std::string err;
  try {
    obj = Json::parse(bytes);
  } catch (const Json::exception& e) {
    err = e.what();
  }
  if (err.empty() && !obj.is_object()) err = "the entry file holds no JSON object";
  for (auto it = obj.begin(); err.empty() && it != obj.end(); ++it) {
    if (!it.value().is_string()) err = "the value of entry " + it.key() + " is no string";
  }
  if (!err.empty()) {
    Log().Error("parse super node addrs list err:{}", err);
    return {};
  }
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    entries_[it.key()] = areaName;
    names.push_back(it.key());
  }
  return names;
}

void AddrManager::CheckAddr() {
  for (const auto& [addr, area] : Entries()) {
    const bool online = CheckOnline(addr);
    std::lock_guard lock(mu_);
    if (online) {
      entries_[addr] = area;
    } else {
      entries_.erase(addr);
    }
  }
}

bool AddrManager::CheckOnline(const std::string& address) {
  return DialWithin(address, kCheckOnlineTimeout, resolver_);
}

void AddrManager::RemoveIP(const std::string& ip, uint16_t port) {
  const std::string key = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(port)
                                                            : ip + ":" + std::to_string(port);
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::map<std::string, std::string> AddrManager::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::string AnalysisDNS(const std::string& dnsName, std::chrono::milliseconds timeout,
                        const std::shared_ptr<Resolver>& resolver) {
  if (!IsHostName(dnsName)) return dnsName;
  auto ips = LookupHostWithin(resolver, dnsName, timeout);
  if (!ips || ips->empty()) return {};
  for (const std::string& ip : *ips) {
    if (ip.find(':') == std::string::npos) return ip;
  }
  return ips->front();
}

std::string GetIpAddr(const std::string& text, const std::shared_ptr<Resolver>& resolver) {
  if (CheckIsIP(text)) return text;
  if (!IsHostName(text)) return {};
  auto ips = resolver->LookupHost(text);
  if (!ips) {
    Log().Error("解析失败 err:{}", ips.error().message());
    return {};
  }
  std::string last;
  for (const std::string& ip : *ips) {
    if (ip.find(':') == std::string::npos && CheckIsIP(ip)) last = ip;
  }
  return last;
}

}  // namespace rive2duraz::addr_manager
