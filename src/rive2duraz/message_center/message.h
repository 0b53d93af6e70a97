// The routed message of an area: a head of addresses and a body of content
// and identity, its wire forms, its two hash rules and the parsing of a
// received frame.
//
// A `Message` is a plain value owned by the task that builds, routes or
// handles it; it takes no lock. Tasks that send one message to several peers
// share its encodings read-only. The free functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/protos/message.pb.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

// Routing kinds: the packet id of the frame that carries a routed message,
// and (for some) the routing type read from its head.
inline constexpr uint64_t version_neighbor = 1;
inline constexpr uint64_t version_multicast = 2;
inline constexpr uint64_t version_search_super = 3;
inline constexpr uint64_t version_search_all = 4;
inline constexpr uint64_t version_p2p = 5;
inline constexpr uint64_t version_p2pHE = 6;
inline constexpr uint64_t version_vnode_search = 7;
inline constexpr uint64_t version_vnode_p2pHE = 8;
inline constexpr uint64_t version_multicast_sync = 9;
inline constexpr uint64_t version_multicast_sync_recv = 10;
inline constexpr uint64_t version_vnode_search_end = 11;
inline constexpr uint64_t version_p2p_onebyone = 12;
inline constexpr uint64_t version_vnode_search_end_onebyone = 13;
inline constexpr uint64_t version_vnode_p2pHE_onebyone = 14;
inline constexpr uint64_t version_vnode_search_onebyone = 15;
inline constexpr uint64_t version_search_super_onebyone = 16;
inline constexpr uint64_t version_message_recv = 17;
inline constexpr uint64_t version_node_search_onebyone = 18;

// An id of the head counts only when present and not empty.
inline bool HasId(const std::optional<std::string>& id) { return id && !id->empty(); }

struct Message {
  // Packet id (routing kind) of the frame it arrived in; set by parsing only.
  uint64_t msgid = 0;
  go_protos::MessageHead Head;
  // Absent after parsing until ParserContentProto.
  std::optional<go_protos::MessageBody> Body;
  // The body's encoding exactly as received; forwarding sends it unchanged.
  std::optional<std::string> DataPlus;
  // The own virtual node that handles or last routed the message. Local
  // only: never encoded, so it does not survive a round trip.
  std::string SelfVnodeId;

  // Whole record: Head and Body always written (empty when they hold
  // nothing), DataPlus only when not empty. The hashes are taken over it.
  std::string Proto() const;

  // A request's identity. A body that already has a Hash keeps it: that is
  // how a message is sent under a given hash. Otherwise both hashes are
  // cleared, a send counter is drawn when none is set, the create time is
  // stamped and Hash becomes SHA3-256 of the whole record.
  void BuildHash(const utils::Clock& clock = utils::RealClock());

  // A reply's identity: copies the request's create time, hash and send
  // counter, draws its own counter, stamps the reply time and sets ReplyHash
  // to SHA3-256 of the whole record with the request's Hash in place. A
  // reply that already has a ReplyHash is left alone.
  void BuildReplyHash(uint64_t createTime, std::string_view requestHash, uint64_t sendRand,
                      const utils::Clock& clock = utils::RealClock());

  // Decodes the body from DataPlus; without DataPlus nothing happens. On a
  // decoding error the message is unchanged.
  utils::Status ParserContentProto();
};

std::string HeadProto(const go_protos::MessageHead& head);
std::string BodyProto(const go_protos::MessageBody& body);

// Decodes the head of a received frame; the body stays encoded in DataPlus
// (always set, possibly empty). Empty ids and unknown fields are dropped, so
// a re-encoded head is canonical.
utils::Result<Message> ParserMessageProto(std::string_view head, std::string_view body, uint64_t packetId);

// True when RecvId, RecvSuperId, Sender and SenderSuperId all exist.
bool CheckHead(const go_protos::MessageHead& head);

}  // namespace rive2duraz::message_center
