/*
 * Walks the BIP-32 tree of a mnemonic and caches each key met on the way under its path text. A
 * getter builds the text, tries Lookup, and on a miss gets its parent from the getter above before
 * Child derives, counts and stores the key. The recursion ends at the master key, which the
 * constructor puts into the cache. The lock is taken for one cache access at a time, so nested
 * getters never hold it twice.
 */
#include "keystore/v2/key_tree.h"

#include <memory>

#include <fmt/format.h>

#include "keystore/v1/derivation/bip39.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2 {

namespace derivation = v1::derivation;

// The hardened bit stays in the text: purpose 0x8000002C gives m/2147483692'. KeyManager prints
// the same level as m/44', so texts of the two classes cannot be exchanged.
std::string PurposePath(uint32_t purpose) { return fmt::format("m/{}'", purpose); }
std::string CoinTypePath(uint32_t purpose, uint32_t coinType) { return fmt::format("m/{}'/{}'", purpose, coinType); }
std::string AccountPath(uint32_t purpose, uint32_t coinType, uint32_t account) {
  return fmt::format("m/{}'/{}'/{}'", purpose, coinType, account);
}
std::string ChangePath(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change) {
  return fmt::format("m/{}'/{}'/{}'/{}", purpose, coinType, account, change);
}
std::string IndexPath(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change, uint32_t index) {
  return fmt::format("m/{}'/{}'/{}'/{}/{}", purpose, coinType, account, change, index);
}

KeyTreeGenerator::KeyTreeGenerator(std::string mnemonic, ExtendedKey master) : mnemonic_(std::move(mnemonic)) {
  keys_.emplace("m", master);
}

// Derives the master key before the object exists, so a refused seed yields an error and no
// half-made generator. The empty passphrase must match passphrase_, or GetSeed would return
// another seed than the one behind the cached master key.
config::CodeResult<std::unique_ptr<KeyTreeGenerator>> KeyTreeGenerator::NewByMnemonic(std::string_view mnemonic) {
  auto master = derivation::NewMasterKey(derivation::NewSeed(mnemonic, ""));
  if (!master) return config::FailCode(config::ERROR_code_unusable_seed);
  return std::unique_ptr<KeyTreeGenerator>(new KeyTreeGenerator(std::string(mnemonic), *master));
}

std::string KeyTreeGenerator::GetSeed() const { return derivation::NewSeed(mnemonic_, passphrase_); }

// The constructor stores m and nothing erases it, so the lookup is the usual way out.
utils::Result<ExtendedKey> KeyTreeGenerator::GetMasterKey() {
  {
    std::lock_guard l(mu_);
    if (auto it = keys_.find("m"); it != keys_.end()) return it->second;
  }
  auto master = derivation::NewMasterKey(GetSeed());
  if (!master) return master;
  std::lock_guard l(mu_);
  keys_["m"] = *master;
  return master;
}

// The counter and the cache change under one lock, and only on success. The first full path adds 5
// derivations, one for each level below the master key; another index under the same change key
// adds 1.
utils::Result<ExtendedKey> KeyTreeGenerator::Child(const std::string& path, utils::Result<ExtendedKey> parent,
                                                   uint32_t number) {
  if (!parent) return parent;
  auto child = derivation::NewChildKey(*parent, number);
  if (!child) return child;
  std::lock_guard l(mu_);
  ++derivations_;
  keys_[path] = *child;
  return child;
}

utils::Result<ExtendedKey> KeyTreeGenerator::GetPurposeKey(uint32_t purpose) {
  std::string path = PurposePath(purpose);
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetMasterKey(), purpose);
}

utils::Result<ExtendedKey> KeyTreeGenerator::GetCoinTypeKey(uint32_t purpose, uint32_t coinType) {
  std::string path = CoinTypePath(purpose, coinType);
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetPurposeKey(purpose), coinType);
}

// The account is used as given, both in the text and as the child number, so the caller must set
// its hardened bit.
utils::Result<ExtendedKey> KeyTreeGenerator::GetAccountKey(uint32_t purpose, uint32_t coinType, uint32_t account) {
  std::string path = AccountPath(purpose, coinType, account);
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetCoinTypeKey(purpose, coinType), account);
}

utils::Result<ExtendedKey> KeyTreeGenerator::GetChangeKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                                          uint32_t change) {
  std::string path = ChangePath(purpose, coinType, account, change);
  if (auto hit = Lookup(path)) return *hit;
  return Child(path, GetAccountKey(purpose, coinType, account), change);
}

utils::Result<PathKey> KeyTreeGenerator::GetIndexKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                                     uint32_t change, uint32_t index) {
  std::string path = IndexPath(purpose, coinType, account, change, index);
  if (auto hit = Lookup(path)) return PathKey{path, *hit};
  auto key = Child(path, GetChangeKey(purpose, coinType, account, change), index);
  // The error is wrapped anew because the child result and the returned result hold different
  // value types.
  if (!key) return utils::Fail(key.error());
  return PathKey{path, *key};
}

std::optional<ExtendedKey> KeyTreeGenerator::Lookup(const std::string& path) const {
  std::lock_guard l(mu_);
  if (auto it = keys_.find(path); it != keys_.end()) return it->second;
  return std::nullopt;
}

int KeyTreeGenerator::derivations() const {
  std::lock_guard l(mu_);
  return derivations_;
}

}  // namespace keystore::v2
