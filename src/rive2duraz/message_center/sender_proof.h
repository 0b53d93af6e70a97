// Who a received message proves to come from. A routed head is not signed,
// so its Sender is taken as the sender only when the frame came on that
// node's own session (the handshake proved the id), when the encrypted
// channel opened it, or when it never left this process.
#pragma once

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/message_center/message.h"

namespace rive2duraz::message_center {

// Kind 6 reaches a handler only once the pipe of the head's sender decrypted
// it; a message that stays on this node comes with an empty packet.
inline bool SenderProven(const engine::Packet& p, const Message& m) {
  if (p.MsgID == version_p2pHE) return true;
  if (!p.Session) return p.MsgID == 0;
  return HasId(m.Head.Sender) && p.Session->GetName() == *m.Head.Sender;
}

}  // namespace rive2duraz::message_center
