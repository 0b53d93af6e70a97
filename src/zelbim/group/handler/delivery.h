// Delivery of a group's stored messages to one member device: what an
// online device has not received yet (system messages alone first, then
// normal messages with the read states of its ranges), the group's profile
// or member list when the device's copies are older, pending join
// applications; a push-server notice for an offline device; and the
// messages kept for the devices of removed members.
//
// Everything goes into the device's entry of the push pool. Safe from any
// thread: deliveries of one device may overlap (a pass may start before the
// previous one's tasks end); pushed minimums are set under the group's
// stripe lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelbim/group/handler/manager.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/msgpool/delivery.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"

namespace zelbim::group::handler {

// One member device of a group.
struct GroupMsgMemberMachineProxy {
  uint64_t ReadMsgSeq = 0;  // first sequence of a removed member's range
  uint64_t EndMsgSeq = 0;   // its last
  std::string GroupId;      // group text
  go_protos::DeviceProxy MachineProxy;
  bool isRemove = false;
  bool isDelReadMsg = false;
  int64_t OnlineTime = 0;

  // A notice for the offline device, at most one per group, member and
  // machine a minute, none under do-not-disturb.
  void pushNotice(GroupRegistry& reg, uint32_t nowHash, int64_t sendTime) const;
  // The messages kept for this device (at most 2000, newest first read):
  // −1 when there are none, else 0 (also when this node is not the
  // group's pusher). dbFind has no effect.
  int SendMsg(GroupRegistry& reg, bool dbFind) const;
};

// The online delivery of the manager's group to one device.
void DeliverOnline(GroupRegistry& reg, GroupMsgManager& m, const GroupMsgMemberMachineProxy& device);

// Records in the groups' push records the group messages of a bundle the
// device (raw address, machine id) has answered for, so the pusher moves on
// to what follows them (the push pool's delivered hook).
void RecordDelivered(const std::string& addr, const std::string& machineId, const msgpool::Bundle& b);

// Builds one delivery for (addr, machineId) of the group and hands it to the
// push pool. groupId and addr are Base58 texts.
void BuildSendMsg2(GroupRegistry& reg, const std::string& groupId, const std::string& addr,
                   const std::string& machineId, const std::vector<imdb::GroupNewUserMessage>& sortSendMsg,
                   const std::vector<go_protos::GroupMsgState>& readMsg, bool isSys);

// The removed-member delivery of a device that registered with this node.
struct GroupRemoveMember {
  explicit GroupRemoveMember(go_protos::DeviceProxy p) : proxyMsg(std::move(p)) {}
  const go_protos::DeviceProxy proxyMsg;
  std::atomic<bool> isRun{false};
  int Interval = 0;

  // Only for an online device: sends each kept range and forgets the ranges
  // that have nothing stored any more.
  void Run(GroupRegistry& reg);
};
// The device's one GroupRemoveMember (a kept one keeps its first record).
std::shared_ptr<GroupRemoveMember> NewGroupRemoveMember(const go_protos::DeviceProxy& msg);

}  // namespace zelbim::group::handler
