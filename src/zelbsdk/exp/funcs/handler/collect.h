// Message data pushed by the network: `ParseCollectMsg` logs which chat
// messages a push carries (ids and lengths, never the texts), hands the
// opened bundle to the current websocket session, and acknowledges it:
// receipts for the pending uploads (command "81") and the answer to the
// list of online machines (messaging request 23003). `FormatAddr` is the key
// of a pair of user ids.
//
// Safe from any thread; each push is handled in tasks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbsdk::exp::funcs::handler {

// The SDK core and messaging-client entries the push handling calls. Set
// once at start-up, before the client-queue reader starts; until then each
// answers that it is not available.
struct PushServices {
  // The SDK core's receipt entry: Base64 envelope → DataInfo result text.
  std::function<std::string(const std::string& content)> MessageDataRecv;
  // Messaging request 23003 to the user's server node; the send error only.
  std::function<::utils::Status(const std::string& userAddr, const std::string& content)> OnlineMachineRcv;
  // The node's own address bytes (the identity record's Id).
  std::function<std::string()> SelfId;
};

inline const ::utils::Error kErrServiceNotStarted{"service not started"};

void SetPushServices(PushServices s);

// Handles one push: the bytes of an encoded messaging MessageData.
void ParseCollectMsg(const std::string& content);

// Sends the receipts (an encoded messaging MessageDataRecv) as command "81".
void MessageDataRecv(const std::string& data);

// Answers an online-machine list.
void onlineMachineRcvWithApi(int64_t cmd, const std::string& hash);

// The key of the pair of user ids a and b, the same whichever comes first.
std::string FormatAddr(std::string_view a, std::string_view b);

}  // namespace zelbsdk::exp::funcs::handler
