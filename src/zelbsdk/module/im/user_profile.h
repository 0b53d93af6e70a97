// User profiles at the messaging service: the upload of the user's own
// profile (request 700) for the node's identity, a locally held identity
// or caller-given keys; the fetch of another user's published profile
// (request 701); the domains bound to a node (request 190012). Each accepted
// call does its network work in a pool task of its own and queues one
// result record that carries the client's envelope back.
//
// Safe from any thread; the calls share nothing but the client queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelbim/bean/user_message.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im {

// The node's own identity: From stays empty, the envelope's backup type
// travels in Ext. True once the upload task has started.
bool updateUserInfo(int64_t version, std::string_view content, const GroupNode& own);
// A locally held identity: From = To = its address.
bool updateUserInfoWithApi(int64_t version, std::string_view content, const GroupNode& info);
// Caller-given keys: the profile's pubKey (X25519) and pubCurve (Ed25519)
// in hex, the 64-byte Ed25519 private key in hex; refused silently when one
// does not decode.
bool updateUserInfoWithApi2(int64_t version, std::string_view content, std::string_view NodeId,
                            const go_protos::UserInfoMsg& info, std::string_view pri);

// The published profile of addrNet (Base58). "reach": "true" for a profile
// signed by the address's own key, "false" for a service error or any
// other profile, empty when the service has none.
bool getUserinfoWithApi(std::string_view addrNet, std::string_view content);

// The domains bound to nodeAddr (Base58); "reach" "true" only for reply
// codes 0 and 200.
bool getNodeBindDomainWithApi(std::string_view content, std::string_view nodeAddr, int64_t version,
                              const GroupNode& info);

}  // namespace zelbsdk::module::im
