// What a node knows about another node of its area, and about itself:
// identity, reachability, addresses and ports, device data, the class under
// which the record is kept, and the live sessions to that node. Peers
// exchange records in the handshake and the discovery messages.
//
// A `Node` is shared between tasks: `Sessions` is guarded by the record's
// own lock; `IsSuper`, `Type` and the contact time are atomic; the other
// fields are written when the record is made or admitted and only read
// afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/session_store.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/protos/node.pb.h"
#include "utils/error.h"

namespace rive2duraz::nodestore {

using NodeClass = int32_t;
inline constexpr NodeClass Node_type_all = 0;         // a selector; no record is kept under it
inline constexpr NodeClass Node_type_logic = 1;       // holds a distance slot
inline constexpr NodeClass Node_type_client = 2;      // connected, not a logic neighbour
inline constexpr NodeClass Node_type_proxy = 3;       // reaches the overlay through this node
inline constexpr NodeClass Node_type_other = 4;       // never assigned
inline constexpr NodeClass Node_type_white_list = 5;  // kept whatever the distance rule says
inline constexpr NodeClass Node_type_oneByone = 6;    // ring neighbour

inline const utils::Error& kErrNodeNoIdInfo = ::utils::ErrorConstant("node record without IdInfo");

using engine::SessionPtr;

class Node {
 public:
  Node() = default;
  // A copy holds the fields and a snapshot of the sessions; it has a lock of
  // its own, so sessions added later go to one copy only.
  Node(const Node& o);
  Node& operator=(const Node& o);

  IdInfo Idinfo;  // named apart from its type
  std::string Addr;
  uint16_t TcpPort = 0;
  bool IsApp = false;
  int64_t MachineID = 0;
  std::string MachineIDStr;
  uint64_t Version = 0;
  bool SetGod = false;
  int64_t SetGodTime = 0;
  uint16_t QuicPort = 0;
  std::string DevName;
  int64_t ConnVer = 0;
  uint16_t WsPort = 0;
  uint16_t WssPort = 0;  // not on the wire

  bool GetIsSuper() const { return IsSuper.load() == 1; }
  void SetIsSuper(bool b) { IsSuper.store(b ? 1 : 0); }
  // Changed by the node manager under its table lock; read freely.
  NodeClass GetType() const { return Type.load(); }
  void SetType(NodeClass t) { Type.store(t); }

  // Refreshed by whichever task hears from the node, so kept atomically.
  void FlashOnlineTime() { lastContactTimestamp.store(std::chrono::system_clock::now()); }
  std::chrono::system_clock::time_point GetOnlineTime() const { return lastContactTimestamp.load(); }

  void AddSession(SessionPtr ss);
  std::vector<SessionPtr> GetSessions() const;
  // Drops every session with the index of ss; true when one was dropped.
  bool RemoveSession(const engine::Session& ss);
  // A session whose index differs from that of ss is held.
  bool CheckHaveOtherSessions(const engine::Session& ss) const;

  go_protos::Node ToWire() const;
  std::string Proto() const;

 private:
  std::atomic<uint32_t> IsSuper{0};
  std::atomic<std::chrono::system_clock::time_point> lastContactTimestamp{};  // unset until admitted
  std::atomic<NodeClass> Type{Node_type_all};
  mutable std::shared_mutex Lock;
  std::vector<SessionPtr> Sessions;  // guarded by Lock
};

using NodePtr = std::shared_ptr<Node>;

// One wire record per record, same order; the caller wraps them in a
// `NodeRepeated`.
std::vector<go_protos::Node> NodeSliceProto(const std::vector<NodePtr>& nodes);

// A record from its wire form: the identity as `ParseIdInfo` takes it, ports
// cut to their low 16 bits, class 0, no sessions. A wire record without
// IdInfo is refused. No trust check.
utils::Result<Node> NodeFromWire(const go_protos::Node& wire);
utils::Result<Node> ParseNodeProto(std::string_view bytes);
// The records of a `NodeRepeated`, without SetGodTime and ConnVer (they stay
// 0); no bytes give an empty list. A list entry without IdInfo fails the
// whole list, since a sender that drops identities is not to be trusted with
// the rest.
utils::Result<std::vector<Node>> ParseNodesProto(std::optional<std::string_view> bytes);

}  // namespace rive2duraz::nodestore
