#include "zelbim/imdb/db/machine_store.h"

#include <chrono>
#include <mutex>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/expire_cache.h"
#include "utils/key_locker.h"
#include "zelbim/bean/tables.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/services.h"
#include "zelbim/protos/data_codes.h"

namespace zelbim::imdb::db {

namespace b58 = keystore::adapter::base58;
namespace log = rive2duraz::engine;
namespace am = go_protos::action_machine;

namespace {

constexpr std::string_view kAllNodes = "allNodes__";
// At most this many machines of a user without the delete mark.
constexpr int kMaxMachines = 4;

utils::KeyLocker& levelDbKeyLock() {
  static auto* l = new utils::KeyLocker(1024);
  return *l;
}
// Writers of one user's machine records: two role batches cannot both pass
// against the same records (two main devices), and a report cannot write
// back a role a batch has just changed. Taken after levelDbKeyLock.
utils::KeyLocker& userMachineLock() {
  static auto* l = new utils::KeyLocker(1024);
  return *l;
}
// Taken while a cached table is copied or replaced.
std::mutex rawSendMachineProxyLock;

using CachedTable = std::shared_ptr<const MachineTable>;

std::string ProxyKey(std::string_view addr) {
  std::string k(imconfig::DBKEYPRE_user_proxy);
  k += addr;
  return k;
}

struct Stripe {
  Stripe(utils::KeyLocker& l, std::string key) : l_(l), key_(std::move(key)) { l_.Lock(key_); }
  ~Stripe() { l_.UnLock(key_); }
  Stripe(const Stripe&) = delete;
  Stripe& operator=(const Stripe&) = delete;

 private:
  utils::KeyLocker& l_;
  const std::string key_;
};

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CacheMachineTable(const std::string& addrText, MachineTable table) {
  std::lock_guard lock(rawSendMachineProxyLock);
  utils::Expire_1_Hour_StrK_Lru().Add(addrText, CachedTable(std::make_shared<const MachineTable>(std::move(table))));
}

void DropMachineTable(const std::string& addrText) {
  std::lock_guard lock(rawSendMachineProxyLock);
  // An empty holder reads as a miss: the cache has no removal.
  utils::Expire_1_Hour_StrK_Lru().Add(addrText, CachedTable());
}

utils::Result<MachineTable> GetUserProxyAll(std::string_view addr) {
  auto db = GetDB(kAllNodes);
  if (!db) return utils::Fail(kErrNoStore);
  const std::string key = ProxyKey(addr);
  auto pairs = db->HGetAll(key);
  if (!pairs) return utils::Fail(pairs.error());
  MachineTable out;
  for (const FVPair& p : *pairs) {
    auto rec = bean::ParseDisConnectProxyMsg(p.Value);
    if (!rec) {
      log::Log().Error("bean.ParseDisConnectProxyMsg err:{} value:{}", rec.error().message(), p.Value);
      (void)db->HDel(key, std::span<const std::string>(&p.Field, 1));
      continue;
    }
    out.insert_or_assign(p.Field, std::move(*rec));
  }
  return out;
}

utils::Result<MachineTable> GetMachineIdByAddr(std::string_view addr) {
  const std::string text = b58::Encode(addr);
  {
    std::lock_guard lock(rawSendMachineProxyLock);
    if (auto hit = utils::Expire_1_Hour_StrK_Lru().GetAs<CachedTable>(text); hit && *hit) return MachineTable(**hit);
  }
  auto table = GetUserProxyAll(addr);
  if (!table) {
    log::Log().Error("GetUserProxyAll addr:{} len:{} err:{}", text, addr.size(), table.error().message());
    return utils::Fail(table.error());
  }
  CacheMachineTable(text, *table);
  return table;
}

utils::Result<MachineTable> GetMachineIdByAddrV2(std::string_view addr) {
  auto table = GetMachineIdByAddr(addr);
  if (!table) {
    log::Log().Error("获取用户设备错误");
    return table;
  }
  for (const go_protos::DeviceProxy& d : GetDeviceProxyList(b58::Encode(addr))) {
    bean::DisConnectProxyMsg m;
    m.Addr = d.Addr;
    m.MachineId = d.MachineId;
    m.ProxyId = d.ProxyId;
    table->insert_or_assign(d.MachineId, std::move(m));
  }
  return table;
}

utils::Result<bean::DisConnectProxyMsg> SaveUserProxy(std::string_view addr, std::string_view machineId,
                                                      std::optional<bean::DisConnectProxyMsg> record) {
  if (!record) return utils::Fail(kErrProxyEmpty);
  const std::string text = b58::Encode(addr);
  Stripe stripe(levelDbKeyLock(), text + std::string(machineId) + "SaveUserProxy");
  Stripe user(userMachineLock(), text);
  struct DropOnExit {
    const std::string& text;
    ~DropOnExit() { DropMachineTable(text); }
  } drop{text};

  auto db = GetDB(kAllNodes);
  if (!db) return utils::Fail(kErrNoStore);
  const std::string key = ProxyKey(addr);
  bean::DisConnectProxyMsg& report = *record;

  auto machines = GetMachineIdByAddrV2(addr);
  if (!machines) return utils::Fail(machines.error());
  if (!report.IsNotOnline) {
    for (auto it = machines->begin(); it != machines->end();) {
      if (it->second.DevType == 0 && !bean::IsOnline(bean::DeviceIsOnline(text, it->first))) {
        (void)db->HDel(key, std::span<const std::string>(&it->first, 1));
        it = machines->erase(it);
      } else {
        ++it;
      }
    }
  }

  std::optional<bean::DisConnectProxyMsg> stored;
  if (auto it = machines->find(report.MachineId); it != machines->end()) {
    stored = it->second;
  } else if (!machines->empty()) {
    if (DeviceRecordQuery* q = GetDeviceRecordQuery()) {
      if (auto remote = q->GetUserInfoDev(report); remote && *remote) stored = std::move(**remote);
    }
  }
  report.OnlineTime = NowUnixNanos();
  if (!stored) {
    if (auto v = db->HGet(key, machineId); v && *v) {
      if (auto rec = bean::ParseDisConnectProxyMsg(**v)) stored = std::move(*rec);
    }
  }

  if (stored) {
    report.DevNote = stored->DevNote;
    report.DevType = stored->DevType;
    report.IsInUse = stored->IsInUse;
    report.ClientVersion = stored->ClientVersion;
    report.LastOutTime = stored->LastOutTime;
    report.MsgCount = stored->MsgCount;
    report.AutoLogin = stored->AutoLogin;
    report.IsDel = stored->IsDel;
    if (report.IsNotOnline && report.Version <= stored->Version) return utils::Fail(kErrOfflineVersionLow);
    if (!report.IsNotOnline && report.Version < stored->Version) return report;
  } else if (report.IsNotOnline) {
    return report;
  }
  if (auto r = db->HSet(key, machineId, report.ToWire().Marshal()); !r) return utils::Fail(r.error());
  return report;
}

namespace {

struct Refusal {
  std::string_view msg;
  std::string log;  // empty: not logged
};

Refusal Refuse(std::string_view msg) { return Refusal{msg, "SetProxyDevInfo " + std::string(msg)}; }

// The checks of a batch; a refusal, or nothing when the batch may be written.
std::optional<Refusal> CheckBatch(std::string_view addrText, std::string_view opMachineId, const MachineTable& machines,
                                  std::span<go_protos::ActionMachine> actions) {
  // Several records claiming the main role: the lowest machine id counts.
  std::string mainMachineId;
  int count = 0;
  for (const auto& [id, rec] : machines) {
    if (rec.DevType == am::ProxyDevTypeMain && mainMachineId.empty()) mainMachineId = id;
    if (!rec.IsDel) ++count;
  }
  const bool opIsMain = opMachineId == mainMachineId;
  bool changeSelf = false, isSetMainDev = false, changeOtherMainDev = false, changeOtherInfo = false;
  int change = 0, mainDevCnt = 0;
  std::string mainDevMid;

  for (go_protos::ActionMachine& a : actions) {
    if (a.MachineId == opMachineId) changeSelf = true;
    auto found = machines.find(a.MachineId);
    const bool isFound = found != machines.end();
    switch (a.Op) {
      case am::AddMachine:
      case am::UpdateMachine:
        if (!a.Machine) return Refusal{"设备数据不能为空", "SetProxyDevInfo 设备数据不能为空"};
        if (!isFound) ++change;
        if (a.DevType == am::ProxyDevTypeMain) {
          mainDevMid = a.MachineId;
          a.Machine->AutoLogin = true;
          if (++mainDevCnt > 1) return Refuse("设置主设备，主设备数量过多");
          if (a.MachineId != opMachineId) changeOtherMainDev = true;
          if (!mainMachineId.empty() && !opIsMain) return Refuse("操作设备不是主设备");
          isSetMainDev = true;
        } else {
          if (a.MachineId == opMachineId && opIsMain) isSetMainDev = true;
          if (a.MachineId != opMachineId) changeOtherInfo = true;
          if (isFound && a.Machine->AutoLogin && !found->second.AutoLogin && !opIsMain &&
              a.Machine->MachineId != opMachineId) {
            return Refuse("非主设备不能更改别人的登录方式");
          }
        }
        break;
      case am::CloseMachine:
        if (!a.Machine) return Refusal{"设备数据不能为空", "SetProxyDevInfo 设备数据不能为空"};
        if (!opIsMain) return Refusal{"操作设备不是主设备", ""};
        if (!isFound) return Refuse("被踢设备不存在");
        a.Machine->AutoLogin = false;
        break;
      case am::DelMachine:
        if (!opIsMain && a.MachineId != opMachineId) return Refuse("操作设备不是主设备或不是自己");
        if (a.MachineId == mainMachineId) return Refuse("删除的设备为主设备");
        if (!isFound) return Refuse("删除的设备不存在");
        --change;
        break;
      default:
        return Refuse("操作类型不合法");
    }
    if (isFound && found->second.Version != a.Version - 1) {
      return Refusal{"设备版本错误", fmt::format("SetProxyDevInfo 设备版本错误 addr: {} {} == {} - {}", addrText,
                                                 isFound, a.Version, found->second.Version)};
    }
  }

  if (isSetMainDev) {
    if (!changeSelf) return Refuse("设置主设备，没有更改自己对应的主设备状态");
    if (mainDevCnt != 1) return Refuse("必须设置一个设备为主设备");
    if (mainMachineId.empty()) {
      if (actions.size() != 1) return Refuse("首次设置主设备，设备长度错误");
    } else if (changeOtherMainDev) {
      if (!opIsMain) return Refuse("操作设备不是主设备");
      if (actions.size() != 2) return Refuse("非首次设置主设备，数据长度错误");
      auto target = machines.find(mainDevMid);
      if (target == machines.end()) return Refuse("非首次设置主设备，被设置为主设备的对象不存在");
      if (target->second.IsNotOnline) return Refuse("非首次设置主设备，被设置为主设备的对象不在线");
    }
  } else if (changeOtherInfo) {
    const bool allowed = mainMachineId.empty() ? opMachineId == mainDevMid : opIsMain;
    if (!allowed) {
      return Refusal{"操作设备不是主设备", fmt::format("SetProxyDevInfo 操作设备不是主设备 addr: {}", addrText)};
    }
  }
  if (count > kMaxMachines || count + change > kMaxMachines) return Refuse("在线设备数量超出限制");
  return std::nullopt;
}

}  // namespace

go_protos::RespBase SetProxyDevInfo(std::string_view addrText, std::string_view opMachineId,
                                    std::span<const go_protos::ActionMachine> actions) {
  const std::string text(addrText);
  Stripe user(userMachineLock(), text);
  struct DropOnExit {
    const std::string& text;
    ~DropOnExit() { DropMachineTable(text); }
  } drop{text};

  go_protos::RespBase reply;
  reply.Code = 0;
  reply.Msg = "ok";
  const std::string addr = b58::Decode(addrText);
  auto machines = GetUserProxyAll(addr);
  if (!machines) {
    reply.Code = 1002;
    reply.Msg = machines.error().message();
    return reply;
  }
  std::vector<go_protos::ActionMachine> batch(actions.begin(), actions.end());
  if (auto refusal = CheckBatch(addrText, opMachineId, *machines, batch)) {
    if (!refusal->log.empty()) log::Log().Error("{}", refusal->log);
    reply.Code = 1002;
    reply.Msg = std::string(refusal->msg);
    return reply;
  }

  auto db = GetDB(kAllNodes);
  const std::string key = ProxyKey(addr);
  const auto fail = [&reply](const utils::Error& e) {
    reply.Code = 1002;
    reply.Msg = e.message();
    return reply;
  };
  if (!db) return fail(kErrNoStore);
  for (const go_protos::ActionMachine& a : batch) {
    if (a.Op == am::DelMachine) {
      utils::Status st;
      if (a.MachineId == opMachineId) {
        log::Log().Error("SetProxyDevInfo-del addr: {}  删除设备 mId {}", addrText, a.MachineId);
        auto r = db->HDel(key, std::span<const std::string>(&a.MachineId, 1));
        if (!r) st = utils::Fail(r.error());
      } else {
        log::Log().Error("SetProxyDevInfo-del addr: {}  删除设备(标记) mId {}", addrText, a.MachineId);
        bean::DisConnectProxyMsg marked = machines->at(a.MachineId);
        marked.IsDel = true;
        auto r = db->HSet(key, a.MachineId, marked.ToWire().Marshal());
        if (!r) st = utils::Fail(r.error());
      }
      if (!st) {
        log::Log().Error("SetProxyDevInfo  删除设备失败 err:{}", st.error().message());
        return fail(st.error());
      }
      continue;
    }
    go_protos::DisConnectProxyMsg m = *a.Machine;
    m.IsDel = false;
    if (auto r = db->HSet(key, a.MachineId, m.Marshal()); !r) {
      log::Log().Error("SetProxyDevInfo  设置设备失败 err:{}", r.error().message());
      return fail(r.error());
    }
  }
  return reply;
}

}  // namespace zelbim::imdb::db
