// The send operations of an area's message centre: each builds a routed
// message that starts at this node (the standard sender fields, its hash)
// and hands it to routing; a message that routing keeps here is delivered
// to the local handler in the caller's thread.
//
// `Sends` is safe to share between threads; it keeps no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/router.h"
#include "rive2duraz/message_center/routing.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

// What a routed request without a wait did.
struct SentMsg {
  Message msg;
  bool sent = false;
  bool stayed = false;  // routing kept it here; it went to the local handler
};

class Sends : public Sender {
 public:
  Sends(Routing& routing, Router& router) : routing_(routing), router_(router) {}

  // Point to point under a given hash (a fresh one when empty).
  utils::Status SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                             std::string_view content, std::string_view hash) override;
  // Point to point; a message to this node's own id goes straight to the
  // local handler.
  utils::Result<SentMsg> SendP2pMsg(uint64_t msgId, const std::string& recvId, std::string_view content);
  // The answer to a received request, carrying the request's hash.
  utils::Status SendP2pReplyMsg(const Message& request, uint64_t msgId, std::string_view content);

  // Local delivery of a message that stays on this node.
  void magneticSelf(Message& m);

  // Sender, SenderSuperId (own id on a super node, else the super peer) and
  // SenderMachineID of a message this node originates.
  void SetSenderFields(go_protos::MessageHead& head) const;
  // "node offline" when the area has no connection at all.
  utils::Status CheckOnline() const;

 private:
  Routing& routing_;
  Router& router_;
};

}  // namespace rive2duraz::message_center
