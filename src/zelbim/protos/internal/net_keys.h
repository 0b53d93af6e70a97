// The one step every key-store signer of this module shares: unlock the
// network key pair with the password. Private to zelbim_protos.
//
// Stateless; safe from any thread as far as the key source is.
#pragma once

#include <string_view>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/config/error_record.h"
#include "zelbim/protos/envelope_sign.h"

namespace go_protos::internal {

// The pair behind pwd. A key-store failure (40005 for a wrong password,
// 40011 without one) is logged as its record's text and returned unchanged.
keystore::v2::config::CodeResult<keystore::v1::crypto::Ed25519Keys> UnlockNetKeys(const NetKeySource& keys,
                                                                                  std::string_view pwd);

}  // namespace go_protos::internal
