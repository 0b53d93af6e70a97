// The chain address as a byte string for the chain code: the key store's
// own AddressCoin under this package's name, and its builder.
//
// Values and pure functions: safe from any thread.
#pragma once

#include <string_view>

#include "keystore/v2/coin_address/address_coin.h"

namespace keystore::adapter::crypto {

// B58String, GetPre and Data come with the key store's type.
using AddressCoin = ::keystore::v2::coin_address::AddressCoin;

// The chain address of pubKey under pre, in the form the key store builds
// (the short layout in this build).
AddressCoin BuildAddr(std::string_view pre, std::string_view pubKey);

}  // namespace keystore::adapter::crypto
