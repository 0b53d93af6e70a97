// The reply receivers: each hands the message's content to the request
// waiting under the message's hash; a reply nobody waits for is dropped.
#pragma once

#include "zelbim/chat/common/handler.h"

namespace zelbim::chat::common {

void GetDefineDataBack(Controller* c, const Packet& p, Message& m);
void GetUserInfo_recv(Controller* c, const Packet& p, Message& m);
void GetUserInfoOnly_recv(Controller* c, const Packet& p, Message& m);
void SendmsghandlerRecv(Controller* c, const Packet& p, Message& m);
void GetNodeIdRecv(Controller* c, const Packet& p, Message& m);
void GetAddrDataRecv_H(Controller* c, const Packet& p, Message& m);

// 23002: taken and nothing done.
void CloseOnlineMachine(Controller* c, const Packet& p, Message& m);

}  // namespace zelbim::chat::common
