// The device's registration with its proxy node on every new connection
// (messaging request 7201, a signed record with the node's machine id,
// connection version and its public IP and country, both encrypted), the
// notices of the connection's state to the client, the online check and
// reconnection every sender uses, and the public-IP lookup.
//
// Safe from any thread. Registrations run one at a time: a newer connection
// stops the running one and waits for its end. Reconnections run one at a
// time; extra calls do nothing.
//
// The encryption of Ip and CountryCode is keyed by the first 32 characters
// of the node's own address, which travels in the same record: anyone who
// sees the record can decrypt them. It only keeps the values from being
// read at a glance; the proxy reads them the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/error.h"
#include "utils/thread_annotations.h"
#include "zelbim/protos/device.pb.h"

namespace rive2duraz {
class Area;
}

namespace zelbsdk::module::im {

inline constexpr uint64_t kCodeNewerVersion = 120;
inline constexpr uint64_t kCodeWait = 121;
inline constexpr uint64_t kCodeForbidden = 122;

inline constexpr std::chrono::milliseconds kRetryAfterError{200};
inline constexpr std::chrono::seconds kWaitAfter121{10};
inline constexpr std::chrono::seconds kIpLookupLimit{5};

// The echo services answering the caller's public IPv4 address as plain
// text; the proxy all lookups go through ("host:port", empty: the
// environment's proxy variables, as every HTTP call honours them).
inline std::vector<std::string> IpEchoServices = {
    "https://api.ipify.org",        "https://ipv4.icanhazip.com",      "https://ifconfig.me/ip",
    "https://checkip.amazonaws.com", "https://ipinfo.io/ip",           "https://ident.me",
    "https://ipecho.net/plain",     "https://myexternalip.com/raw",
};
inline std::string LookupProxy;

// One registration at a time. Begin waits for the token, first asking the
// running one to stop; a stop names the run it was meant for, so one that
// the run never took (it ended by itself) cannot stop a later run.
class RegistrationGate {
 public:
  // The new run's number.
  uint64_t Begin();
  void End(uint64_t run);
  // True (once) when a newer connection asked run to stop.
  bool TakeStop(uint64_t run);

 private:
  ::utils::Mutex mu_;
  std::condition_variable cv_;
  bool busy_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  uint64_t stopFor_ GUARDED_BY(mu_) = 0;  // the run asked to stop, 0 none
};

// The waits of the registration loop (200 ms, 10 s); tests replace them.
using RegistrationSleep = std::function<void(std::chrono::nanoseconds)>;
void SetRegistrationSleep(RegistrationSleep s);

void ConnectNodeCallback(const rive2duraz::nodestore::address::AddressNet& addr, const std::string& machineId,
                         const std::string& devName, int64_t connVer);
void ConnectNodeOfflineCallback(const rive2duraz::nodestore::address::AddressNet& addr,
                                const std::string& machineId, const std::string& devName);
void ConnectNodeOnLineCallback();
void ConnectNodeForbiddenCallback();

// The signed record of this node for the proxy (Base58 text).
::utils::Result<go_protos::DeviceProxy> BuildDeviceProxy(const std::string& proxyB58, const std::string& ip);
// Ip and CountryCode read back as the proxy reads them.
::utils::Result<std::string> DecryptDeviceField(std::string_view addrB58, std::string_view field);

bool CheckOnline();
// Always false; starts one reconnection when none runs.
bool ReConnect();
// Whether a reconnection started by ReConnect still runs.
bool ReConnectRunning();
// Reconnections ReConnect started so far.
int64_t ReConnectStarts();
// What a reconnection runs (the area's reConnect); tests replace it.
using ReConnectRun = std::function<void(rive2duraz::Area&)>;
void SetReConnectRun(ReConnectRun run);

// The first 2xx IPv4 answer of the echo services within 5 s; "" after.
::utils::Result<std::string> GetLocalIpV2();
// (host, port) of LookupProxy; both empty without a colon or a setting.
::utils::Result<std::pair<std::string, std::string>> GetWinProxy();

// The connection-version key of the node: own address, machine id, "version".
std::string ConnVerKey(const std::string& selfB58, const std::string& machineId);

}  // namespace zelbsdk::module::im
