/*
 * Keeps device records in a process-wide table in front of the per-address stores, and reads or
 * writes several smaller records beside them. A lookup takes the user's map from the table or
 * loads it from the store, then settles the online flags; a write goes to the store first and
 * reaches memory only if that succeeded. GetDeviceProxyMap expects the caller to hold the user's
 * stripe, which SetDeviceProxy, DelDeviceProxy and GetDeviceProxyListMap take for it. Temporary
 * bindings sit in two maps under one mutex, which is never taken here while a stripe is held.
 */
#include "zelbim/imdb/db/device_proxy.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/expire_cache.h"
#include "zelbim/imdb/db/services.h"
#include "zelbim/tools/concurrency_map.h"

namespace zelbim::imdb::db {

namespace b58 = keystore::adapter::base58;
namespace log = rive2duraz::engine;

namespace {

// These suffixes are part of the keys on disk, so changing one makes existing entries unreachable.
// Address "abc" has its device hash at "abc:device_proxy".
constexpr std::string_view kDeviceHashSuffix = ":device_proxy";
constexpr std::string_view kDelTagSuffix = ":del_device_proxy";
constexpr std::string_view kDeviceDataSuffix = ":device_data";
constexpr std::string_view kDelTag = "del";
// Users looked at per trim, so one load never scans the whole table.
constexpr std::size_t kTrimScan = 64;

std::atomic<std::size_t> g_table_limit{100000};

// Temporary bindings: address -> (device key -> record), and device key ->
// address.
std::mutex g_temp_mu;
// Both live for the process: stores may still be asked while it exits.
std::map<std::string, DeviceKeyMap>& g_temp = *new std::map<std::string, DeviceKeyMap>();  // guarded by g_temp_mu
std::map<std::string, std::string>& g_temp_kv = *new std::map<std::string, std::string>();  // guarded by g_temp_mu

// Used as a set: only the presence of a key is ever asked for. It is built on first use and never
// destroyed, so late callers during exit still find it.
tools::ConcurrencyMap<std::string, std::string>& BlackAddrList() {
  static auto* set = new tools::ConcurrencyMap<std::string, std::string>();
  return *set;
}
std::atomic<bool> g_black_loaded{false};

std::string DeviceHashKey(std::string_view addr) { return std::string(addr) + std::string(kDeviceHashSuffix); }
std::string DeviceKey(const go_protos::DeviceProxy& p) { return p.Addr + p.MachineId; }

// Holds a key's stripe for a scope. It keeps a reference, not a copy, so the string must outlive
// the guard and stay unchanged, or the unlock would go to another stripe.
struct StripeGuard {
  explicit StripeGuard(const std::string& key) : key_(key) { bean::AllDeviceProxyDataLock().Lock(key_); }
  ~StripeGuard() { bean::AllDeviceProxyDataLock().UnLock(key_); }
  StripeGuard(const StripeGuard&) = delete;
  StripeGuard& operator=(const StripeGuard&) = delete;

 private:
  const std::string& key_;
};

// Drops least recently used users whose devices are all offline while the
// table is over its limit. Runs under `held`'s stripe, so it only tries the
// stripes of others and never waits for one.
void TrimDeviceTable(const std::string& held) {
  bean::DeviceTable& table = bean::AllDeviceProxyData();
  const std::size_t limit = g_table_limit.load(std::memory_order_relaxed);
  if (table.Size() <= limit) return;
  utils::KeyLocker& locks = bean::AllDeviceProxyDataLock();
  // Other users can share the held user's stripe. That lock already belongs to this thread, so
  // they are skipped below rather than tried.
  const std::size_t held_stripe = locks.StripeOf(held);
  for (const std::string& user : table.Oldest(kTrimScan)) {
    if (table.Size() <= limit) return;
    if (user == held || locks.StripeOf(user) == held_stripe || !locks.TryLock(user)) continue;
    if (auto devices = table.Find(user)) {
      // A user without devices never sets this flag and so counts as idle. Erasing only drops the
      // table's reference: the records remain in the store, and a map still held through a
      // shared_ptr stays alive.
      bool any_online = false;
      for (const auto& [id, rec] : *devices) any_online = any_online || rec.IsOnline;
      // An online user stays, moved to the recent end by the look, so the
      // next trim goes on past it.
      if (!any_online) table.Erase(user);
    }
    locks.UnLock(user);
  }
}

}  // namespace

// Evicts nothing by itself; a lower limit takes effect when the next user is loaded into the
// table.
void SetDeviceTableLimit(std::size_t users) { g_table_limit.store(users, std::memory_order_relaxed); }

namespace {

// The stored map; nothing when the store cannot be read, so that a passing
// fault is not kept in memory as a user without devices.
std::optional<bean::DeviceMap> LoadFromDb(const std::string& addr) {
  auto db = GetDB(addr);
  if (!db) return std::nullopt;
  const std::string key = DeviceHashKey(addr);
  auto pairs = db->HGetAll(key);
  if (!pairs) return std::nullopt;
  bean::DeviceMap out;
  for (const FVPair& p : *pairs) {
    go_protos::DeviceProxy rec;
    if (auto st = rec.Unmarshal(p.Value); !st) {
      log::Log().Error("DeviceProxy 数据库数据 结构解析错误 err : {}", st.error().message());
      (void)db->HDel(key, std::span<const std::string>(&p.Field, 1));
      continue;
    }
    // A stored online flag describes an earlier connection, so it is cleared. CheckOnline is left
    // as stored, and a record stored with it set is not asked about again and stays offline.
    rec.IsOnline = false;
    // Copied out first, because the record holding the id is moved in the same call below.
    std::string id = rec.MachineId;
    out.insert_or_assign(std::move(id), std::move(rec));
  }
  return out;
}

}  // namespace

bean::DeviceMap GetDeviceProxyListByDb(const std::string& addr) { return LoadFromDb(addr).value_or(bean::DeviceMap()); }

std::shared_ptr<bean::DeviceMap> GetDeviceProxyMap(const std::string& addr) {
  bean::DeviceTable& table = bean::AllDeviceProxyData();
  std::shared_ptr<bean::DeviceMap> devices = table.Find(addr);
  if (!devices) {
    std::optional<bean::DeviceMap> stored = LoadFromDb(addr);
    devices = std::make_shared<bean::DeviceMap>(stored.value_or(bean::DeviceMap()));
    // After a failed read the caller gets an empty map that is not put in the table, so the next
    // lookup tries the store again. A user who truly has no devices is kept and costs no further
    // reads.
    if (stored) {
      table.Put(addr, devices);
      TrimDeviceTable(addr);
    }
  }
  std::string addr_bytes;
  for (auto& [id, rec] : *devices) {
    // Each record is asked about once per load; afterwards SetDeviceProxy keeps the flag current.
    if (rec.CheckOnline) continue;
    // Decoded only when some record needs the check, and then reused for the user's other devices.
    if (addr_bytes.empty()) addr_bytes = b58::Decode(addr);
    OnlineCheck* check = GetOnlineCheck();
    rec.IsOnline = check != nullptr && check->CheckProxyClientIsOnline(addr_bytes, rec.MachineId);
    rec.CheckOnline = true;
  }
  return devices;
}

bean::DeviceMap GetDeviceProxyListMap(const std::string& addr) {
  StripeGuard stripe(addr);
  // The copy is made before the guard releases the stripe, so callers can walk it without a lock.
  return *GetDeviceProxyMap(addr);
}

utils::Status SetDeviceProxy(go_protos::DeviceProxy p) {
  // A copy, because p may be moved into the map below while the guard still needs the address to
  // unlock.
  const std::string addr = p.Addr;
  StripeGuard stripe(addr);
  std::shared_ptr<bean::DeviceMap> devices = GetDeviceProxyMap(addr);
  auto old = devices->find(p.MachineId);
  if (old != devices->end()) {
    const int64_t old_ver = old->second.Version;
    // With version 5 stored, an online record of version 4 is dropped as success, while 5 or 7
    // replaces it. An offline record passes only with exactly 5, so the close of an older
    // connection cannot mark a newer one offline.
    if (p.IsOnline && p.Version < old_ver) {
      log::Log().Error("{}: oldVer: {}, ver: {}", versionErr.message(), old_ver, p.Version);
      return {};
    }
    if (!p.IsOnline && p.Version != old_ver) {
      log::Log().Error("{}: oldVer: {}, ver: {}", versionErr.message(), old_ver, p.Version);
      return utils::Fail(versionErr);
    }
  }
  auto db = GetDB(addr);
  if (!db) return utils::Fail(kErrNoStore);
  // Written before memory changes, so a failed write leaves the map as it was. The record is
  // marshalled before CheckOnline is set, so the store keeps the caller's value of that flag.
  if (auto r = db->HSet(DeviceHashKey(addr), p.MachineId, p.Marshal()); !r) {
    log::Log().Error("SetDeviceProxy: dbConn.HSet: {}", r.error().message());
    return utils::Fail(r.error());
  }
  // The iterator is still valid, since the stripe has been held and the map untouched since the
  // find. Only the fields listed are taken over: others, such as WebSign, keep their former value
  // in memory, and EdPuk is cleared, while the store has the whole new record.
  if (old != devices->end()) {
    go_protos::DeviceProxy& o = old->second;
    o.Addr = p.Addr;
    o.MachineId = p.MachineId;
    o.ProxyId = p.ProxyId;
    o.IsOnline = p.IsOnline;
    o.Version = p.Version;
    o.Sign = p.Sign;
    o.Ip = p.Ip;
    o.CountryCode = p.CountryCode;
    o.Updatetime = p.Updatetime;
    o.EdPuk.reset();
    o.CheckOnline = true;
  } else {
    p.CheckOnline = true;
    std::string id = p.MachineId;
    devices->insert_or_assign(std::move(id), std::move(p));
  }
  return {};
}

void DelDeviceProxy(const go_protos::DeviceProxy& p) {
  StripeGuard stripe(p.Addr);
  std::shared_ptr<bean::DeviceMap> devices = GetDeviceProxyMap(p.Addr);
  auto it = devices->find(p.MachineId);
  // An unknown device ends here, before the store is touched.
  if (it == devices->end()) {
    log::Log().Error("DelDeviceProxy addr: {}, mid: {} not found", p.Addr, p.MachineId);
    return;
  }
  auto db = GetDB(p.Addr);
  if (!db) {
    log::Log().Error("DelDeviceProxy addr: {}, mid: {} err: {}", p.Addr, p.MachineId, kErrNoStore.message());
  } else if (auto r = db->HDel(DeviceHashKey(p.Addr), std::span<const std::string>(&p.MachineId, 1)); !r) {
    log::Log().Error("DelDeviceProxy addr: {}, mid: {} err: {}", p.Addr, p.MachineId, r.error().message());
  }
  devices->erase(it);
}

void SetTempDeviceProxy(const std::string& addr, const go_protos::DeviceProxy& p) {
  const std::string key = DeviceKey(p);
  std::lock_guard lock(g_temp_mu);
  // The binding is filed under addr, which may differ from the record's own Addr. Binding {Addr
  // "O", MachineId "t"} to "U" puts key "Ot" under "U" and notes "Ot" -> "U" in the second map.
  g_temp[addr].insert_or_assign(key, p);
  g_temp_kv.insert_or_assign(key, addr);
}

void DelTempDeviceProxy(const go_protos::DeviceProxy& p) {
  const std::string key = DeviceKey(p);
  std::lock_guard lock(g_temp_mu);
  // The record names the device's own address, not the one it was bound to, so the second map is
  // needed to find the right entry.
  auto kv = g_temp_kv.find(key);
  if (kv == g_temp_kv.end()) return;
  if (auto t = g_temp.find(kv->second); t != g_temp.end()) {
    t->second.erase(key);
    // Empty entries are removed so that GetTempDeviceProxy answers nullopt, not an empty map, once
    // the last binding is gone.
    if (t->second.empty()) g_temp.erase(t);
  }
  g_temp_kv.erase(kv);
}

std::optional<DeviceKeyMap> GetTempDeviceProxy(const std::string& addr) {
  std::lock_guard lock(g_temp_mu);
  auto t = g_temp.find(addr);
  if (t == g_temp.end()) return std::nullopt;
  return t->second;
}

DeviceKeyMap GetDeviceProxyAndTempListMap(const std::string& addr) {
  DeviceKeyMap out;
  for (auto& [id, rec] : GetDeviceProxyListMap(addr)) {
    std::string key = DeviceKey(rec);
    out.insert_or_assign(std::move(key), std::move(rec));
  }
  // Taken after the stripe has been released, so a device stored or bound in between may be
  // missing from this result.
  if (auto temp = GetTempDeviceProxy(addr)) {
    for (auto& [key, rec] : *temp) {
      if (out.contains(key)) {
        // This locks g_temp_mu and changes the shared maps, which is possible here because the
        // loop walks a copy made under an earlier lock.
        DelTempDeviceProxy(rec);
      } else {
        out.emplace(key, std::move(rec));
      }
    }
  }
  return out;
}

std::vector<go_protos::DeviceProxy> GetDeviceProxyList(const std::string& addr) {
  std::vector<go_protos::DeviceProxy> out;
  for (auto& [key, rec] : GetDeviceProxyAndTempListMap(addr)) out.push_back(std::move(rec));
  return out;
}

utils::Status SetDelDeviceTag(const std::string& addr, const std::string& machineId) {
  auto db = GetDB(addr);
  if (!db) return utils::Fail(kErrNoStore);
  return db->Set(addr + machineId + std::string(kDelTagSuffix), kDelTag);
}

bool GetDelDeviceTag(const std::string& addr, const std::string& machineId) {
  auto db = GetDB(addr);
  if (!db) return false;
  auto v = db->Get(addr + machineId + std::string(kDelTagSuffix));
  // True needs a read that succeeded, a key that exists and a value of exactly "del"; an
  // unreachable store therefore reads as untagged.
  return v && *v && **v == kDelTag;
}

void DelDevice(const std::string& addr, const std::map<std::string, std::string>& keep) {
  // Walks a copy with the stripe already released, which DelDeviceProxy relies on, as it takes the
  // same stripe itself and erases from the live map.
  for (const auto& [id, rec] : GetDeviceProxyListMap(addr)) {
    if (keep.contains(rec.MachineId)) continue;
    if (rec.IsOnline) {
      (void)SetDelDeviceTag(rec.Addr, rec.MachineId);
    } else {
      DelDeviceProxy(rec);
    }
  }
}

utils::Result<go_protos::DeviceDataList> GetDeviceDataList(const std::string& addr, int64_t /*min*/,
                                                           int64_t /*max*/, int /*count*/) {
  auto db = GetDB(addr);
  if (!db) return utils::Fail(kErrNoStore);
  auto v = db->Get(addr + std::string(kDeviceDataSuffix));
  if (!v) return utils::Fail(v.error());
  go_protos::DeviceDataList list;
  // A missing key is decoded as empty bytes and gives an empty list with success, so only a failed
  // read or undecodable bytes are errors.
  if (auto st = list.Unmarshal(v->value_or(std::string())); !st) {
    log::Log().Error("获取设备列表错误 {} ", addr);
    return utils::Fail(st.error());
  }
  return list;
}

utils::Result<go_protos::AddrMidRec> GetAddrMidRec(IDB& db, std::string_view addr, std::string_view machineId) {
  if (addr.empty()) return utils::Fail(Err_Rec_Param_Invalid);
  // addr is the raw address here, unlike the Base58 text the device functions take. An empty
  // machine id is allowed and leaves a key ending in "|".
  const std::string key = b58::Encode(addr) + "|" + std::string(machineId);
  utils::ExpireCache& cache = utils::Expire_30_Min_StrK_Lru();
  std::optional<std::string> bytes = cache.GetAs<std::string>(key);
  const bool from_store = !bytes;
  if (from_store) {
    auto v = db.Get(key);
    if (!v) return utils::Fail(v.error());
    // An absent key and an empty value are reported alike, and neither is cached, so a record
    // written later is found at once.
    if (!*v || (*v)->empty()) return utils::Fail(Err_Rec_Not_Exist);
    bytes = std::move(**v);
  }
  go_protos::AddrMidRec rec;
  if (auto st = rec.Unmarshal(*bytes); !st) return utils::Fail(st.error());
  // Added only after decoding succeeded, so broken bytes never enter the cache. A hit is not added
  // again, and the move must follow Unmarshal, which reads the same bytes.
  if (from_store) cache.Add(key, std::move(*bytes));
  return rec;
}

void GetBlackAddrList() {
  auto db = GetDB("localNode__");
  // Both early returns leave g_black_loaded unset, so the next check tries to load again.
  if (!db) return;
  auto pairs = db->HGetAll(DB_KEY_BLACK_ADDR);
  if (!pairs) {
    log::Log().Error("GetBlackAddrList load info from db err:{}", pairs.error().message());
    return;
  }
  for (FVPair& p : *pairs) {
    // Entries are only added: calling this again picks up new addresses but keeps those since
    // removed from the hash.
    if (!p.Field.empty()) BlackAddrList().Set(p.Field, std::move(p.Value));
  }
  // Set after the last entry, with release order, so a thread that sees true through the acquire
  // load also sees the whole list.
  g_black_loaded.store(true, std::memory_order_release);
}

bool CheckIsBlackAddr(const std::string& addr) {
  if (addr.empty()) return false;
  // Several threads may load at once at the start; they write the same keys, so the list comes out
  // the same.
  if (!g_black_loaded.load(std::memory_order_acquire)) GetBlackAddrList();
  return BlackAddrList().GetAndHave(addr).has_value();
}

}  // namespace zelbim::imdb::db
