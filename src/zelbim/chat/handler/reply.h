// The answer side shared by the handlers: the reply send through the
// service's area and a RespBase that goes out on every way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::handler {

using rive2duraz::message_center::Message;

// SendP2pReplyMsg of the area's message centre; a failure (also a missing
// area) is logged as failure followed by a blank and the error text.
void SendReply(const Message& request, uint64_t replyId, std::string_view content,
               std::string_view failure = "SendP2pReplyMsg");

// The request's content (absent when the message carries none).
std::optional<std::string_view> ContentOf(const Message& m);
// Base58 text of the message's sender, empty when it names none.
std::string SenderText(const Message& m);

// Whether the sender (Base58 text) is one of the cluster manager's raft
// nodes; false without a cluster manager.
bool IsClusterNode(std::string_view senderText);

// A RespBase created with its starting code and sent when it goes out of
// scope, whichever way the handler leaves.
class RespReply {
 public:
  RespReply(const Message& m, uint64_t replyId, uint32_t code, std::string_view failure = "SendP2pReplyMsg")
      : m_(m), id_(replyId), failure_(failure) {
    resp.Code = code;
  }
  ~RespReply() { SendReply(m_, id_, resp.Marshal(), failure_); }
  RespReply(const RespReply&) = delete;
  RespReply& operator=(const RespReply&) = delete;

  void Set(uint32_t code, std::string msg) {
    resp.Code = code;
    resp.Msg = std::move(msg);
  }

  go_protos::RespBase resp;

 private:
  const Message& m_;
  uint64_t id_;
  std::string_view failure_;
};

}  // namespace zelbim::chat::handler
