// Broadcast by announcement and pull. The originator keeps the whole
// message in its broadcast cache and announces only its 32-byte hash; a
// node that is told of a hash it lacks notes every announcer and pulls the
// message from one after another until a pull succeeds, checks that the
// message hashes to the announced hash, caches it, acknowledges every
// announcer (message 211), announces it onwards when it is a super node
// and hands it to its handler. The cache is the duplicate filter.
//
// `Multicast` is safe to share between threads. Locks: `holdersMu_` over
// the table of holders and each holder's own `mu`; the two are never held
// together. Every task it starts (announcements, pullers, the worker) ends
// before it is destroyed; `Stop` ends their reply waits at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/router.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/protos/message_multicast.pb.h"
#include "utils/chan_dynamic.h"
#include "utils/error.h"
#include "utils/leveldb_store.h"
#include "utils/sync.h"
#include "utils/task_group.h"

namespace rive2duraz::message_center {

// The acknowledgement of an announcement.
inline constexpr uint64_t MSGID_multicast_return = 211;

inline const utils::Error& kErrNoBroadcastReply = ::utils::ErrorConstant("Timeout receiving broadcast reply message");
inline const utils::Error& kErrPulledHashMismatch = ::utils::ErrorConstant("pulled broadcast message does not match its hash");

struct MulticastSettings {
  // A pull's wait for its answer, and how long an idle puller waits for a
  // new announcer before it gives up.
  std::chrono::nanoseconds pullWait = std::chrono::seconds(10);
  // The wait for the acknowledgement of a confirmed announcement.
  std::chrono::nanoseconds confirmWait = std::chrono::seconds(4);
  // Announcements in flight at once; 0: one per processor.
  size_t slots = 0;
};

// The two broadcast operations as the area's parts use them.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual utils::Status SendMulticastMsg(uint64_t msgId, std::string_view content) = 0;
  virtual utils::Status BroadcastsAll(uint64_t kind, uint64_t announceId, const std::vector<AddressNet>& white,
                                      const std::vector<AddressNet>& supers, const std::vector<AddressNet>& proxies,
                                      const std::string& hash) = 0;
};

class Multicast final : public Broadcaster {
 public:
  Multicast(Routing& routing, Sends& sends, Router& router, utils::LevelDB& cache, MulticastSettings settings = {});
  ~Multicast() override;
  Multicast(const Multicast&) = delete;
  Multicast& operator=(const Multicast&) = delete;

  // Files the receivers of kinds 2, 9 and 10 (with the message centre,
  // which checks each frame's sender first) and binds message 211 on the
  // router, then starts the worker.
  void Init(MulticastRegistry& kinds);
  // Ends every pull and confirmation wait with kErrAreaDestroyed and fails
  // later ones at once, so the tasks end without waiting out their limits.
  void Stop();

  // Caches a new message and announces it to the logic, client and proxy
  // nodes. A message that cannot be cached is logged and not announced.
  utils::Status SendMulticastMsg(uint64_t msgId, std::string_view content) override;
  // Announces hash to the white-list nodes (each confirmed), then to the
  // super nodes, then to the proxy nodes; a node listed twice hears it once.
  // "wait message timeout" when a white-list node did not confirm.
  utils::Status BroadcastsAll(uint64_t kind, uint64_t announceId, const std::vector<AddressNet>& white,
                              const std::vector<AddressNet>& supers, const std::vector<AddressNet>& proxies,
                              const std::string& hash) override;

  // Receive handlers of kinds 2, 9 and 10.
  void multicastHandler(const engine::Packet& p);
  void multicastSyncHandler(const engine::Packet& p);
  void multicastSyncRecvHandler(const engine::Packet& p);

  // For tests: pulls answered, hashes being fetched, the most announcements
  // seen in flight at once.
  int PullsServed() const { return pullsServed_.load(); }
  size_t HolderCount() const;
  size_t MaxInFlight() const { return maxInFlight_.load(); }

 private:
  struct HolderOne {
    std::string hash;
    std::string addr;
    Message announcement;
    engine::SessionPtr session;
  };
  struct Holder {
    std::mutex mu;
    std::vector<HolderOne> holders;  // guarded by mu
    std::vector<bool> tried;         // guarded by mu
    bool isRun = false;              // guarded by mu
    bool isFinish = false;           // guarded by mu
    utils::Signal wake;
  };

  bool broadcastsOne(uint64_t kind, uint64_t announceId, const AddressNet& node, const std::string& hash, bool confirm);
  void Worker(std::stop_token stop);
  void Puller(std::string hash, std::shared_ptr<Holder> h);
  utils::Result<go_protos::MessageMulticast> SyncMulticastMsg(const AddressNet& node, const std::string& hash,
                                                              const std::string& machineID);
  void Acknowledge(const HolderOne& one);
  bool Cached(const std::string& hash);
  // A reply wait under tag, counted so that Stop can end it; false once
  // stopped.
  bool FileWait(const std::string& tag);
  void EndWait(const std::string& tag);
  // Runs f as a counted task.
  void Go(std::function<void()> f);

  Routing& routing_;
  Sends& sends_;
  Router& router_;
  utils::LevelDB& cache_;
  const MulticastSettings settings_;
  const size_t slots_;

  utils::ChanDynamic<std::shared_ptr<HolderOne>> queue_{10000};

  mutable std::mutex holdersMu_;
  std::unordered_map<std::string, std::shared_ptr<Holder>> holders_;  // guarded by holdersMu_

  // Announcement slots.
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  size_t inFlight_ = 0;  // guarded by slotMu_
  std::atomic<size_t> maxInFlight_{0};

  // Tasks started here, waited for on destruction.
  utils::TaskGroup tasks_;

  std::mutex waitsMu_;
  std::unordered_map<std::string, int> openWaits_;  // guarded by waitsMu_
  bool stopped_ = false;                            // guarded by waitsMu_

  std::atomic<int> pullsServed_{0};
  std::stop_source stop_;
  bool started_ = false;
};

}  // namespace rive2duraz::message_center
