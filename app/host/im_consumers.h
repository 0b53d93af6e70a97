// The host's consumers of the messaging requests that app nodes send to
// their proxy: profile uploads (700), private sends (706), group creations
// (80114), group texts (8194) and receipts (7090, answered only). The master of a request's cluster runs
// its consumer once the request is in the cluster's log. Each decodes the
// request as the service receives it, checks that the record is signed by
// the address it speaks for, stores it in the messaging database, hands it
// to the pushers of the receivers' devices and answers what the sender
// waits for.
//
// The consumers are plain functions of the request; safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "zelbim/common/consumer_param.h"
#include "utils/error.h"
#include "zelbim/protos/msg_ids.h"

namespace overlay_host {

using rive2duraz::message_center::Message;
using zelbim::common::ConsumerParam;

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

inline const utils::Error& kErrBadRequest = ::utils::ErrorConstant("request does not decode");
inline const utils::Error& kErrNotSigned = ::utils::ErrorConstant("record is not signed by the address it names");
inline const utils::Error& kErrNoStore = ::utils::ErrorConstant("no messaging database");
inline const utils::Error& kErrOlderProfile = ::utils::ErrorConstant("a newer profile is stored");
inline const utils::Error& kErrGroupExists = ::utils::ErrorConstant("group exists");
inline const utils::Error& kErrNoGroup = ::utils::ErrorConstant("group not found");
inline const utils::Error& kErrNotMember = ::utils::ErrorConstant("sender is not a member of the group");

// One answer: the reply id and its content; reply id 0 answers nothing.
struct Answer {
  uint64_t replyId = 0;
  std::string content;
};

// 700: the profile (a user message) signed by the key of its own address
// (To) replaces the stored one unless that has a higher version. Answers a
// RespBase, code 0 when stored.
Answer ConsumeProfile(const ConsumerParam& p);
// 706: a user message signed by its sender's own key. The request is routed
// to the sender's cluster and to the receiver's; each run stores it in the
// database of each party whose cluster is p.Vid (a repeat counts as
// stored), pushes it to the receiver's devices when the receiver's cluster
// is p.Vid, and answers "ok" or the refusal's text only when the sender's
// is.
Answer ConsumeSend(const ConsumerParam& p);
// 80114: a group whose profile is signed by its owner's or sender's key is
// stored with its members, and the creation's own group message (signed by
// that key, to the group) is appended to the group's messages; a repeat of
// the stored profile is taken without change, any other profile under a
// taken id refused. Then the group's push loop runs. Answers a RespBase,
// code 0 when stored.
Answer ConsumeCreateGroup(const ConsumerParam& p);
// 8194: a group text signed by its sender's key, the sender a member of the
// stored group, is appended to the group's messages and the group's push
// loop runs. Answers a RespBase, code 200 with the message's index (8 bytes
// little-endian) when stored.
Answer ConsumeGroupMsg(const ConsumerParam& p);
// 7090: a device's receipt for pushed messages. Nothing keeps receipts; the
// run in the cluster of the receipt's sender answers RespBase {0, "ok"}
// under 70901, which its sender waits for.
Answer ConsumeReceipt(const ConsumerParam& p);

using Consumer = Answer (*)(const ConsumerParam& p);
// The consumer of a request id; null for the others.
Consumer ConsumerOf(uint64_t msgId);

using ReplySender = std::function<utils::Status(const Message& request, uint64_t replyId, std::string_view content)>;
// Enters the four consumers in the pipeline's consumer table; each sends its
// answer through reply. False when an id already had an entry (that one
// stays).
bool RegisterConsumers(ReplySender reply);

}  // namespace overlay_host
