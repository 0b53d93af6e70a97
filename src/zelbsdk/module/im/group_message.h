// Group user messages: the signed message bodies, the opening of received
// group messages (version 0 under a group secret, version 1 under the
// group-address key), the builds of group messages for the node's own
// identity and for caller-given keys, and small helpers on group records.
//
// The functions hold no state of their own (the group secrets live in
// GroupSecrets; the password cache is a locked map): safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/module/im/group_secrets.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::module::im {

inline constexpr int64_t MsgTypeGroupMsg = 20;

inline const ::utils::Error kErrEmptyBody{"group message: the envelope has no body"};
inline const ::utils::Error kErrPrivateKeySize{"group message: the private key is not 64 bytes"};
inline const ::utils::Error kErrNoDistribution{"group message: no distribution record could be made"};

// The outcome of a group message build: the result record for the client
// queue (absent when the input was refused before it was made), the signed
// message (absent on failure) and the error.
struct GroupBuild {
  std::optional<utils::P2PMessage> record;
  std::optional<go_protos::UserMessage> message;
  ::utils::Status status;
};

// The AES key of the version-1 form: the first and the last 16 bytes of the
// raw group address (the address itself for 32 bytes; shorter addresses are
// doubled). Anyone who knows the group address can make it, so this form
// hides a message from casual view only; peers rely on it, so it stays.
std::string GroupAddressKey(std::string_view address);

// A result record from and to an identity itself ("reach" "false", its two
// public keys in hex, the local time).
utils::P2PMessage IdentityRecord(const rive2duraz::nodestore::IdInfo& id, int64_t p2pType, std::string_view content);

// Signed group user message bodies. Version and client time are msgid; the
// message is signed over its signing form while Sign is empty. retry 1 marks
// MemberVersion 200.
//
// The node's own identity (or a locally held one): the bufMsg's Content and
// Ext are taken; a signing failure is returned.
::utils::Result<go_protos::UserMessage> buildSendGroupBodyV2(const GroupNode& node, int64_t msgid,
                                                            std::string_view addrto, std::string_view groupId,
                                                            const go_protos::UserMessage& bufMsg, int64_t msgType,
                                                            std::string_view adminCurPuk,
                                                            std::string_view encryptToken, int64_t retry,
                                                            std::string_view machineId);
::utils::Result<go_protos::UserMessage> buildSendGroupBodyWithApi(const GroupNode& info, int64_t msgid,
                                                                 std::string_view addrto, std::string_view groupId,
                                                                 std::string_view content, int64_t msgType,
                                                                 std::string_view adminCurPuk,
                                                                 std::string_view encryptToken, int64_t retry,
                                                                 std::string_view machineId);
// Caller-given keys; priKey is the 64-byte Ed25519 private key.
go_protos::UserMessage buildSendGroupBodyWithApi2(std::string_view addrNet, std::string_view EPub,
                                                  std::string_view curPub, std::string_view priKey, int64_t msgid,
                                                  std::string_view addrto, std::string_view groupId,
                                                  std::string_view content, int64_t msgType,
                                                  std::string_view adminCurPuk, std::string_view encryptToken,
                                                  int64_t retry, std::string_view machineId, int64_t gsVer,
                                                  const go_protos::GsModel* gsmodel);

// Opening: on success Content holds the plaintext.
::utils::Status saveGsAndDecryptMessage(GroupSecrets& secrets, go_protos::UserMessage& v);
::utils::Status decryptMessageV1(go_protos::UserMessage& v);

// The version-1 build for the node's own identity (join applications).
GroupBuild getSendGroupMsgBodyV2(const GroupNode& node, std::string_view contentByte, std::string_view toAddr,
                                 int64_t genre, int64_t p2pType, std::string_view machineId);

// True when the profile's signature verifies under its own Edpuk and that
// key is the owner's or the sender's (AddressNet of Edpuk). Sign is taken
// out of the record in every case.
bool veriftyGroupInfoSign(go_protos::GroupInfo& info);

// Base64 text of the envelope's encoding.
std::string groupBufMsgToBase64(const go_protos::GroupBufMsg& msg);

// Drops the cached password of a raw group address.
void RemoveGroupPasswd(std::string_view groupAddress);

}  // namespace zelbsdk::module::im
