/*
 * Derives BIP-32 keys of a mnemonic level by level and turns a leaf key into a first-version
 * address. Each getter looks its path up in the cache and, on a miss, asks the getter one level up
 * and hands the result to Child, down to the master key made from the BIP-39 seed. The mutex is
 * held only for single cache reads and writes, never across a derivation.
 */
#include "keystore/v2/key_manager.h"

#include <fmt/format.h>

#include "keystore/v1/crypto/address_v1.h"
#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/curve25519.h"

namespace keystore::v2 {

namespace derivation = v1::derivation;
using derivation::ExtendedKey;

namespace {

constexpr uint32_t kHardened = 0x80000000u;

// The first version printed hardened levels without their hardened bit.
uint32_t Plain(uint32_t n) { return n - kHardened; }

}  // namespace

// The 32-byte BIP-32 private key serves as the Ed25519 seed, so the same path gives the same pair
// and address each time.
utils::Result<V1AddrKeys> BipKey::CreateAddr(std::string_view AddrPre) const {
  std::string seed(Bip32Key.key.begin(), Bip32Key.key.end());
  auto keys = v1::crypto::Ed25519FromSeed(seed);
  if (!keys) return utils::Fail(keys.error());
  return V1AddrKeys{v1::crypto::BuildAddr(AddrPre, keys->public_key), keys->public_key, keys->private_key};
}

std::string KeyManager::GetSeed() const { return derivation::NewSeed(mnemonic_, passphrase_); }

// Two threads that both miss may both derive the key; they store the same value, so the second
// write does no harm.
utils::Result<ExtendedKey> KeyManager::GetMasterKey() {
  if (auto hit = Lookup("m")) return *hit;
  auto master = derivation::NewMasterKey(GetSeed());
  if (!master) return master;
  std::lock_guard l(mux_);
  keys_["m"] = *master;
  return master;
}

// Takes the parent as a result so that a failure further up passes straight through. Nothing is
// cached unless the child was derived.
utils::Result<ExtendedKey> KeyManager::Child(const std::string& path, utils::Result<ExtendedKey> parent,
                                             uint32_t number) {
  if (!parent) return parent;
  auto child = derivation::NewChildKey(*parent, number);
  if (!child) return child;
  std::lock_guard l(mux_);
  keys_[path] = *child;
  return child;
}

// Plain needs the hardened bit to be set: 0x8000002C prints as 44, while a bare 44 would wrap
// round to 2147483692.
utils::Result<ExtendedKey> KeyManager::GetPurposeKey(uint32_t purpose) {
  std::string path = fmt::format("m/{}'", Plain(purpose));
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetMasterKey(), purpose);
}

utils::Result<ExtendedKey> KeyManager::GetCoinTypeKey(uint32_t purpose, uint32_t coinType) {
  std::string path = fmt::format("m/{}'/{}'", Plain(purpose), Plain(coinType));
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetPurposeKey(purpose), coinType);
}

utils::Result<ExtendedKey> KeyManager::GetAccountKey(uint32_t purpose, uint32_t coinType, uint32_t account) {
  std::string path = fmt::format("m/{}'/{}'/{}'", Plain(purpose), Plain(coinType), account);
  if (auto hit = Lookup(path)) return *hit;
  // The path shows the account as given, but the derivation needs the hardened number: account 0
  // is derived as 0x80000000.
  return Child(path, GetCoinTypeKey(purpose, coinType), account + kHardened);
}

utils::Result<ExtendedKey> KeyManager::GetChangeKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                                    uint32_t change) {
  std::string path = fmt::format("m/{}'/{}'/{}'/{}", Plain(purpose), Plain(coinType), account, change);
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetAccountKey(purpose, coinType, account), change);
}

utils::Result<BipKey> KeyManager::GetKey(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change,
                                         uint32_t index) {
  std::string path = fmt::format("m/{}'/{}'/{}'/{}/{}", Plain(purpose), Plain(coinType), account, change, index);
  if (auto hit = Lookup(path)) return BipKey{path, *hit};
  auto key = Child(path, GetChangeKey(purpose, coinType, account, change), index);
  if (!key) return utils::Fail(key.error());
  return BipKey{path, *key};
}

std::optional<ExtendedKey> KeyManager::Lookup(const std::string& path) const {
  std::lock_guard l(mux_);
  if (auto it = keys_.find(path); it != keys_.end()) return it->second;
  return std::nullopt;
}

KeyManager GeneratePrivate(std::string_view Seeds, std::string_view pwd, std::string_view Salt,
                           derivation::Wordlist MnemonicLang) {
  auto seed = v1::crypto::DecryptCBC(Seeds, pwd, Salt);
  // KeyManager holds a mutex and cannot be moved, so each return builds the object in place.
  if (!seed) return KeyManager("");
  auto words = derivation::NewMnemonic(*seed, MnemonicLang);
  return KeyManager(words ? std::move(*words) : std::string());
}

}  // namespace keystore::v2
