// The answer side shared by the handlers: the reply send through the
// service's area, a RespBase that goes out on every way out, and the sender
// tests of requests that carry no signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::handler {

using rive2duraz::message_center::Message;

// SendP2pReplyMsg of the area's message centre; a failure (also a missing
// area) is logged as failure followed by a blank and the error text.
void SendReply(const Message& request, uint64_t replyId, std::string_view content,
               std::string_view failure = "SendP2pReplyMsg");
// The same with an encoded RespBase.
void SendReply(const Message& request, uint64_t replyId, const go_protos::RespBase& resp,
               std::string_view failure = "SendP2pReplyMsg");

// The request's content (absent when the message carries none).
std::optional<std::string_view> ContentOf(const Message& m);
// Base58 text of the message's sender, empty when it names none.
std::string SenderText(const Message& m);

// Refusal of a request whose sender is neither the address it names nor a
// cluster node.
inline constexpr std::string_view kSenderRefused = "发送者无权操作";

// The sender is the address named by addrB58, or one of the cluster
// manager's raft nodes (none without a cluster manager), and the head's
// Sender is proven (its own session, the encrypted channel or this
// process): these requests carry no signature.
bool SenderIsOrCluster(const rive2duraz::engine::Packet& p, const Message& m, std::string_view addrB58);
// The head's Sender is proven and one of the cluster manager's raft nodes.
bool ProvenClusterNode(const rive2duraz::engine::Packet& p, const Message& m);
// True, with an error line naming the handler, when the head's Sender is
// not proven. Such a request is dropped unanswered: an answer would go to
// the node it names, through whatever proxy the head names.
bool Unproven(const rive2duraz::engine::Packet& p, const Message& m, std::string_view handler);

// A RespBase created with its starting code and sent when it goes out of
// scope, whichever way the handler leaves.
class RespReply {
 public:
  RespReply(const Message& m, uint64_t replyId, uint32_t code, std::string_view failure = "SendP2pReplyMsg")
      : m_(m), id_(replyId), failure_(failure) {
    resp.Code = code;
  }
  ~RespReply() {
    if (!silent_) SendReply(m_, id_, resp, failure_);
  }
  RespReply(const RespReply&) = delete;
  RespReply& operator=(const RespReply&) = delete;

  // Nothing goes out after all.
  void Silence() { silent_ = true; }
  void Set(uint32_t code, std::string msg) {
    resp.Code = code;
    resp.Msg = std::move(msg);
  }

  go_protos::RespBase resp;

 private:
  const Message& m_;
  uint64_t id_;
  std::string_view failure_;
  bool silent_ = false;
};

}  // namespace zelbim::chat::handler
