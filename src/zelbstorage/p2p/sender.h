// Requests to the storage nodes responsible for a 32-byte key: the nodes
// are found (an overlay search, or the proxy's lookup), each is sent the
// same request over its virtual id, and an answer is accepted only when a
// majority of them gave answers with the same vote key.
//
// A `Sender` is one request; SendAndGetByMajor may run in any number of
// tasks at once, each with its own sender. The node lookup and the per-node
// send can be replaced (WithNodeLookup, WithNodeSend) for tests; the defaults
// go through the client's `Area` handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace zelbstorage::p2p {

using std::chrono::nanoseconds;

inline const utils::Error& kErrNoFound = ::utils::ErrorConstant("no found");
inline const utils::Error& kErrP2pClosed = ::utils::ErrorConstant("p2p has closed");

inline constexpr int FileNodeCount = 4;
inline constexpr int KvNodeCount = 5;
inline constexpr std::chrono::seconds kProxyLookupWait{20};

// A storage node to ask.
struct Node {
  std::string RealId;  // the node's address
  std::string VId;     // its virtual id (32 bytes)
  bool operator==(const Node&) const = default;
};

using Nodes = std::vector<Node>;
using Answer = std::optional<std::string>;

// Set after the first wait for the overlay's virtual nodes to be
// autonomous; later lookups and sends do not wait again.
inline std::atomic<bool> waitAutonomyFinishVnode{false};

struct Sender {
  using CheckKey = std::function<std::string(std::string_view answer)>;
  using NodeLookup = std::function<utils::Result<Nodes>(std::string_view id, int num, std::string_view tag)>;
  using NodeSend = std::function<utils::Result<Answer>(const Sender&, const Node&, nanoseconds)>;

  uint64_t messageId = 0;
  std::shared_ptr<const std::string> content;
  std::string vid;  // the own discovery virtual node; empty without an overlay
  int nums = FileNodeCount;
  CheckKey genCheckKey;
  std::function<bool(std::string_view)> CustomValidate;  // never set or used

  NodeLookup lookup;  // GetNodes unless replaced
  NodeSend send;      // SendWaitRequest unless replaced
  // Called after a node task has queued its result (tests script arrival
  // orders with it).
  std::function<void(size_t nodeIndex)> afterQueued;

  // One node's answer.
  utils::Result<Answer> SendWaitRequest(const Node& node, nanoseconds duration) const;
  // The answer of a majority of the nodes nearest addr, none when no answer
  // reached the threshold; an error only when at least the threshold of
  // nodes failed (the first of them) or the lookup failed.
  utils::Result<Answer> SendAndGetByMajor(std::string_view addr, nanoseconds duration, std::string_view tag) const;
};

using Option = std::function<void(Sender&)>;
Option WithNums(int n);
Option WithGenCheckKey(Sender::CheckKey f);
Option WithNodeLookup(Sender::NodeLookup f);
Option WithNodeSend(Sender::NodeSend f);
Option WithAfterQueued(std::function<void(size_t)> f);

Sender NewSender(uint64_t messageId, std::shared_ptr<const std::string> content, std::vector<Option> opts = {});

// The default vote key: the 32 bytes of the answer's SHA3-256.
std::string DefaultCheckKey(std::string_view answer);
// (n + 1) / 2 below three nodes, (n + 2) / 2 from three on.
int MajorThreshold(int n);

utils::Result<Nodes> GetNodes(std::string_view id, int num, std::string_view tag);
utils::Result<Nodes> GetNodesByProxy(std::string_view id, int num, std::string_view tag, std::string_view netId);

// The proxy lookup's question and answer (JSON; bytes as standard Base64).
std::string RequestGetNodeJson(std::string_view id, int num, std::string_view tag, std::string_view netId);
// Undecodable text gives no nodes.
Nodes ParseResponseNodes(std::string_view json);

}  // namespace zelbstorage::p2p
