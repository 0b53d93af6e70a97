/*
 * Builds, parses and takes apart addresses laid out as prefix, body, four check bytes and one
 * final byte holding the prefix length. Readers start from that last byte to find where the prefix
 * ends, and give an empty result when it does not fit. Two builders use this layout: one pairs it
 * with Ed25519 keys, the other with X25519 keys for key agreement. Both copy their key bytes into
 * the common private and public pair.
 */
#include "keystore/v2/coin_address/address_coin.h"

#include <algorithm>

#include "keystore/v1/crypto/address_v1.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/base58/base58.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/coin_names.h"

namespace keystore::v2::coin_address {

namespace crypto = v1::crypto;
using config::FailCode;

namespace {

// Returns n when the bytes hold a prefix of n bytes and the length byte.
bool PrefixLen(const std::string& b, size_t& n) {
  if (b.empty()) return false;
  n = static_cast<uint8_t>(b.back());
  // The length byte itself cannot belong to the prefix: with 5 bytes in all, a length of 4 is
  // accepted and 5 is not.
  return n <= b.size() - 1;
}

AddressCoin Assemble(std::string_view pre, std::string_view hash, std::string_view check) {
  std::string out(pre);
  out.append(hash);
  out.append(check.substr(0, 4));
  // One byte holds the length, so a prefix can be recovered only up to 255 bytes.
  out.push_back(static_cast<char>(pre.size() & 0xFF));
  return AddressCoin(std::move(out));
}

}  // namespace

// The prefix stays readable, while the middle and the length byte are encoded separately. A length
// up to 57 then takes exactly one character, which AddressFromB58String relies on; a 3-byte prefix
// ends in "4".
std::string AddressCoin::B58String() const {
  size_t n = 0;
  if (!PrefixLen(bytes_, n)) return {};
  std::string_view b(bytes_);
  std::string out(b.substr(0, n));
  out += base58::Encode(b.substr(n, b.size() - 1 - n));
  out += base58::Encode(b.substr(b.size() - 1));
  return out;
}

std::string AddressCoin::GetPre() const {
  size_t n = 0;
  if (!PrefixLen(bytes_, n)) return {};
  return bytes_.substr(0, n);
}

std::string AddressCoin::Data() const {
  size_t n = 0;
  // Five bytes are the check and the length. The size test comes first so that the subtraction
  // cannot wrap. With a 3-byte prefix and a 32-byte body the total is 40, and bytes 3 to 34 are
  // returned.
  if (bytes_.size() < 5 || !PrefixLen(bytes_, n) || n > bytes_.size() - 5) return {};
  return bytes_.substr(n, bytes_.size() - 5 - n);
}

AddressCoin BuildAddr_old(std::string_view pre, std::string_view pubKey) {
  return AddressCoin(crypto::BuildAddr(pre, pubKey));
}

AddressCoin BuildAddr(std::string_view pre, std::string_view pubKey) {
  std::string d = crypto::Sha256d(pubKey);
  // The prefix enters the check but not the body, so the same key under another prefix keeps its
  // body and gets a different check.
  std::string check = crypto::Sha256(crypto::Ripemd160(std::string(pre) + d));
  return Assemble(pre, d, check);
}

// The configuration flag selects the format here only; the key-agreement builder calls BuildAddr
// directly and does not depend on it.
AddressCoin BuildAddrKeystore(std::string_view pre, std::string_view pubKey) {
  return config::ShortAddress ? BuildAddr_old(pre, pubKey) : BuildAddr(pre, pubKey);
}

AddressCoin AddressFromB58String(std::string_view text) {
  size_t len = text.size();
  if (len == 0) return {};
  std::string last = base58::Decode(text.substr(len - 1));
  if (last.empty()) return {};
  size_t n = static_cast<uint8_t>(last[0]);
  // Rejecting n >= len keeps the middle length, len - 1 - n, from wrapping. At n = len - 1 the
  // middle is simply empty.
  if (n >= len) return {};
  std::string out(text.substr(0, n));
  out += base58::Decode(text.substr(n, len - 1 - n));
  out += last;
  return AddressCoin(std::move(out));
}

// The child key is used as the Ed25519 seed, and a refusal by the curve code becomes a system
// error with its text.
CodeResult<Ed25519Pair> ParseKey(std::string_view child_key) {
  auto keys = crypto::Ed25519FromSeed(child_key);
  if (!keys) return config::FailSys(keys.error().message());
  return Ed25519Pair{std::move(keys->public_key), std::move(keys->private_key)};
}

CodeResult<KeyPair> GenerateKeyPair(std::string_view bytes) {
  if (bytes.size() < 32) return FailCode(config::ERROR_code_size_too_small);
  KeyPair kp;
  // Only the first 32 bytes count, and they are kept unclamped as the private key.
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), 32, kp.PrivateKey.begin());
  kp.PublicKey = crypto::X25519PublicKey(kp.PrivateKey);
  return kp;
}

CoinTypeName GetCoinTypeCustom() { return {coinType_coin, coinName_custom}; }
uint32_t GetCoinTypeCustomDH() { return coinType_dh; }
std::string_view GetCoinNameCustomDH() { return coinName_custom_dh; }

CodeResult<AddrPuk> AddressCustomBuilder::AddressFromPrivateKey(std::string_view pre, std::string_view prk) const {
  if (prk.size() != crypto::kEd25519PrivateKeySize) return FailCode(config::ERROR_code_seed_password_fail);
  // The public half is taken as stored, not recomputed from the seed.
  std::string puk(prk.substr(32));
  // Uses puk before the return statement moves it away.
  auto addr = BuildAddress(pre, puk);
  if (!addr) return std::unexpected(addr.error());
  return AddrPuk{std::move(*addr), std::move(puk)};
}

CodeResult<AddressPtr> AddressCustomBuilder::BuildAddress(std::string_view pre, std::string_view puk) const {
  return std::make_shared<AddressCoin>(BuildAddrKeystore(pre, puk));
}

CodeResult<PrkPuk> AddressCustomBuilder::BuildPukAndPrk(std::string_view child_key) const {
  auto keys = ParseKey(child_key);
  if (!keys) return std::unexpected(keys.error());
  // The order is swapped on purpose: Ed25519Pair starts with the public key, PrkPuk with the
  // private one.
  return PrkPuk{std::move(keys->privateKey), std::move(keys->publicKey)};
}

// Encodes the whole byte string at once, prefix included, so the result differs from
// AddressCoin::B58String, which leaves the prefix readable.
std::string AddressCustomBuilder::GetAddressStr(std::string_view bytes) const { return base58::Encode(bytes); }

AddressPtr AddressCustomBuilder::NewAddress(std::string_view bytes) const {
  return std::make_shared<AddressCoin>(std::string(bytes));
}

CodeResult<AddrPuk> AddressCustomDHBuilder::AddressFromPrivateKey(std::string_view, std::string_view) const {
  // Succeeds with a null address and an empty key, so success alone does not mean there is an
  // address to use.
  return AddrPuk{};
}

CodeResult<AddressPtr> AddressCustomDHBuilder::BuildAddress(std::string_view pre, std::string_view puk) const {
  return std::make_shared<AddressCoin>(BuildAddr(pre, puk));
}

CodeResult<PrkPuk> AddressCustomDHBuilder::BuildPukAndPrk(std::string_view child_key) const {
  auto kp = GenerateKeyPair(child_key);
  if (!kp) return std::unexpected(kp.error());
  auto s = [](const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); };
  return PrkPuk{s(kp->PrivateKey), s(kp->PublicKey)};
}

std::string AddressCustomDHBuilder::GetAddressStr(std::string_view bytes) const { return base58::Encode(bytes); }

// Gives no address object for stored bytes; a caller must test the pointer before using it.
AddressPtr AddressCustomDHBuilder::NewAddress(std::string_view) const { return nullptr; }

}  // namespace keystore::v2::coin_address
