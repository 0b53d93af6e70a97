// The build of the group user message that every group operation sends:
// the client's command envelope encrypted under a per-message key or under
// the group secret of a version, signed, with the distribution record of
// the secret when members are given. The send itself goes through the
// messaging request API.
//
// Safe from any thread: the builds share only the client-time counter and
// the group secrets, which lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelbsdk/module/im/group_message.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im {

// Caller-given keys: node id (Base58), Ed25519 public key, X25519 public key
// and 64-byte Ed25519 private key (hex texts), the envelope (Base64), the
// group address (Base58). Version 0 uses a per-message key; version n a
// stored group secret. Members given: the secret is handed to them.
GroupBuild getSendGroupMsgBodyWithApi2(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                                       std::string_view curPubKey, std::string_view priKey,
                                       std::string_view content, std::string_view groupAddr, int64_t p2pType,
                                       std::string_view machineId, const std::vector<GroupMember>& members,
                                       int64_t gsVer);

// The proxy connection's online check and reconnection, set by whoever
// owns the connection; unset, nothing is checked.
struct ConnectionHooks {
  std::function<bool()> CheckOnline;
  std::function<std::string()> ReConnect;  // its outcome, for the log
};
void SetConnectionHooks(ConnectionHooks hooks);
// After a failed request: reconnects when the node is not online.
void ReconnectWhenOffline();

// The group send: the highest stored version's secret (per-message key when
// none), request 8194; true when the service answered 200. One result goes
// on the client queue after the send, "reach" "true" or "false".
bool sendGroupMsg4WithApi(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                          std::string_view curPubKey, std::string_view priKey, std::string_view content,
                          std::string_view groupAddr, int64_t p2pType, std::string_view machineId);

// The messaging data model's encoding of a group user message, as the
// service reads it from raw_content (the content also in raw_content).
std::string GroupMessageProto(const go_protos::UserMessage& m);

// A locally held identity (key store and identity record): always a
// per-message key; "to" of the record names the identity itself.
GroupBuild getSendGroupMsgBodyWithApi(const GroupNode& info, std::string_view content, std::string_view groupAddr,
                                      int64_t p2pType, std::string_view machineId);

}  // namespace zelbsdk::module::im
