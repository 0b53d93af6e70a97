// The message-data bundle on its way to the client: its encrypted parts
// opened in place (group messages, single messages, address data, login
// and proxy notices, pending uploads), the receipts of its single messages
// regenerated, and the bundle handed over as a push on `CH` or as a load
// page of the local client store.
//
// Safe from any thread: the only state is the process-wide conversation-key
// cache (a locked map) and the held paid messages in the local store, whose
// bound is kept under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im {

inline constexpr std::string_view GroupCmdUpdateIGNOREMSG = "GroupCmdUpdateIGNOREMSG";
// Single messages of this type wait for a key of their own.
inline constexpr int64_t kMsgTypePaid = 44;
inline constexpr std::chrono::hours kPaidMaxAge{24 * 7};
// Paid messages held in the local store at most; the oldest go first.
inline constexpr size_t kMaxHeldPaidMessages = 10000;
// The local-store sorted set of held paid message keys, by client time.
inline constexpr std::string_view kHeldPaidIndexKey = "held_paid_msgs";

// What opening a bundle needs of the node.
struct CommonDataDeps {
  std::shared_ptr<const GroupNode> node = LiveNode();
  GroupSecrets* secrets = &NodeGroupSecrets();
  const ::utils::Clock* clock = &::utils::RealClock();
  size_t maxHeldPaid = kMaxHeldPaidMessages;
};

// The 4-byte content hash: h = h * 65599 + code point over the UTF-8 text
// (bad bytes count as U+FFFD), wrapping; low 32 bits of |h|, little-endian.
std::string GetSingleHKey(std::string_view data);
std::string getSingleHKey(std::string_view data);

// Opens the bundle in place. A single message is delivered only when its
// signature verifies under its EDPuk and that key is From's; receipts cover
// what was delivered and what can never be (too old, bad signature, content
// that does not open), not what failed for a passing reason (profile fetch,
// key agreement), so the service pushes those again.
void parseCommonData(go_protos::MessageData& bundle, const CommonDataDeps& deps = {});
// Hands the opened bundle over by its Addr: "1" and "2" are load pages of
// the local client store ("2" also marks it read and asks for the user's
// data, request 19005); anything else goes on `CH` as a push.
void formatCommonMsgAndToSdk(const go_protos::MessageData& bundle, const CommonDataDeps& deps = {});

// Address-data items decrypted under the node's self key.
void parseAddrDataList(go_protos::NewAddressDataList* list, const GroupNode& node);
// Each body unwrapped from its envelope; the first failure stops (returned).
::utils::Status parseTobeUploadData(std::vector<go_protos::ToBeUploadData>& list);
// Notices of type 3 (authorised login) and 4 (proxy bindings) decrypted.
void parseAuthLoginData(std::vector<go_protos::P2PMessageNotice>& list, const GroupNode& node);

// Receipts of single messages; From and To longer than 40 bytes are Base58
// text and go back to raw addresses.
std::vector<go_protos::SingleMessageRecv> RcvSingleMsg(const std::vector<go_protos::UserMessage>& list);
// Conversation states of received messages (From not ownB58), each with its
// mirror.
std::vector<go_protos::ChatMsgState> RcvSingleSentMsg(const std::vector<go_protos::UserMessage>& list,
                                                      std::string_view ownB58);

}  // namespace zelbsdk::module::im
