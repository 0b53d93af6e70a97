// Acknowledgements of received message data: group receipts (request
// 8195), direct-chat receipts (7090) with the client's pending address-data
// changes signed and uploaded inside them, and, for the node's own identity,
// acknowledged notices (7094); and the fetch of a group's information from
// the group's server node (806) with the repair of its image (19003).
//
// Each entry checks its request in the caller's task and starts one pool
// task that queues exactly one result on `CH`; safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "zelbsdk/module/im/group_secrets.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"

namespace zelbsdk::module::im {

// The receipt envelope text must stay below this many bytes.
inline constexpr size_t kMaxReceiptContent = 0x500000;

// The node's own identity (keys, machine id) with notice acknowledgement.
bool messageDataRecv(std::string_view content, std::shared_ptr<const GroupNode> own = LiveNode());
// The sender and receiver records' identities; pri is the sender's 64-byte
// Ed25519 private key in hex. The machine id is the sender's c_id followed
// by "-test-api".
bool messageDataRecvWithApi2(std::string_view content, const go_proto::P2PFriendInfo& from,
                             const go_proto::P2PFriendInfo& to, std::string_view pri);
// A locally held identity.
bool messageDataRecvWithApi(std::string_view content, std::shared_ptr<const GroupNode> info);

// The group record of the envelope's body fetched for the node's identity.
bool getGroupInfo(std::string_view content, std::shared_ptr<const GroupNode> own = LiveNode());
bool getGroupInfoWithApi(std::string_view content, std::shared_ptr<const GroupNode> info);

// Receipt and fetch tasks started and not yet ended (tests wait on it).
int64_t ReceiptTasksRunning();

}  // namespace zelbsdk::module::im
