// The messaging handlers of this node for what other nodes route here:
// profile and node queries with the throughput echo, address data,
// chambers, domains and image-repair records, the machine records with
// their node callbacks and the client version check, and the machine list,
// closing machines and authorised login. Each handler runs in a task of
// its own; answers go out through the message centre of the service's
// area, and a failed answer is only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "utils/error.h"
#include "zelbim/bean/machine.h"
#include "zelbim/chat/handler/msg_ids.h"

namespace rive2duraz::engine {
class Controller;
class Session;
}  // namespace rive2duraz::engine

namespace zelbim::chat::handler {

using Controller = rive2duraz::engine::Controller;
using Packet = rive2duraz::engine::Packet;
using Message = rive2duraz::message_center::Message;


// Profile and node queries.
void GetUserInfo(Controller* c, const Packet& p, Message& m);            // 701
void GetUserInfoOnly(Controller* c, const Packet& p, Message& m);        // 7011
void GetUserDev(Controller* c, const Packet& p, Message& m);             // 7013
void GetUserFriendVer(Controller* c, const Packet& p, Message& m);       // 7301
void GetFriendLocalVersion(Controller* c, const Packet& p, Message& m);  // 7009
void GetNodeId(Controller* c, const Packet& p, Message& m);              // 70711
void GetAllUsers(Controller* c, const Packet& p, Message& m);            // 70662
void QPSTest(Controller* c, const Packet& p, Message& m);                // 12000

// Address data, chambers, domains and image repair (answers under 70021).
void GetAddrData_H1(Controller* c, const Packet& p, Message& m);                // 7005
void GetChamberData(Controller* c, const Packet& p, Message& m);                // 18001
void GetChamberVersionListByVer_H(Controller* c, const Packet& p, Message& m);  // 18003
void FindBindDomain(Controller* c, const Packet& p, Message& m);                // 19002
void GetBindDomain(Controller* c, const Packet& p, Message& m);                 // 190012
void ImageRepairHandler(Controller* c, const Packet& p, Message& m);            // 19003

// Machine list, closing machines, authorised login.
void GetAllOnlineClient(Controller* c, const Packet& p, Message& m);    // 23001
void CloseOnlineMachineV2(Controller* c, const Packet& p, Message& m);  // 23005
void AuthorizedLogin(Controller* c, const Packet& p, Message& m);       // 23004

// Machine records and the node callbacks.
void SetUserProxy(Controller* c, const Packet& p, Message& m);        // 7300
void RecDisConnectProxy(Controller* c, const Packet& p, Message& m);  // 7200
// addr: raw address bytes of the client.
void DisConnectProxy(const std::string& addr, const std::string& machineID, const std::string& devName);
void UpdateUserProxy(const std::string& addr, const std::string& machineID, const std::string& devName);
utils::Status IsAreaVersionUpdate(const std::shared_ptr<rive2duraz::engine::Session>& s, uint32_t version);

// Sends the record under msgId to every raft node of the cluster manager
// (none without one) and returns when every send has ended.
void DoProxyHandle(std::string_view addr, uint64_t msgId, const bean::DisConnectProxyMsg& record);

// The version check of one machine: addr raw, machineId as the session
// names it. A machine id under three characters changes nothing.
void CheckClientVersion(const std::string& addr, const std::string& machineId, uint32_t version);
// Marks (outdated) or clears the machine under key (Base58 address text
// followed by the machine id).
void invalidClient(const std::string& key, uint32_t rqVersion, std::string_view mType);
// Whether the machine is marked outdated (a mark older than the mark's
// lifetime counts as none).
bool IsInvalidMachine(const std::string& key);
// The device type of a machine id (at least three characters).
std::string MachineType(std::string_view machineId);

}  // namespace zelbim::chat::handler
