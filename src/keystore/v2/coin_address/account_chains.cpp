/*
 * Turns private or child keys into public keys and addresses for the account-based chains. A
 * builder first obtains a key pair, through the strict or the reducing helper on the secp256k1
 * chains, and then passes the public key to its own BuildAddress, which hashes it and adds the
 * chain's prefix and check. Solana stands apart: its keys are derived from the mnemonic and its
 * address is the public key itself. Failures of the crypto layer travel up as system errors with
 * their text. The builders hold no state, so calls may come in any order.
 */
#include "keystore/v2/coin_address/account_chains.h"

#include <cstdio>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v1/crypto/secp256k1_keys.h"
#include "keystore/v1/derivation/bip32.h"
#include "keystore/v1/derivation/bip39.h"
#include "keystore/v2/base58/base58.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2::coin_address {

namespace crypto = v1::crypto;
using config::FailCode;
using config::FailSys;

namespace {

// Borrows the array without copying, so the view must not outlive it.
std::string_view View(const crypto::Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The first 32 bytes of any key, reduced modulo n: XRP and FIL accept keys of
// any content.
crypto::Bytes32 Reduced32(std::string_view key) { return crypto::ReduceModOrder(key.substr(0, 32)); }

// The private key returned is the reduced scalar, not the input, so that it matches the public
// key. With n as the curve order, an input of n + 5 comes back as 5.
CodeResult<PrkPuk> ReducedKeys(std::string_view key, bool compressed) {
  crypto::Bytes32 k = Reduced32(key);
  auto puk = crypto::PublicKeyOf(View(k), compressed);
  if (!puk) return FailSys(puk.error().message());
  return PrkPuk{std::string(View(k)), std::move(*puk)};
}

// Passes the key on unchanged: whatever PublicKeyOf refuses becomes an error, and on success the
// caller gets back exactly the bytes it gave.
CodeResult<PrkPuk> StrictKeys(std::string_view key, bool compressed) {
  auto puk = crypto::PublicKeyOf(key, compressed);
  if (!puk) return FailSys(puk.error().message());
  return PrkPuk{std::string(key), std::move(*puk)};
}

AddressPtr Raw(std::string bytes) { return std::make_shared<Base58Address>(std::move(bytes)); }
AddressPtr Text(std::string text) { return std::make_shared<TextAddress>(std::move(text)); }

// Shared tail of the secp256k1 AddressFromPrivateKey methods. A failed key result is handed on
// untouched, and the address is built before the public key is moved into the result.
template <typename Builder>
CodeResult<AddrPuk> AddressOf(const Builder& b, std::string_view pre, CodeResult<PrkPuk> keys) {
  if (!keys) return std::unexpected(keys.error());
  auto addr = b.BuildAddress(pre, keys->puk);
  if (!addr) return std::unexpected(addr.error());
  return AddrPuk{std::move(*addr), std::move(keys->puk)};
}

}  // namespace

std::string PubBsToAddress(std::string_view puk) {
  // The first byte of an uncompressed key is its format marker and is not hashed. The empty case
  // is split off because substr(1) on an empty view throws.
  std::string h = crypto::Keccak256(puk.empty() ? puk : puk.substr(1));
  // Dropping 12 of the 32 hash bytes leaves the 20-byte account.
  return h.substr(12);
}

std::string BuildVerificationCode(std::string_view data) { return crypto::Sha256d(data).substr(0, 4); }

// Collects bits in acc and emits a character for every five. At most 4 bits wait when the next 8
// arrive, so 12 are in use and older ones may fall off the top harmlessly. For example, byte 0x66
// gives 01100 (m), and the remaining 110 is padded to 11000 (y), so the text is "my".
std::string Base32LowerNoPad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

utils::Result<std::string> pubKeyToFilecoinAddress(std::string_view puk, bool mainnet) {
  std::string full;
  if (puk.size() == 33) {
    // The hash is taken over the uncompressed form, so a compressed key must be expanded first for
    // both forms to give the same address.
    auto u = crypto::ReencodePublicKey(puk, false);
    if (!u) return utils::Fail("parse compressed pubkey: " + u.error().message());
    full = std::move(*u);
  } else if (puk.size() == 65) {
    full = std::string(puk);
  } else {
    return utils::Fail("pubkey must be 65 bytes (uncompressed) or 33 bytes (compressed), got " +
                       std::to_string(puk.size()));
  }
  std::string payload = crypto::Blake2b(full, 20);
  // The check also covers the protocol byte 1, which appears in the text as the digit after the
  // network letter rather than in the base32 part. That part holds 20 + 4 bytes, or 192 bits,
  // giving 39 characters and an address of 41.
  std::string checksum = crypto::Blake2b(std::string("\x01", 1) + payload, 4);
  return std::string(mainnet ? "f" : "t") + "1" + Base32LowerNoPad(payload + checksum);
}

// Ethereum family.

CodeResult<AddrPuk> AddressETHBuilder::AddressFromPrivateKey(std::string_view pre, std::string_view prk) const {
  return AddressOf(*this, pre, StrictKeys(prk, false));
}

CodeResult<AddressPtr> AddressETHBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  // PubBsToAddress would hash bytes of any form, so the length and marker are tested before it is
  // called. The re-encoding that follows is done for its error alone; its output is dropped.
  if (puk.size() != 65 || puk[0] != '\x04') return FailSys("invalid public key: want 65-byte uncompressed point");
  if (auto ok = crypto::ReencodePublicKey(puk, false); !ok) return FailSys(ok.error().message());
  return std::make_shared<ETHAddress>(PubBsToAddress(puk));
}

CodeResult<PrkPuk> AddressETHBuilder::BuildPukAndPrk(std::string_view child_key) const {
  return StrictKeys(child_key, false);
}

std::string AddressETHBuilder::GetAddressStr(std::string_view bytes) const { return Eip55Text(bytes); }

AddressPtr AddressETHBuilder::NewAddress(std::string_view bytes) const {
  return std::make_shared<ETHAddress>(std::string(bytes));
}

// TRON.

CodeResult<AddrPuk> AddressTrxBuilder::AddressFromPrivateKey(std::string_view pre, std::string_view prk) const {
  // An imported key must be acceptable as it stands, whereas BuildPukAndPrk reduces child keys
  // first.
  return AddressOf(*this, pre, StrictKeys(prk, false));
}

CodeResult<AddressPtr> AddressTrxBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  std::string a(1, static_cast<char>(TronBytePrefix));
  a += PubBsToAddress(puk);
  // The check is computed over prefix and account before it is appended, which makes 1 + 20 + 4 =
  // 25 bytes. They already carry their check, so plain Base58 is enough for the text.
  a += BuildVerificationCode(a);
  return Raw(std::move(a));
}

CodeResult<PrkPuk> AddressTrxBuilder::BuildPukAndPrk(std::string_view child_key) const {
  return ReducedKeys(child_key, false);
}

std::string AddressTrxBuilder::GetAddressStr(std::string_view bytes) const { return base58::Encode(bytes); }
AddressPtr AddressTrxBuilder::NewAddress(std::string_view bytes) const { return Raw(std::string(bytes)); }

// Solana.

CodeResult<AddrPuk> AddressSOLBuilder::AddressFromPrivateKey(std::string_view, std::string_view prk) const {
  // The private key is a 32-byte seed followed by the 32-byte public key. Testing the size first
  // keeps the substr below in range.
  if (prk.size() != crypto::kEd25519PrivateKeySize) return FailCode(config::ERROR_code_seed_password_fail);
  // The public half is taken as stored, not recomputed from the seed.
  std::string puk(prk.substr(32));
  return AddrPuk{Raw(puk), puk};
}

CodeResult<AddressPtr> AddressSOLBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  if (puk.size() != 32) return FailCode(config::ERROR_code_seed_password_fail);
  return Raw(std::string(puk));
}

// The empty pair counts as success, so a caller must take the real keys from BuildSolPukAndPrk.
CodeResult<PrkPuk> AddressSOLBuilder::BuildPukAndPrk(std::string_view) const { return PrkPuk{}; }

std::string AddressSOLBuilder::GetAddressStr(std::string_view bytes) const { return base58::Encode(bytes); }
AddressPtr AddressSOLBuilder::NewAddress(std::string_view bytes) const { return Raw(std::string(bytes)); }

CodeResult<PrkPuk> AddressSOLBuilder::BuildSolPukAndPrk(std::string_view mnemonic, uint32_t purpose,
                                                        uint32_t coinType, uint32_t account, uint32_t index) const {
  auto seed = v1::derivation::NewSeedWithErrorChecking(mnemonic, "");
  if (!seed) return FailSys(seed.error().message());
  char path[80];
  // Every level is hardened because SLIP-0010 defines no other derivation for Ed25519. Four
  // ten-digit numbers need 49 characters and the terminator, so the buffer cannot truncate the
  // path.
  std::snprintf(path, sizeof path, "m/%u'/%u'/%u'/%u'", purpose, coinType, account, index);
  auto node = v1::derivation::Slip10DerivePathEd25519(*seed, path);
  if (!node) return FailSys(node.error().message());
  // The derived node key is not yet the final private key: it serves as the Ed25519 seed from
  // which the stored pair is made.
  auto keys = crypto::Ed25519FromSeed(View(node->key));
  if (!keys) return FailSys(keys.error().message());
  return PrkPuk{std::move(keys->private_key), std::move(keys->public_key)};
}

// XRP Ledger.

CodeResult<AddrPuk> AddressXRPBuilder::AddressFromPrivateKey(std::string_view pre, std::string_view prk) const {
  return AddressOf(*this, pre, ReducedKeys(prk, true));
}

CodeResult<AddressPtr> AddressXRPBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  // The zero byte is the address type. In the Ripple alphabet zero is written as r, which is why
  // these addresses start with that letter.
  std::string payload(1, '\0');
  payload += crypto::Hash160(puk);
  payload += BuildVerificationCode(payload);
  return Text(adapter::base58::EncodeAlphabet(payload, adapter::base58::kRippleAlphabet));
}

CodeResult<PrkPuk> AddressXRPBuilder::BuildPukAndPrk(std::string_view child_key) const {
  return ReducedKeys(child_key, true);
}

// The bytes are the finished address text, not a payload to encode; GetAddressStr likewise returns
// them unchanged.
AddressPtr AddressXRPBuilder::NewAddress(std::string_view bytes) const { return Text(std::string(bytes)); }

// Filecoin.

CodeResult<AddrPuk> AddressFILBuilder::AddressFromPrivateKey(std::string_view pre, std::string_view prk) const {
  return AddressOf(*this, pre, ReducedKeys(prk, true));
}

CodeResult<AddressPtr> AddressFILBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  // The builder always asks for the mainnet form, so its addresses begin with f1.
  auto text = pubKeyToFilecoinAddress(puk, true);
  if (!text) return FailSys(text.error().message());
  return Text(std::move(*text));
}

CodeResult<PrkPuk> AddressFILBuilder::BuildPukAndPrk(std::string_view child_key) const {
  return ReducedKeys(child_key, true);
}

AddressPtr AddressFILBuilder::NewAddress(std::string_view bytes) const { return Text(std::string(bytes)); }

}  // namespace keystore::v2::coin_address
