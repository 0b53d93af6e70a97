#include "rive2duraz/nodestore/net_speed.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace rive2duraz::nodestore {

namespace {

struct SpeedTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::chrono::nanoseconds> speeds;  // guarded by mu
};

SpeedTable& Table() {
  static SpeedTable* t = new SpeedTable;  // lives for the process
  return *t;
}

}  // namespace

const std::vector<AddrNetSpeedInfo>& AddrNetSpeedASC::Sort() {
  std::stable_sort(addrs_.begin(), addrs_.end(),
                   [](const AddrNetSpeedInfo& a, const AddrNetSpeedInfo& b) { return a.Speed < b.Speed; });
  return addrs_;
}

void AddNodeAddrSpeed(const address::AddressNet& addr, std::chrono::nanoseconds speed) {
  std::unique_lock lock(Table().mu);
  Table().speeds[std::string(addr)] = speed;
}

void DelNodeAddrSpeed(const address::AddressNet& addr) {
  std::unique_lock lock(Table().mu);
  Table().speeds.erase(std::string(addr));
}

AddrNetSpeedASC NewAddrNetSpeedASC(const std::vector<address::AddressNet>& addrs) {
  std::vector<AddrNetSpeedInfo> rows;
  std::unordered_set<std::string> seen;
  std::shared_lock lock(Table().mu);
  for (const auto& a : addrs) {
    std::string key(a);
    if (!seen.insert(key).second) continue;
    auto it = Table().speeds.find(key);
    rows.push_back({a, it == Table().speeds.end() ? std::chrono::nanoseconds(0) : it->second});
  }
  return AddrNetSpeedASC(std::move(rows));
}

std::vector<AddrNetSpeedInfo> SortNetAddrForSpeed(const std::vector<address::AddressNet>& netAddrs) {
  AddrNetSpeedASC list = NewAddrNetSpeedASC(netAddrs);
  return list.Sort();
}

}  // namespace rive2duraz::nodestore
