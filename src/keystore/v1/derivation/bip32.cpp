#include "keystore/v1/derivation/bip32.h"

#include <algorithm>
#include <charconv>

#include "keystore/v1/crypto/hash.h"
#include "keystore/v1/crypto/secp256k1_keys.h"

namespace keystore::v1::derivation {
namespace {

std::string_view View(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes32 Take32(std::string_view s) {
  Bytes32 out{};
  std::copy_n(reinterpret_cast<const uint8_t*>(s.data()), 32, out.begin());
  return out;
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string ExtendedKey::PublicKey() const {
  auto pk = crypto::PublicKeyOf(View(key), true);
  return pk ? std::move(*pk) : std::string();
}

uint32_t ExtendedKey::Fingerprint() const {
  std::string h = crypto::Hash160(PublicKey());
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(h[i]);
  return v;
}

utils::Result<ExtendedKey> NewMasterKey(std::string_view seed) {
  std::string i = crypto::HmacSha512("Bitcoin seed", seed);
  ExtendedKey k;
  k.key = Take32(i);
  k.chain_code = Take32(std::string_view(i).substr(32));
  if (!crypto::CheckPrivateKeyStrict(View(k.key))) return utils::Fail(kErrInvalidMasterKey);
  return k;
}

utils::Result<ExtendedKey> NewChildKey(const ExtendedKey& parent, uint32_t index) {
  std::string data;
  if (index >= kHardened) {
    data.push_back('\0');
    data.append(View(parent.key));
  } else {
    data = parent.PublicKey();
    if (data.empty()) return utils::Fail(kErrInvalidChildKey);
  }
  PutU32(data, index);
  std::string i = crypto::HmacSha512(View(parent.chain_code), data);
  auto child = crypto::PrivateKeyTweakAdd(parent.key, Take32(i));
  if (!child) return utils::Fail(kErrInvalidChildKey);
  ExtendedKey k;
  k.key = *child;
  k.chain_code = Take32(std::string_view(i).substr(32));
  k.depth = static_cast<uint8_t>(parent.depth + 1);
  k.parent_fingerprint = parent.Fingerprint();
  k.child_number = index;
  return k;
}

Slip10Key Slip10MasterEd25519(std::string_view seed) {
  std::string i = crypto::HmacSha512("ed25519 seed", seed);
  return {Take32(i), Take32(std::string_view(i).substr(32))};
}

Slip10Key Slip10ChildEd25519(const Slip10Key& parent, uint32_t index) {
  std::string data(1, '\0');
  data.append(View(parent.key));
  PutU32(data, index | kHardened);
  std::string i = crypto::HmacSha512(View(parent.chain_code), data);
  return {Take32(i), Take32(std::string_view(i).substr(32))};
}

utils::Result<Slip10Key> Slip10DerivePathEd25519(std::string_view seed, std::string_view path) {
  if (path.empty() || path[0] != 'm') return utils::Fail(kErrSlip10PathStart);
  Slip10Key k = Slip10MasterEd25519(seed);
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    if (rest[0] != '/') return utils::Fail(kErrSlip10Path);
    rest.remove_prefix(1);
    size_t end = rest.find('/');
    std::string_view level = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (level.size() < 2 || level.back() != '\'') return utils::Fail(kErrSlip10NotHardened);
    level.remove_suffix(1);
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(level.data(), level.data() + level.size(), n);
    if (ec != std::errc() || p != level.data() + level.size() || n >= kHardened) {
      return utils::Fail(kErrSlip10PathLevel);
    }
    k = Slip10ChildEd25519(k, n);
  }
  return k;
}

}  // namespace keystore::v1::derivation
