#include "zelbim/chat/common/reply_receivers.h"

#include "rive2duraz/message_center/flood/flood.h"

namespace zelbim::chat::common {
namespace {

void ReplyToWaiter(const Message& m) {
  if (!m.Body) return;
  rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

}  // namespace

void GetDefineDataBack(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetUserInfo_recv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetUserInfoOnly_recv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void SendmsghandlerRecv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetNodeIdRecv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetAddrDataRecv_H(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }

void CloseOnlineMachine(Controller*, const Packet&, Message&) {}

}  // namespace zelbim::chat::common
