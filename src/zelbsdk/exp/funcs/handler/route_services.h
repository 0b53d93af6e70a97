// What the message, chat, profile and contact routes reach beyond the SDK
// entries they call directly: the table of held identities, the mnemonic
// export of a held identity, the receipt entries and the clock. Set once at
// start-up (tests set their own); an unset lookup finds no identity, unset
// receipt entries are the SDK's own, an unset clock is the system clock.
//
// SetRouteServices may race with running routes: each route takes one copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelbsdk/module/im/group_secrets.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"

namespace zelbsdk::exp::funcs::handler {

inline constexpr std::string_view kMsgNodeInfoEmpty = "node info is empty";
inline constexpr std::string_view kMsgExportMnemonicFail = "Export Mnemonic fail";
inline constexpr std::string_view kMsgEncodeContentFail = "encode content fail";

using HeldNode = std::shared_ptr<const module::im::GroupNode>;

struct RouteServices {
  // The held identity under a Base58 id; null when there is none.
  std::function<HeldNode(std::string_view id)> FindNode;
  // The mnemonic of the identity's keystore in use; none on failure.
  std::function<std::optional<std::string>(const module::im::GroupNode& node)> ExportMnemonic;
  // Receipts of message data for a held identity, and under caller keys.
  // Null when no entry is reachable (tests).
  std::function<bool(const std::string& content, const HeldNode& node)> MessageDataRecvWithApi;
  std::function<bool(const std::string& content, const go_proto::P2PFriendInfo& from,
                     const go_proto::P2PFriendInfo& to, std::string_view priKey)>
      MessageDataRecvWithApi2;
  // Unix time in milliseconds.
  std::function<int64_t()> NowMillis;
};

void SetRouteServices(RouteServices s);
RouteServices GetRouteServices();

}  // namespace zelbsdk::exp::funcs::handler
