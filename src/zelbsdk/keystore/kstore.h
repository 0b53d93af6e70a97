// The SDK's handle on the node's key-store file "wallet.bin": opened or
// created once at start, then used for the four key operations of the SDK
// and the front, each for a keystore chosen by index and unlocked with a
// password.
//
// A Kstore is a small value sharing one wallet, which guards itself; it is
// used from many tasks at once. Passwords and keys are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/v2/wallet.h"
#include "utils/error.h"

namespace zelbsdk::keystore {

struct Kstore {
  ::keystore::v2::WalletPtr Wallet;

  // 128 lower-case hex digits of the 64-byte network private key, or
  // nothing.
  std::optional<std::string> ExportImPrivateKey(int64_t index, std::string_view pwd) const;
  std::optional<std::string> ExportMnemonic(int64_t index, std::string_view pwd) const;

  struct Signed {
    std::string publicKey;  // network public key
    std::string signature;  // 64 bytes
  };
  // Errors carry the key store's {"c":..,"m":..} text.
  ::utils::Result<Signed> Sign(int64_t index, std::string_view data, std::string_view pwd) const;
  // X25519 of the keystore's DH private key and the peer key; empty (and no
  // error) for a low-order peer key.
  ::utils::Result<std::string> KeyExchange(int64_t index, std::string_view peerKey, std::string_view pwd) const;
};

// Loads the file at path, or creates it with a first keystore (seed and
// coin-address password pwd, network and DH password impwd) when there is
// none. A file that exists but cannot be loaded is an error and is left as
// it is. `stretch` replaces the password stretching (tests).
::utils::Result<Kstore> NewKstore(const std::string& path, const std::string& prefix, std::string_view pwd,
                                  std::string_view impwd,
                                  std::shared_ptr<const ::keystore::v2::KeyStretch> stretch = nullptr);

}  // namespace zelbsdk::keystore
