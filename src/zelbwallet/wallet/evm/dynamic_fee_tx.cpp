/*
 * Builds, signs, writes and reads back type 2 transactions. Fields gives the nine unsigned items;
 * SigningHash hashes them, Raw adds the signature to them, and Hash hashes Raw. Sign fills in
 * yParity, r and s, so it has to run before Raw, Hash, Sender or TxJson describe a signed
 * transaction. Nothing is cached: a field changed after signing changes the hashes too. Reading
 * runs from FromSignedText through hex to TxFromJson, which checks member by member and compares
 * the stated hash last.
 */
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "zelbwallet/wallet/evm/rlp.h"
#include "zelbwallet/wallet/evm/signer.h"

namespace zelbwallet::wallet::evm {
namespace {

using nlohmann::json;

// The secp256k1 group order; a valid r or s lies from 1 to one below it. Built once, on the first
// call.
const BigInt& Order() {
  static const BigInt n("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  return n;
}

// The items are joined without a list header, because Raw appends three more before RlpList writes
// the total length. Their order is part of what is signed. A missing `to` becomes an empty byte
// string.
std::string Fields(const DynamicFeeTx& tx) {
  std::string f;
  f.append(RlpUint(tx.chainId))
      .append(RlpUint(tx.nonce))
      .append(RlpUint(tx.maxPriorityFeePerGas))
      .append(RlpUint(tx.maxFeePerGas))
      .append(RlpUint(tx.gas))
      .append(RlpBytes(tx.to ? std::string_view(*tx.to) : std::string_view()))
      .append(RlpUint(tx.value))
      .append(RlpBytes(tx.data))
      .append(RlpList({}));
  return f;
}

// Reads big-endian bytes, so 01 00 gives 256. An empty view gives 0.
BigInt FromBytes(std::string_view b) {
  BigInt v;
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8);
  return v;
}

// Puts back the leading zero bytes that a number loses. The min keeps the unsigned subtraction
// from wrapping for a value longer than 32 bytes, which would come out uncut; Sender's range check
// rules that out.
std::string Pad32(const BigInt& v) {
  std::string b = BigEndian(v);
  return std::string(32 - std::min<size_t>(32, b.size()), '\0') + b;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Puts the key in front of the reason, as in "json: nonce: missing".
utils::Error Bad(std::string_view key, std::string_view why) {
  return utils::Error("json: " + std::string(key) + ": " + std::string(why));
}

// A member of the transaction object: its text, or nothing when absent or null.
utils::Result<std::optional<std::string>> Text(const json& j, std::string_view key, bool required) {
  auto it = j.find(key);
  // With `required` set, success means the inner optional holds a text, which the double
  // dereferences in TxFromJson rely on.
  if (it == j.end() || it->is_null()) {
    if (required) return utils::Fail(Bad(key, "missing"));
    return std::optional<std::string>();
  }
  if (!it->is_string()) return utils::Fail(Bad(key, "not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string Quantity(const BigInt& v) {
  // A negative value also prints as "0x0", so it has to be refused earlier, as Sign does for the
  // amounts.
  if (v.sign() <= 0) return "0x0";
  std::string hex = utils::HexEncode(BigEndian(v));
  // Whole bytes give an even count of digits, so one zero may lead: 256 is 0100 and becomes
  // "0x100".
  if (hex[0] == '0') hex.erase(0, 1);
  return "0x" + hex;
}

std::string Quantity(uint64_t v) { return Quantity(BigInt(v)); }

utils::Result<BigInt> ParseQuantity(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return utils::Fail(kErrNoHexPrefix);
  std::string_view d = text.substr(2);
  if (d.empty()) return utils::Fail(kErrEmptyNumber);
  if (d.size() > 1 && d[0] == '0') return utils::Fail(kErrLeadingZero);
  // Leading zeros are already refused, so 65 digits mean at least 2^256 and the length alone
  // settles the range.
  if (d.size() > 64) return utils::Fail(kErrUint256Range);
  for (char c : d) {
    if (!IsHexDigit(c)) return utils::Fail(kErrHexSyntax);
  }
  // HexDecode works on digit pairs: "fff" becomes "0fff", which reads as 4095.
  std::string even = d.size() % 2 ? "0" + std::string(d) : std::string(d);
  auto bytes = utils::HexDecode(even);
  if (!bytes) return utils::Fail(kErrHexSyntax);
  return FromBytes(*bytes);
}

utils::Result<uint64_t> ParseQuantity64(std::string_view text) {
  auto v = ParseQuantity(text);
  if (!v) return utils::Fail(v.error());
  // Compared before the cast, which could not hold a larger value.
  if (*v > std::numeric_limits<uint64_t>::max()) return utils::Fail(kErrUint64Range);
  return static_cast<uint64_t>(*v);
}

// Unlike a quantity, a byte string may be empty ("0x") and keeps its leading zeros.
utils::Result<std::string> ParseHexBytes(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return utils::Fail(kErrNoHexPrefix);
  std::string_view d = text.substr(2);
  if (d.size() % 2) return utils::Fail(kErrOddLength);
  for (char c : d) {
    if (!IsHexDigit(c)) return utils::Fail(kErrHexSyntax);
  }
  auto b = utils::HexDecode(d);
  if (!b) return utils::Fail(kErrHexSyntax);
  return std::move(*b);
}

std::string DynamicFeeTx::SigningHash() const {
  // The type byte stands before the list, outside its length. The signature is left out, so the
  // hash is the same before and after signing.
  std::string payload = "\x02" + RlpList(Fields(*this));
  return keystore::v1::crypto::Keccak256(payload);
}

std::string DynamicFeeTx::Raw() const {
  std::string f = Fields(*this);
  f.append(RlpUint(static_cast<uint64_t>(yParity))).append(RlpUint(r)).append(RlpUint(s));
  return "\x02" + RlpList(f);
}

std::string DynamicFeeTx::Hash() const { return keystore::v1::crypto::Keccak256(Raw()); }

utils::Status DynamicFeeTx::Sign(std::string_view key32) {
  // A 256-bit field written longer would be read as another transaction.
  for (const BigInt* v : {&chainId, &maxPriorityFeePerGas, &maxFeePerGas, &value}) {
    // 2^256 - 1 still passes. Nonce and gas are 64-bit and need no check.
    if (v->sign() < 0 || *v > common::MaxUint256()) return utils::Fail(common::kErrAmountRange);
  }
  auto sig = evm::Sign(SigningHash(), key32);
  if (!sig) return utils::Fail(sig.error());
  // Set only after the last step that can fail, so an error leaves an earlier signature in place.
  yParity = sig->recid;
  r = FromBytes(sig->r);
  s = FromBytes(sig->s);
  return {};
}

utils::Result<std::string> DynamicFeeTx::Sender() const {
  // An unsigned transaction has r and s of 0 and is refused here.
  if (r.sign() <= 0 || r >= Order() || s.sign() <= 0 || s >= Order()) return utils::Fail(kErrBadSignature);
  return RecoverAddress(SigningHash(), RecoverableSig{Pad32(r), Pad32(s), yParity});
}

std::string TxJson(const DynamicFeeTx& tx) { return TxJson(tx, tx.Hash()); }

// The hash is written as given, without a check; TxFromJson refuses the text if it is another
// transaction's.
std::string TxJson(const DynamicFeeTx& tx, std::string_view hash) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("type").String("0x2");
  w.Key("chainId").String(Quantity(tx.chainId));
  w.Key("nonce").String(Quantity(tx.nonce));
  w.Key("to");
  if (tx.to) {
    w.String("0x" + utils::HexEncode(*tx.to));
  } else {
    w.Null();
  }
  w.Key("gas").String(Quantity(tx.gas));
  w.Key("maxPriorityFeePerGas").String(Quantity(tx.maxPriorityFeePerGas));
  w.Key("maxFeePerGas").String(Quantity(tx.maxFeePerGas));
  w.Key("value").String(Quantity(tx.value));
  w.Key("input").String("0x" + utils::HexEncode(tx.data));
  w.Key("accessList").BeginArray().EndArray();
  w.Key("v").String(Quantity(static_cast<uint64_t>(tx.yParity)));
  w.Key("r").String(Quantity(tx.r));
  w.Key("s").String(Quantity(tx.s));
  w.Key("yParity").String(Quantity(static_cast<uint64_t>(tx.yParity)));
  w.Key("hash").String("0x" + utils::HexEncode(hash));
  w.EndObject();
  return w.Take();
}

utils::Result<DynamicFeeTx> TxFromJson(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrTxNotObject);
  DynamicFeeTx tx;
  auto type = Text(j, "type", true);
  if (!type) return utils::Fail(type.error());
  auto t = ParseQuantity64(**type);
  if (!t) return utils::Fail(Bad("type", t.error().message()));
  if (*t != 2) return utils::Fail(kErrTxType);

  struct Big {
    const char* key;
    BigInt* out;
  } bigs[] = {{"chainId", &tx.chainId},
              {"maxPriorityFeePerGas", &tx.maxPriorityFeePerGas},
              {"maxFeePerGas", &tx.maxFeePerGas},
              {"value", &tx.value},
              {"r", &tx.r},
              {"s", &tx.s}};
  for (const auto& b : bigs) {
    auto v = Text(j, b.key, true);
    if (!v) return utils::Fail(v.error());
    auto q = ParseQuantity(**v);
    if (!q) return utils::Fail(Bad(b.key, q.error().message()));
    *b.out = std::move(*q);
  }
  for (auto [key, out] : {std::pair{"nonce", &tx.nonce}, std::pair{"gas", &tx.gas}}) {
    auto v = Text(j, key, true);
    if (!v) return utils::Fail(v.error());
    auto q = ParseQuantity64(**v);
    if (!q) return utils::Fail(Bad(key, q.error().message()));
    *out = *q;
  }
  auto to = Text(j, "to", false);
  if (!to) return utils::Fail(to.error());
  if (*to) {
    auto b = ParseHexBytes(**to);
    // "0x" has no bytes and is refused; a contract creation is written as null or by leaving the
    // key out.
    if (!b || b->size() != 20) return utils::Fail(Bad("to", "not a 20-byte address"));
    tx.to = std::move(*b);
  }
  auto input = Text(j, "input", true);
  if (!input) return utils::Fail(input.error());
  auto data = ParseHexBytes(**input);
  if (!data) return utils::Fail(Bad("input", data.error().message()));
  tx.data = std::move(*data);
  if (auto it = j.find("accessList"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return utils::Fail(Bad("accessList", "not a list"));
    // Fields always writes an empty list, so entries would be lost from the rebuilt transaction.
    if (!it->empty()) return utils::Fail(Bad("accessList", "entries are not supported"));
  }
  // yParity where given, else v; both must agree.
  auto v = Text(j, "v", true);
  if (!v) return utils::Fail(v.error());
  auto vq = ParseQuantity64(**v);
  if (!vq) return utils::Fail(Bad("v", vq.error().message()));
  auto yp = Text(j, "yParity", false);
  if (!yp) return utils::Fail(yp.error());
  if (*yp) {
    auto y = ParseQuantity64(**yp);
    if (!y) return utils::Fail(Bad("yParity", y.error().message()));
    if (*y != *vq) return utils::Fail(Bad("yParity", "differs from v"));
  }
  if (*vq > 1) return utils::Fail(Bad("v", "not 0 or 1"));
  tx.yParity = static_cast<int>(*vq);

  auto hash = Text(j, "hash", false);
  if (!hash) return utils::Fail(hash.error());
  if (*hash) {
    auto h = ParseHexBytes(**hash);
    if (!h || h->size() != 32) return utils::Fail(Bad("hash", "not 32 bytes"));
    // Checked last because the hash covers every field above, signature included.
    if (*h != tx.Hash()) return utils::Fail(kErrTxHashMismatch);
  }
  return tx;
}

// The hex is of the JSON text, not of Raw's bytes.
std::string SignedText(const DynamicFeeTx& tx) { return utils::HexEncode(TxJson(tx)); }
std::string SignedText(const DynamicFeeTx& tx, std::string_view hash) { return utils::HexEncode(TxJson(tx, hash)); }

utils::Result<DynamicFeeTx> FromSignedText(std::string_view text) {
  auto b = utils::HexDecode(text);
  if (!b) return utils::Fail(kErrSignedNotHex);
  return TxFromJson(*b);
}

}  // namespace zelbwallet::wallet::evm
