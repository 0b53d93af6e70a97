// Logins by QR code (17000), clearing a machine's login at the push server
// (21003), the empty client-information answer (21004) and the register of
// files users deleted (22001, 22002). All answer under 70021.
//
// Handlers of the message centre: each runs in its message's task.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelbim/chat/common/handler.h"
#include "zelbim/chat/handler/msg_ids.h"

namespace zelbim::chat::handler {

using common::Controller;
using common::Message;
using common::Packet;


// The used QR codes of a user: a set in the user's database.
inline constexpr std::string_view kUsedQrKey = "\x23";
// The deleted-file register: a hash in the all-nodes database.
inline constexpr std::string_view kDelFileKey = "1delfile";

// Refusal texts of ours.
inline constexpr std::string_view kQrUsed = "QR已使用";
inline constexpr std::string_view kScanReplay = "扫码登录 重复请求";
inline constexpr std::string_view kScanUndecodable = "扫码登录 消息解析失败";
inline constexpr std::string_view kScanBadSign = "签名验证失败";
inline constexpr std::string_view kNoMachine = "ClearLoginInfo 缺少机器号";
inline constexpr std::string_view kClusterOnly = "只接受集群节点的请求";

void ScanLogin(Controller* c, const Packet& p, Message& m);        // 17000
void ClearLoginInfo(Controller* c, const Packet& p, Message& m);   // 21003
void ReqClientInfoes(Controller* c, const Packet& p, Message& m);  // 21004
void UpdateDelFile(Controller* c, const Packet& p, Message& m);    // 22001
void RemoveDelFile(Controller* c, const Packet& p, Message& m);    // 22002

}  // namespace zelbim::chat::handler
