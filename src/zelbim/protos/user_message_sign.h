// Signing form of UserMessage: the encoding of a copy that keeps only the
// covered fields, with Sign empty. Receivers verify against a fresh
// encoding, so the covered set and the encoder must stay as they are.
//
// Pure functions on caller-owned records: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {

// The bytes a UserMessage signature covers: From, To, EDPuk, CurPuk,
// Version, Content, Time, encrypt_token, admin_cru_puk, msg_type,
// member_version, ProxyId, hash, is_not_sign and gs_ver; Sign left empty.
std::string UserMessageSigningForm(const UserMessage& m);

// Signs the signing form with a 64-byte private key and stores Sign; Sign is
// left as it was for a key of another length.
utils::Status SignUserMessage(UserMessage& m, std::string_view private_key64);

// True when Sign verifies over the signing form under the 32-byte EDPuk.
// Does not tie EDPuk to From: that is the handler's check.
bool VerifyUserMessage(const UserMessage& m);

}  // namespace go_protos
