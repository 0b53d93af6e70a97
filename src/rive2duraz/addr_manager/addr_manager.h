// An area's entry addresses (the nodes it dials first) and the overlay
// configuration file. Entries come from the run-time table, the entry file
// "nodeEntry.json" and the neighbour list the area saved in its store on an
// earlier run; "config.json" sets the process-wide connection limit and the
// only-connect and block lists (rive2duraz/config).
//
// `AddrManager` is safe to share between threads: the entry table and the
// paths, loaders and store each sit behind the manager's one mutex, and no
// lock is held while a loader, the store or the network is called.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rive2duraz/addr_manager/resolver.h"
#include "utils/leveldb_store.h"

namespace rive2duraz::addr_manager {

inline constexpr std::string_view kConfDir = "conf";
inline constexpr std::string_view kEntryFileName = "nodeEntry.json";
inline constexpr std::string_view kConfigFileName = "config.json";

// How long a name may take to resolve when the area compares entries.
inline constexpr std::chrono::seconds kAnalysisDNSTimeout{10};
// How long CheckOnline waits for the TCP connection.
inline constexpr std::chrono::seconds kCheckOnlineTimeout{5};

class AddrManager {
 public:
  // (area name) -> address texts.
  using Loader = std::function<std::vector<std::string>(const std::string& areaName)>;

  // The two files in confDir; an empty table, no store, and the store and
  // entry-file loaders registered.
  explicit AddrManager(std::string confDir = std::string(kConfDir),
                       std::shared_ptr<Resolver> resolver = SystemResolver());

  AddrManager(const AddrManager&) = delete;
  AddrManager& operator=(const AddrManager&) = delete;

  void SetDiscoverEntryPath(std::string path);
  void SetLevelDB(std::shared_ptr<utils::LevelDB> store);
  std::string DiscoverEntryPath() const;
  std::string P2pMaxConnPath() const;

  // Appends the store loader and then the entry-file loader (again, when
  // called again).
  void RegisterFunc();

  // Reads the configuration file into the process-wide settings.
  void LoadPeerConf(const std::string& areaName) { LoadPeerInfo(areaName); }
  void LoadPeerInfo(const std::string& areaName);

  // Files address for the area, replacing what it served before.
  void AddSuperPeerAddr(const std::string& areaName, const std::string& address);

  // The area's table entries, then what every loader returns: host names
  // apart, everything else in the first list. A text may appear twice.
  std::pair<std::vector<std::string>, std::vector<std::string>> LoadAddrForAll(const std::string& areaName);

  // The neighbour list saved for the area, else the one under the bare
  // prefix; empty when neither is there or it does not decode.
  std::vector<std::string> loadByDB(const std::string& areaName);
  void SavePeerEntryToDB(const std::vector<std::string>& list, const std::string& areaName);

  // The built-in entry list when set, else the entry file's member names;
  // each is filed for the area.
  std::vector<std::string> LoadSuperPeerEntry(const std::string& areaName);
  std::vector<std::string> parseSuperPeerEntry(const std::string& areaName, std::string_view bytes);

  // Keeps the table entries that answer on TCP within 5 s, drops the others.
  void CheckAddr();
  bool CheckOnline(const std::string& address);
  // Removes "ip:port", or "[ip]:port" for an IPv6 text.
  void RemoveIP(const std::string& ip, uint16_t port);

  // A copy of the table: address -> area name.
  std::map<std::string, std::string> Entries() const;

 private:
  mutable std::mutex mu_;
  std::string discoverEntryPath_;                // guarded by mu_
  std::string p2pMaxConnPath_;                   // guarded by mu_
  std::map<std::string, std::string> entries_;   // guarded by mu_: Sys_superNodeEntry
  std::vector<Loader> loadAddrFuncs_;            // guarded by mu_
  std::shared_ptr<utils::LevelDB> levelDB_;      // guarded by mu_
  const std::shared_ptr<Resolver> resolver_;
};

// A host name resolved within timeout, as one IP text (the answer's first
// IPv4 address, else its first address); empty when resolution fails or takes
// longer. Any other text is returned as it is. The lookup runs in a pool task
// that may outlive the call.
std::string AnalysisDNS(const std::string& dnsName, std::chrono::milliseconds timeout,
                        const std::shared_ptr<Resolver>& resolver = SystemResolver());

// An IP literal as it is; a host name as the last IPv4 address of its answer
// (empty when there is none, or when the lookup fails, which is logged); any
// other text gives empty text.
std::string GetIpAddr(const std::string& text, const std::shared_ptr<Resolver>& resolver = SystemResolver());

}  // namespace rive2duraz::addr_manager
