#include "zelbwallet/wallet/xrp/codec.h"

#include <openssl/rand.h>
#include <secp256k1.h>

#include <mutex>
#include <optional>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "utils/lru_cache.h"
#include "utils/rand.h"
#include "utils/thread_annotations.h"
#include "utils/wipe.h"

namespace zelbwallet::wallet::xrp {
namespace {

namespace b58 = keystore::adapter::base58;
namespace crypto = keystore::v1::crypto;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Made once and blinded with fresh randomness; only read afterwards.
const secp256k1_context* Ctx() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Blinding only hardens signing against side channels: a context it
    // failed on signs the same.
    [[maybe_unused]] const bool blinded =
        RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) == 1;
    utils::WipeBytes(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

void AppendBe(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Field ids: type codes and field codes below 16 share one byte.
void Field(std::string& out, int type, int field) {
  if (field < 16) {
    out.push_back(static_cast<char>(type << 4 | field));
  } else {
    out.push_back(static_cast<char>(type << 4));
    out.push_back(static_cast<char>(field));
  }
}

// A native amount: bit 63 clear (not an issued currency), bit 62 set
// (positive), the drops below.
void NativeAmount(std::string& out, int field, uint64_t drops) {
  Field(out, 6, field);
  AppendBe(out, 0x4000000000000000ull | drops, 8);
}

// Variable-length fields here are at most 192 bytes: one length byte.
void Blob(std::string& out, int type, int field, std::string_view bytes) {
  Field(out, type, field);
  out.push_back(static_cast<char>(bytes.size()));
  out.append(bytes);
}

std::string HalfSha512(std::string_view prefix, std::string_view body) {
  std::string all(prefix);
  all.append(body);
  return crypto::Sha512(all).substr(0, 32);
}

std::string Fields(const Payment& p, bool withSignature) {
  std::string out;
  out.reserve(200);
  Field(out, 1, 2);  // TransactionType: Payment
  AppendBe(out, 0, 2);
  Field(out, 2, 4);  // Sequence
  AppendBe(out, p.sequence, 4);
  Field(out, 2, 27);  // LastLedgerSequence
  AppendBe(out, p.lastLedgerSequence, 4);
  NativeAmount(out, 1, p.amount);  // Amount
  NativeAmount(out, 8, p.fee);     // Fee
  Blob(out, 7, 3, p.signingPubKey);
  if (withSignature) Blob(out, 7, 4, p.txnSignature);
  Blob(out, 8, 1, p.account);
  Blob(out, 8, 3, p.destination);
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The public keys (and accounts) of the keys signed with lately: remaking
// one costs about as much as the signature. An entry is found by an HMAC of
// the private key under a key drawn at start, so nothing here tells more
// than the public key, which every signed blob carries.
class KnownKeys {
 public:
  struct Entry {
    std::string publicKey;
    std::string account;
  };

  static KnownKeys& Get() {
    static KnownKeys* keys = new KnownKeys();  // never freed: signers may run at exit
    return *keys;
  }

  utils::Result<Entry> Of(std::string_view key32) {
    const std::optional<std::string> tag = Tag(key32);
    if (tag) {
      utils::MutexLock lock(mu_);
      if (auto e = cache_.Get(*tag)) return *std::move(e);
    }
    auto pub = PublicKeyOf(key32);
    if (!pub) return utils::Fail(pub.error());
    Entry e{*pub, AccountIdOf(*pub)};
    if (tag) {
      utils::MutexLock lock(mu_);
      cache_.Add(*tag, e);
    }
    return e;
  }

 private:
  KnownKeys() {
    // Without a key of its own the cache stays off: every call derives.
    if (auto k = utils::Rand32Byte()) {
      macKey_.assign(reinterpret_cast<const char*>(k->data()), k->size());
      utils::WipeBytes(k->data(), k->size());
    }
  }

  std::optional<std::string> Tag(std::string_view key32) const {
    if (macKey_.empty()) return std::nullopt;
    std::string tag(crypto::kSha256Size, '\0');
    if (!crypto::HmacSha256Into(macKey_, {key32},
                                std::span<uint8_t, crypto::kSha256Size>(reinterpret_cast<uint8_t*>(tag.data()),
                                                                        crypto::kSha256Size))) {
      return std::nullopt;
    }
    return tag;
  }

  std::string macKey_;  // set once in the constructor
  utils::Mutex mu_;
  utils::Cache<std::string, Entry> cache_ GUARDED_BY(mu_){static_cast<int>(kKeysRemembered)};
};

}  // namespace

std::string EncodeAddress(std::string_view accountId) {
  std::string raw(1, '\0');
  raw.append(accountId);
  raw.append(crypto::Sha256d(raw).substr(0, 4));
  return b58::EncodeAlphabet(raw, b58::kRippleAlphabet);
}

utils::Result<std::string> DecodeAddress(std::string_view text) {
  const std::string raw = b58::DecodeAlphabet(text, b58::kRippleAlphabet);
  if (raw.size() != 25 || raw[0] != 0) return utils::Fail(kErrBadAddress);
  if (!crypto::ConstantTimeEqual(crypto::Sha256d(std::string_view(raw).substr(0, 21)).substr(0, 4),
                                 std::string_view(raw).substr(21))) {
    return utils::Fail(kErrBadAddress);
  }
  return raw.substr(1, 20);
}

std::string AccountIdOf(std::string_view publicKey) { return crypto::Hash160(publicKey); }

utils::Status CheckPrivateKey(std::string_view key32) {
  if (key32.size() != 32 || secp256k1_ec_seckey_verify(Ctx(), U(key32)) != 1) return utils::Fail(kErrBadPrivateKey);
  return {};
}

utils::Result<std::string> PublicKeyOf(std::string_view key32) {
  secp256k1_pubkey pub;
  if (key32.size() != 32 || secp256k1_ec_pubkey_create(Ctx(), &pub, U(key32)) != 1) {
    return utils::Fail(kErrBadPrivateKey);
  }
  unsigned char out[33];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(Ctx(), out, &len, &pub, SECP256K1_EC_COMPRESSED);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Serialize(const Payment& p) { return Fields(p, !p.txnSignature.empty()); }

std::string SigningHash(const Payment& p) { return HalfSha512(std::string_view("STX\0", 4), Fields(p, false)); }

std::string TransactionHash(std::string_view blob) { return HalfSha512(std::string_view("TXN\0", 4), blob); }

utils::Result<common::SignedTx> SignPayment(Payment p, std::string_view key32) {
  if (p.amount > kMaxDrops || p.fee > kMaxDrops) return utils::Fail(kErrDropsRange);
  auto known = KnownKeys::Get().Of(key32);
  if (!known) return utils::Fail(known.error());
  p.signingPubKey = std::move(known->publicKey);
  p.account = std::move(known->account);
  p.txnSignature.clear();
  const std::string digest = SigningHash(p);
  secp256k1_ecdsa_signature sig;
  // The library's default nonce is RFC 6979's; its signatures have low S.
  if (secp256k1_ecdsa_sign(Ctx(), &sig, U(digest), U(key32), nullptr, nullptr) != 1) {
    return utils::Fail(kErrSignFailed);
  }
  unsigned char der[72];
  size_t len = sizeof der;
  if (secp256k1_ecdsa_signature_serialize_der(Ctx(), der, &len, &sig) != 1) return utils::Fail(kErrSignFailed);
  p.txnSignature.assign(reinterpret_cast<char*>(der), len);
  const std::string blob = Fields(p, true);
  return common::SignedTx{Upper(utils::HexEncode(blob)), Upper(utils::HexEncode(TransactionHash(blob)))};
}

}  // namespace zelbwallet::wallet::xrp
