// The key manager of the first key-store version: the BIP-32 tree of a
// mnemonic with the first version's path texts and account argument, and
// the first-version chain address of a key. Used only to convert addresses.
//
// A KeyManager's cache is guarded by its own mutex; a BipKey is a value.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/v1/derivation/bip32.h"
#include "keystore/v1/derivation/bip39.h"
#include "utils/error.h"

namespace keystore::v2 {

inline constexpr uint32_t PurposeBIP44 = 0x8000002C;  // 44'

struct V1AddrKeys {
  std::string addr;
  std::string puk;  // 32 bytes
  std::string prk;  // 64 bytes: seed then public key
};

struct BipKey {
  std::string path;
  v1::derivation::ExtendedKey Bip32Key;

  // The Ed25519 pair seeded with the private key and its first-version address.
  utils::Result<V1AddrKeys> CreateAddr(std::string_view AddrPre) const;
};

class KeyManager {
 public:
  explicit KeyManager(std::string mnemonic) : mnemonic_(std::move(mnemonic)) {}

  const std::string& mnemonic() const { return mnemonic_; }
  std::string GetSeed() const;
  utils::Result<v1::derivation::ExtendedKey> GetMasterKey();
  // purpose and coinType carry the hardened bit; account does not.
  utils::Result<v1::derivation::ExtendedKey> GetPurposeKey(uint32_t purpose);
  utils::Result<v1::derivation::ExtendedKey> GetCoinTypeKey(uint32_t purpose, uint32_t coinType);
  utils::Result<v1::derivation::ExtendedKey> GetAccountKey(uint32_t purpose, uint32_t coinType, uint32_t account);
  utils::Result<v1::derivation::ExtendedKey> GetChangeKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                                          uint32_t change);
  utils::Result<BipKey> GetKey(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change,
                               uint32_t index);

 private:
  std::optional<v1::derivation::ExtendedKey> Lookup(const std::string& path) const;
  utils::Result<v1::derivation::ExtendedKey> Child(const std::string& path,
                                                   utils::Result<v1::derivation::ExtendedKey> parent,
                                                   uint32_t number);

  const std::string mnemonic_;
  const std::string passphrase_;  // always empty
  mutable std::mutex mux_;
  std::map<std::string, v1::derivation::ExtendedKey, std::less<>> keys_;  // guarded by mux_
};

// The manager of the mnemonic of `Seeds` decrypted under pwd (IV Salt). A
// seed that does not decrypt or make a mnemonic gives an empty mnemonic.
KeyManager GeneratePrivate(std::string_view Seeds, std::string_view pwd, std::string_view Salt,
                           v1::derivation::Wordlist MnemonicLang);

}  // namespace keystore::v2
