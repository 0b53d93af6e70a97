// The host's consumers of the messaging requests that app nodes send to
// their proxy: profile uploads (700), private sends (706), group creations
// (80114) and group texts (8194). Each decodes the request as the service
// receives it, checks that the record is signed by the address it speaks
// for, stores it in the messaging database and answers what the sender
// waits for. Nothing is delivered onwards from here.
//
// The consumers are plain functions of the request; safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "utils/error.h"
#include "zelbim/protos/msg_ids.h"

namespace overlay_host {

using rive2duraz::message_center::Message;

// The reply receivers the node binds for these answers.
inline constexpr uint64_t kProfileReplyId = zelbim::msgid::MSGID_GlobalBusiness_recv;
inline constexpr uint64_t kSendReplyId = 7061;  // the private send's receiver
inline constexpr uint64_t kGroupReplyId = zelbim::msgid::MSGID_imnew_group_recv;

// What the private send's sender takes as stored.
inline constexpr std::string_view kSendStored = "ok";
// The answer code of a stored group text.
inline constexpr uint32_t kGroupMsgStored = 200;
// The refusal code of a RespBase answer.
inline constexpr uint32_t kRefused = 500;

inline const utils::Error kErrBadRequest{"request does not decode"};
inline const utils::Error kErrNotSigned{"record is not signed by the address it names"};
inline const utils::Error kErrNoStore{"no messaging database"};
inline const utils::Error kErrOlderProfile{"a newer profile is stored"};
inline const utils::Error kErrGroupExists{"group exists"};
inline const utils::Error kErrNoGroup{"group not found"};
inline const utils::Error kErrNotMember{"sender is not a member of the group"};

// One answer: the reply id and its content.
struct Answer {
  uint64_t replyId = 0;
  std::string content;
};

// 700: the profile (a user message) signed by the key of its own address
// (To) replaces the stored one unless that has a higher version. Answers a
// RespBase, code 0 when stored.
Answer ConsumeProfile(const Message& m);
// 706: a user message signed by its sender's own key is stored in the
// sender's database (a repeat counts as stored). Answers "ok", or the
// refusal's text.
Answer ConsumeSend(const Message& m);
// 80114: a group whose profile is signed by its owner's or sender's key is
// stored with its members; a repeat of the stored profile is taken without
// change, any other profile under a taken id refused. Answers a RespBase,
// code 0 when stored.
Answer ConsumeCreateGroup(const Message& m);
// 8194: a group text signed by its sender's key, the sender a member of the
// stored group, is appended to the group's messages. Answers a RespBase,
// code 200 with the message's index (8 bytes little-endian) when stored.
Answer ConsumeGroupMsg(const Message& m);

using Consumer = Answer (*)(const Message& m);
// The consumer of a request id; null for the others.
Consumer ConsumerOf(uint64_t msgId);

using ReplySender = std::function<utils::Status(const Message& request, uint64_t replyId, std::string_view content)>;
// Enters the four consumers in the pipeline's table; each sends its answer
// through reply. False when an id already had an entry (that one stays).
bool RegisterConsumers(ReplySender reply);

}  // namespace overlay_host
