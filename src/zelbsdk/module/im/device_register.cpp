#include "zelbsdk/module/im/device_register.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <thread>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "utils/http_client.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/tools/aes.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/utils/ip_country.h"
#include "zelbsdk/utils/local_store.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::address::B58String;

RegistrationGate& Gate() {
  static auto* const g = new RegistrationGate();  // lives for the process
  return *g;
}

::utils::Mutex sleepMu;
// Empty: a real sleep. Lives for the process.
RegistrationSleep& sleeper GUARDED_BY(sleepMu) = *new RegistrationSleep();

void Sleep(std::chrono::nanoseconds d) {
  RegistrationSleep s;
  {
    ::utils::MutexLock lock(sleepMu);
    s = sleeper;
  }
  if (s) {
    s(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

::utils::BoundedQueue<bool>& CloudOkChan() {
  // Leaked: an area callback may still push to it while the process exits.
  static auto* const q = new ::utils::BoundedQueue<bool>(1);
  return *q;
}

std::atomic<bool> reConnectBusy{false};
std::atomic<int64_t> reConnectStarts{0};
std::mutex reconnectRunMu;
// Guarded by reconnectRunMu; empty: the area's own. Lives for the process.
ReConnectRun& reconnectRun = *new ReConnectRun();

// The field key: the first 32 characters of the own address text.
std::string FieldKey(std::string_view selfB58) { return std::string(selfB58.substr(0, 32)); }

void Notice(int64_t type, std::string_view line, bool online) {
  utils::P2PMessage msg;
  msg.Type = type;
  msg.From = B58String(base::Idinfo().Id);
  msg.To = msg.From;
  msg.Protobuf = true;
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, msg.Json(), 0));
  Log().Error("{}", line);
  // Nothing reads the slot, so a task waiting for room would wait for
  // ever: a full slot already says "registered".
  if (online) {
    (void)CloudOkChan().TryPush(true);
  } else {
    while (CloudOkChan().TryPop()) {
    }
  }
}

bool IsIpv4(const std::string& text) {
  in_addr a{};
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The steps after a reply the proxy should not give: 1, 2, 4 ... 64 s.
std::chrono::seconds Backoff(int failures) { return std::chrono::seconds(1LL << std::min(failures, 6)); }

// The next stored version onto the area.
void BumpAreaVersion(rive2duraz::Area& area, const std::string& key) {
  const int64_t next = utils::GetConnVer(key);
  auto [cur, st] = area.SetConnVer(next);
  if (!st) {
    utils::SetConnVer(key, cur);
    (void)area.SetConnVer(utils::GetConnVer(key));
  }
}

}  // namespace

uint64_t RegistrationGate::Begin() {
  ::utils::MutexLock lock(mu_);
  // Asked again after every wake: another waiter may have taken the token.
  while (busy_) {
    stopFor_ = next_;
    cv_.wait(lock.Native());
  }
  busy_ = true;
  // A stop for an earlier run that never took it must not reach this one.
  stopFor_ = 0;
  cv_.notify_all();
  return ++next_;
}

void RegistrationGate::End(uint64_t run) {
  ::utils::MutexLock lock(mu_);
  if (run != next_) return;
  busy_ = false;
  if (stopFor_ == run) stopFor_ = 0;
  cv_.notify_all();
}

bool RegistrationGate::TakeStop(uint64_t run) {
  ::utils::MutexLock lock(mu_);
  if (stopFor_ != run) return false;
  stopFor_ = 0;
  return true;
}

void SetRegistrationSleep(RegistrationSleep s) {
  ::utils::MutexLock lock(sleepMu);
  sleeper = std::move(s);
}

std::string ConnVerKey(const std::string& selfB58, const std::string& machineId) {
  return selfB58 + machineId + "version";
}

::utils::Result<go_protos::DeviceProxy> BuildDeviceProxy(const std::string& proxyB58, const std::string& ip) {
  auto area = base::P2PArea();
  if (!area) return ::utils::Fail(::zelbim::chat::api::kErrAreaNilShort);
  const std::string self = B58String(area->GetNetId());
  const std::string key = FieldKey(self);
  auto encIp = ::zelbim::tools::AesEncrypt(ip, key);
  if (!encIp) Log().Error("getLocalIp AesEncrypt err: {}", encIp.error().message());
  auto encCountry = ::zelbim::tools::AesEncrypt(utils::CountryCodeOf(ip), key);
  if (!encCountry) Log().Error("getLocalIp AesEncrypt err: {}", encCountry.error().message());

  go_protos::DeviceProxy rec;
  rec.Addr = self;
  rec.MachineId = area->GetMachineID();
  rec.ProxyId = proxyB58;
  rec.IsOnline = true;
  rec.Version = area->GetConnVer();
  rec.EdPuk = area->GetIdInfo().EPuk;
  rec.Ip = encIp.value_or("");
  rec.CountryCode = encCountry.value_or("");
  if (!base::KStore || !base::KStore->Wallet) return ::utils::Fail(::utils::Error{"no key store"});
  auto s = base::KStore->Sign(base::KStore->Wallet->GetUseKeystoreIndex(), go_protos::DeviceProxySigningForm(rec),
                              config::ImPassWord);
  if (!s) return ::utils::Fail(s.error());
  rec.Sign = s->signature;
  return rec;
}

::utils::Result<std::string> DecryptDeviceField(std::string_view addrB58, std::string_view field) {
  return ::zelbim::tools::AesDecrypt(field, FieldKey(addrB58));
}

void ConnectNodeCallback(const rive2duraz::nodestore::address::AddressNet& addr, const std::string& machineId,
                         const std::string&, int64_t) {
  auto area = base::P2PArea();
  if (!area) return;
  RegistrationGate& gate = Gate();
  const uint64_t run = gate.Begin();
  struct Ender {
    RegistrationGate& g;
    uint64_t run;
    ~Ender() { g.End(run); }
  } ender{gate, run};

  auto ip = GetLocalIpV2();
  if (!ip) Log().Error("getLocalIp err: {}", ip.error().message());
  const std::string ipText = ip.value_or("");
  const std::string proxyB58 = B58String(addr);
  Log().Error("ConnectNodeCallback addr: {}-{} 上线 设备连接版本 ip: {}", proxyB58, machineId, ipText);
  int failures = 0;
  for (;;) {
    if (gate.TakeStop(run)) return;
    auto rec = BuildDeviceProxy(proxyB58, ipText);
    if (!rec) {
      Log().Error("上线 设备版本 签名错误 err: {}", rec.error().message());
      return;
    }
    const std::string key = ConnVerKey(rec->Addr, rec->MachineId);
    auto reply = ::zelbim::chat::api::ConnectUserProxy(*rec);
    if (!reply) {
      if (reply.error().message() == "node offline") return;
      Sleep(kRetryAfterError);
      continue;
    }
    switch (reply->Code) {
      case kCodeNewerVersion:
        utils::SetConnVer(key, utils::StoredDecimal(reply->Body.value_or("")));
        BumpAreaVersion(*area, key);
        continue;
      case kCodeWait:
        Sleep(kWaitAfter121);
        continue;
      case kCodeForbidden:
        ConnectNodeForbiddenCallback();
        return;
      case 0:
      case 200:
        BumpAreaVersion(*area, key);
        ConnectNodeOnLineCallback();
        return;
      default:
        // Only acceptance counts as online; anything else is tried again.
        Log().Error("ConnectNodeCallback proxy reply code: {} msg: {}", reply->Code, reply->Msg);
        Sleep(Backoff(failures++));
        continue;
    }
  }
}

void ConnectNodeOfflineCallback(const rive2duraz::nodestore::address::AddressNet&, const std::string&,
                                const std::string&) {
  Notice(config::MsgTypeClientOffline, "下线！！！", false);
}

void ConnectNodeOnLineCallback() { Notice(config::MsgTypeClientOnLine, "上线！！！", true); }

void ConnectNodeForbiddenCallback() { Notice(config::MsgTypeClientForbidden, "禁止上线！！！", true); }

bool CheckOnline() {
  if (!base::Start.load()) {
    Log().Error("P2P Start == false !!");
    return false;
  }
  auto area = base::P2PArea();
  if (!area) {
    Log().Error("P2PArea == nil !!");
    return false;
  }
  return area->CheckAutonomyFinish();
}

bool ReConnect() {
  if (base::Close.load()) return false;
  auto area = base::P2PArea();
  if (!area) {
    base::Start = false;
    return false;
  }
  bool expected = false;
  if (!reConnectBusy.compare_exchange_strong(expected, true)) return false;
  base::Start = true;
  ++reConnectStarts;
  ::utils::RunGuarded([area] {
    struct Release {
      ~Release() { reConnectBusy = false; }
    } release;
    ReConnectRun run;
    {
      std::lock_guard lock(reconnectRunMu);
      run = reconnectRun;
    }
    if (run) {
      run(*area);
    } else {
      area->reConnect(area->Stop());
    }
  });
  return false;
}

bool ReConnectRunning() { return reConnectBusy.load(); }
int64_t ReConnectStarts() { return reConnectStarts.load(); }

void SetReConnectRun(ReConnectRun run) {
  std::lock_guard lock(reconnectRunMu);
  reconnectRun = std::move(run);
}

::utils::Result<std::pair<std::string, std::string>> GetWinProxy() {
  if (LookupProxy.empty()) {
    Log().Error("代理未启用 {}", "");
    return std::pair<std::string, std::string>{};
  }
  Log().Error("{}", LookupProxy);
  const auto colon = LookupProxy.find(':');
  if (colon == std::string::npos) return std::pair<std::string, std::string>{};
  std::string port = LookupProxy.substr(colon + 1);
  if (auto next = port.find(':'); next != std::string::npos) port.resize(next);
  return std::pair<std::string, std::string>{LookupProxy.substr(0, colon), port};
}

::utils::Result<std::string> GetLocalIpV2() {
  std::string proxy;
  if (auto p = GetWinProxy(); p && !p->first.empty() && !p->second.empty()) {
    proxy = "http://" + p->first + ":" + p->second;
  }
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> first;  // guarded by mu
    size_t ended = 0;                   // guarded by mu
  };
  auto answers = std::make_shared<Answers>();
  const size_t total = IpEchoServices.size();
  for (const std::string& url : IpEchoServices) {
    ::utils::RunGuarded([answers, url, proxy] {
      ::utils::HttpRequest req;
      req.method = "GET";
      req.url = url;
      req.proxy = proxy;
      req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIpLookupLimit);
      auto r = ::utils::HttpDo(req);
      std::string text;
      // An error page is not an address.
      if (r && r->status >= 200 && r->status <= 299) {
        for (char c : r->body) {
          if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text += c;
        }
        if (!IsIpv4(text)) text.clear();
      }
      std::lock_guard lock(answers->mu);
      ++answers->ended;
      if (!text.empty() && !answers->first) answers->first = text;
      answers->cv.notify_all();
    });
  }
  std::unique_lock lock(answers->mu);
  // Every service failed: no need to sit out the limit.
  answers->cv.wait_for(lock, kIpLookupLimit, [&] { return answers->first.has_value() || answers->ended == total; });
  return answers->first.value_or("");
}

}  // namespace zelbsdk::module::im
