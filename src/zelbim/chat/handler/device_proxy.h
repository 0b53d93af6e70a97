// The handlers of devices that use this node as their proxy: registration
// (7201) and the offline record written when a device's session closes,
// the device-record exchange inside the messaging cluster (7202), temporary
// bindings (7204), relays to a user's devices (7205, 7206), notice settings
// (7207, 7208), and the pushes of device records into the push pool.
//
// Every handler runs in the overlay's task of its message; the background
// work they start runs in pool tasks nobody waits for. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "utils/error.h"
#include "zelbim/chat/handler/msg_ids.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"

namespace rive2duraz::engine {
class Controller;
}
namespace keystore::adapter {
class KeystoreInterface;
}

namespace zelbim::chat::handler {

using rive2duraz::engine::Controller;
using rive2duraz::engine::Packet;
using rive2duraz::message_center::Message;


inline constexpr std::string_view kSignErr = "ConnectProxy 参数验签错误";
inline constexpr std::string_view kSaveSignErr = "DevProxySave 参数验签错误";
inline constexpr std::string_view kVersionErr = "版本错误";
inline constexpr std::string_view kForbiddenArea = "受限制区域";
inline constexpr std::string_view kNotOnline = "对方不在线";

// 7201 and the second node-closed callback.
void ConnectProxy(Controller* c, const Packet& p, Message& m);
utils::Status DoConnectProxy(const go_protos::DeviceProxy& p);
void OffConnectProxy(const std::string& addr, const std::string& machineID, const std::string& devName,
                     int64_t connVer);

// 7202 and 7204, and the pushes they make.
void DevProxySave(Controller* c, const Packet& p, Message& m);
void BindTempProxyAddr(Controller* c, const Packet& p, Message& m);
void pushProxyData(const std::string& addr);
void PushNoticeAllProxy(const std::string& addr, const std::vector<go_protos::P2PMessageNotice>& notices);

// Whether a routed message may be handed on to a device of this node (the
// message centre's client relay guard): a push (14000) only from a cluster
// node whose own session brought it, as the device takes pushes only on
// this node's session; everything else passes.
bool PushRelayAllowed(const Message& m, const std::string& prevHop);

// 7205 to 7208.
void SendP2pMsgToNode(Controller* c, const Packet& p, Message& m);
void SendMediaMsgToNode(Controller* c, const Packet& p, Message& m);
void SetDeviceNotice(Controller* c, const Packet& p, Message& m);
void GetDeviceNotice(Controller* c, const Packet& p, Message& m);

// The wake-up of a registered device: pushes what the machine lacks of the
// user's own data and of the conversations named by friend-wake records,
// only where this node serves the address's cluster. addr: raw bytes.
void GetAllAwakeUser(const std::string& addr, const std::string& machineId, const go_protos::AddrMidRec& ver);

// The key store whose network key signs a device's offline record, and the
// password the node started with. An empty password falls back to the
// configured default. Never logged.
void SetNodeKeys(std::shared_ptr<keystore::adapter::KeystoreInterface> keys, std::string pwd);

// Deployment settings: the official account's address and the official
// group manager's address (Base58 texts; empty by default, exact match).
void SetOfficialAddresses(std::string account, std::string groupManager);

}  // namespace zelbim::chat::handler
