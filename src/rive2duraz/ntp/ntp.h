// Network time: the local clock plus one process-wide offset measured over
// SNTP against public time servers. Three tasks keep the offset: a start-up
// synchronisation (up to 5 passes, each asking 10 servers at a time and
// taking the first answer), a resynchronisation every 3 hours or at once on
// a step of the local clock, and a watcher that notices such steps every 30 s
// and keeps the network time continuous across them.
//
// `NetworkTime` is safe to share between threads: the offset is one atomic
// value and the watcher's own state sits behind a mutex. Blocking waits run
// only in pool tasks that the object starts and waits for when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/addr_manager/resolver.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/sync.h"

namespace rive2duraz::ntp {

inline constexpr uint16_t kNtpPort = 123;

inline const utils::Error& kErrQueryTimeout = ::utils::ErrorConstant("i/o timeout");
inline const utils::Error& kErrQueryStopped = ::utils::ErrorConstant("query abandoned");
inline const utils::Error& kErrKissOfDeath = ::utils::ErrorConstant("kiss of death received");
inline const utils::Error& kErrInvalidStratum = ::utils::ErrorConstant("invalid stratum in response");
inline const utils::Error& kErrUnsynchronized = ::utils::ErrorConstant("server clock not synchronized");
inline const utils::Error& kErrInvalidMode = ::utils::ErrorConstant("invalid mode in response");
inline const utils::Error& kErrInvalidTransmitTime = ::utils::ErrorConstant("invalid transmit time in response");
inline const utils::Error& kErrClockBackwards = ::utils::ErrorConstant("server clock ticked backwards");
inline const utils::Error& kErrNoServerAddress = ::utils::ErrorConstant("no address for the time server");

inline constexpr const char* kStartSyncLine = "start sync ntp time-------------------";
inline constexpr const char* kOverSyncLine = "over sync ntp time-------------------";

// The built-in server list, tried in this order.
const std::vector<std::string>& DefaultNtpServers();

// 32.32 fixed-point NTP time (seconds since 1900) of a wall-clock reading;
// the era wraps, and only differences are used.
uint64_t NtpTimestamp(std::chrono::system_clock::time_point tp);

// What one datagram from the server says about the request sent at t1 (NTP
// time) and received at t4: nothing when it answers no such request (keep
// waiting), the server's offset, or why the server refused.
utils::Result<std::optional<std::chrono::nanoseconds>> ReadSntpResponse(std::string_view datagram, uint64_t t1,
                                                                        uint64_t t4);

// One SNTP (version 4) query over UDP: the estimated offset of the server's
// clock from clock. server is a host name or IP literal, optionally with
// ":port" ("[v6]:port"); port 123 otherwise. Blocks for at most timeout
// after the name is resolved.
utils::Result<std::chrono::nanoseconds> QueryOffset(const std::string& server, std::chrono::milliseconds timeout,
                                                    const utils::Clock& clock, addr_manager::Resolver& resolver);

class NetworkTime {
 public:
  struct Options {
    std::vector<std::string> servers = DefaultNtpServers();
    utils::Clock* clock = &utils::RealClock();
    std::shared_ptr<addr_manager::Resolver> resolver = addr_manager::SystemResolver();
    std::chrono::milliseconds queryTimeout{5000};
    int passes = 5;
    int workers = 10;
    std::chrono::nanoseconds resyncPeriod = std::chrono::hours(3);
    std::chrono::milliseconds checkPeriod{30000};
    std::chrono::milliseconds stepThreshold{200};
    // Where the start-up synchronisation prints its two lines.
    std::ostream* out = nullptr;  // null: standard output
  };

  NetworkTime() : NetworkTime(Options{}) {}
  explicit NetworkTime(Options options);
  // Stops the tasks and waits for them and for queries still running.
  ~NetworkTime();
  NetworkTime(const NetworkTime&) = delete;
  NetworkTime& operator=(const NetworkTime&) = delete;

  // The local clock plus the offset.
  std::chrono::system_clock::time_point Now() const;
  std::chrono::nanoseconds Offset() const { return std::chrono::nanoseconds(offset_.load()); }
  void SetOffset(std::chrono::nanoseconds d) { offset_.store(d.count()); }

  // The three tasks, in this order: start-up synchronisation, resync loop,
  // clock watcher. Each runs until the object is destroyed.
  void Start();
  void StartRetrySync();
  void StartSyncLoop();
  void StartWatcher();

  // Up to `passes` passes, printing the two lines; true when one succeeded.
  bool RetrySync();
  // One pass over the servers with `workers` at a time; true when a server
  // answered, whose offset is then the stored one.
  bool AsyncPass();
  // The servers one at a time, in order; the first answer is stored.
  bool Sync();

  // One watcher tick: compares the clock with the reading expected since the
  // last correction; a step of the threshold or more is taken out of the
  // offset and asks for a resynchronisation. True when it corrected.
  bool CheckSystemTime();
  // Anchors the watcher at the clock's present reading.
  void ResetWatcher();

 private:
  // Starts f on the task pool, counted so the destructor can wait for it.
  void Spawn(std::function<void()> f);
  // A query in a task of its own, waited for up to the query time limit or
  // until stop; a query given up on keeps running into its own slot.
  utils::Result<std::chrono::nanoseconds> AwaitQuery(const std::string& server, std::stop_token stop);
  void SyncLoop(std::stop_token stop);
  void WatchLoop(std::stop_token stop);

  const Options options_;
  // Nanoseconds to add to the local clock.
  std::atomic<int64_t> offset_{0};
  // A clock step was noticed; one pending at most.
  utils::Signal systemTimeChange_;
  std::stop_source stop_;

  std::mutex watch_mu_;
  int64_t lastCheckTime_ = 0;  // guarded by watch_mu_: Unix ms of the last anchor
  int64_t nCheckTime_ = 0;     // guarded by watch_mu_: ticks since the anchor

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int running_ = 0;  // guarded by tasks_mu_
};

// Options of the process-wide network time (an empty server list keeps
// SNTP off); false once it exists, which its first use makes it.
bool ConfigureNetworkTime(NetworkTime::Options options);
// The process-wide network time: not started until StartNetworkTime.
NetworkTime& DefaultNetworkTime();
// Starts the process-wide tasks once; later calls do nothing.
void StartNetworkTime();
// The process-wide network time reading.
std::chrono::system_clock::time_point GetNtpTime();
// GetNtpTime as a clock, for the layers that read time through one.
utils::Clock& NetworkTimeClock();

}  // namespace rive2duraz::ntp
