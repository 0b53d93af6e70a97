// The virtual-node centre of an area: it answers the messages 600 to 605,
// runs the loops that fetch logical neighbours for the node's virtual nodes
// and announce its open and closed ones, asks owners whether a virtual node
// is online, and searches the network by virtual id.
//
// How an area uses it: at its creation, after the message centre, the
// sends, the encrypted channel, the broadcast and the virtual-node manager
// exist, it calls `NewVnodeCenter` with them and its own signal, closes the
// centre, and hands it to `AreaMessaging` as the `VnodeSearcher`. Its core handlers
// ask `CheckVnodeIsOnline` (213) and keep only `OwnedValidRecords` of the
// probed owner (218); its connection callbacks call `NoticeAddNode` and
// `NoticeRemoveNode`; discovery and the 30 s timer call the two triggers;
// the full start-up adds `StartSendVnodeInfoLoop`. Its destruction raises
// the signal (or calls `Stop`) before the message centre goes.
//
// `VnodeCenter` is safe to share between threads. Its handlers hold it only
// weakly, so the router may outlive it. Every loop ends when the area's
// signal is raised or `Stop` is called, and `Stop` returns only when all have
// ended. Lock: `mu_` guards the open neighbour queries; it is never held
// while sending, waiting or taking the manager's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/area_messaging.h"
#include "rive2duraz/message_center/channel.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/multicast.h"
#include "rive2duraz/message_center/router.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/virtual_node/vnode_manager.h"
#include "utils/error.h"
#include "utils/sync.h"
#include "utils/task_group.h"

namespace rive2duraz::virtual_node::manager {

inline constexpr uint64_t MSGID_vnode_getstate = 600;
inline constexpr uint64_t MSGID_vnode_getstate_recv = 601;
inline constexpr uint64_t MSGID_vnode_getNearSuperIP = 602;
inline constexpr uint64_t MSGID_vnode_getNearSuperIP_recv = 603;
inline constexpr uint64_t MSGID_vnode_searchID = 604;
inline constexpr uint64_t MSGID_vnode_searchID_recv = 605;
// Sent here, answered by the area's core handlers.
inline constexpr uint64_t MSGID_multicast_vnode_offline_recv = 213;
inline constexpr uint64_t MSGID_checkVnodeAddrOnline = 216;
inline constexpr uint64_t MSGID_multicast_send_vnode_recv = 218;
inline constexpr uint8_t VNodeIdResult_offline = 5;
inline constexpr uint8_t VNodeIdResult_online = 6;

// A neighbour-query wait ended because the centre stopped.
inline const utils::Error& kErrCenterStopped = ::utils::ErrorConstant("vnode centre stopped");

struct CenterTiming {
  std::chrono::nanoseconds onlineWait = std::chrono::seconds(5);
  std::chrono::nanoseconds queryWait = std::chrono::seconds(10);
  std::chrono::nanoseconds searchWait = std::chrono::seconds(10);
};

// What the centre uses of its area; everything but multicast (no
// announcements without it) and channel (no neighbour queries without it)
// must outlive the centre.
struct CenterDeps {
  message_center::Router* router = nullptr;
  message_center::Sends* sends = nullptr;
  message_center::Broadcaster* multicast = nullptr;
  nodestore::NodeManager* nodes = nullptr;
  VnodeManager* vm = nullptr;
  std::stop_token stop;  // the area's signal
  CenterTiming timing;
  // The neighbour queries travel encrypted.
  message_center::Channel* channel = nullptr;
};

// The records of list that are what their ids claim (`Check`) and belong to
// owner; the rest are forged or another node's. For announcements whose
// owner was probed.
std::vector<Vnodeinfo> OwnedValidRecords(const std::vector<Vnodeinfo>& list, const AddressNet& owner);

// The reply order of a ring search: sorted highest id first, with the found
// record at t, the found one, then alternately one above and one below,
// moving outwards; a count above 0 and below the length keeps that many.
std::vector<VnodeinfoS> OnebyoneReplyOrder(const std::vector<VnodeinfoS>& sorted, size_t t, uint16_t count);

class VnodeCenter : public message_center::VnodeSearcher {
 public:
  // Makes the centre, registers 600 to 605 on the router (system ids, in
  // that order) and starts its four loops. Returns it open.
  static std::shared_ptr<VnodeCenter> NewVnodeCenter(CenterDeps deps);
  // Stops and waits for the loops.
  ~VnodeCenter() override;
  VnodeCenter(const VnodeCenter&) = delete;
  VnodeCenter& operator=(const VnodeCenter&) = delete;

  // Open and close the centre and the manager together.
  void Open();
  void Close();
  bool Closed() const { return isClose_.load(); }

  // Wake the index-0 fetch or the announcement; a pending wake-up absorbs
  // further ones.
  void TriggerLoopGetVnodeinfo() { (void)getVnodeinfoChan_.Notify(); }
  void TriggerLoopSendVnodeinfo() { (void)sendVnodeInfoChan_.Notify(); }
  // One more announcement loop (the area's full start-up runs two).
  void StartSendVnodeInfoLoop();

  void NoticeAddNode(const AddressNet& addr);
  void NoticeRemoveNode(const AddressNet& addr);
  bool CheckVnodeIsOnline(const std::optional<Vnodeinfo>& vnodeInfo);
  void BroadcastSelfVnodeInfo();
  void BroadcastCloseVnode(const std::optional<Vnodeinfo>& vnode);
  void GetRemoteVnodeinfo(const FindVnodeBatch& vnodes);
  utils::Result<std::optional<std::string>> SearchVnodeId(const std::string& nodeId, const std::string& recvProxyId,
                                                          const std::string& senderProxyId, bool onebyone,
                                                          uint16_t num) override;

  // Ends every loop and the open neighbour-query waits at once, and returns
  // when every loop has ended: at most one online check in flight still
  // runs to its limit, and no loop starts another. Idempotent.
  void Stop();
  // Loops still running (for tests).
  int RunningLoops() const;

  void GetVnodeOpenState(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetVnodeOpenState_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetNearSuperAddr(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetNearSuperAddr_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void searchVnodeLogicID(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void searchVnodeLogicID_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);

 private:
  explicit VnodeCenter(CenterDeps deps);
  void Register(const std::shared_ptr<VnodeCenter>& self);

  void LoopGetVnodeinfo();
  void FindNearVnode();
  void CloseVnodeDeal();
  void LoopSendVnodeInfo();
  template <typename Queue, typename Deal>
  void Drain(Queue& queue, Deal deal);

  // The nodes a neighbour query went to; a 603 from any other is dropped.
  void OpenQuery(const std::string& key, std::vector<AddressNet> askedNodes);
  void CloseQuery(const std::string& key);
  // Signals the loops and ends the open queries' waits (joins nothing).
  void EndQueries();

  const CenterDeps deps_;
  std::stop_source stop_;
  std::atomic<bool> isClose_{false};
  utils::Signal getVnodeinfoChan_;
  utils::Signal sendVnodeInfoChan_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<AddressNet>> queries_;  // guarded by mu_
  utils::TaskGroup loops_;
  // Last: it may run at once, and uses the members above.
  std::stop_callback<std::function<void()>> areaStop_;
};

}  // namespace rive2duraz::virtual_node::manager
