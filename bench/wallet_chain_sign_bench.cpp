// SignTx of the XRP Ledger and Solana coins beside their bare signatures in
// the same run: XRP (unsigned record parsed, key checked, public key and
// account, canonical fields, SHA-512 halves, the signature in DER, hex) beside
// libsecp256k1's secp256k1_ecdsa_sign with DER output of the same digest
// (and with the public key made per signature too); SignTx under one key
// finds its public key kept from the last payment, so it is also run with a
// new key every time (more keys than are kept), as a key's first payment;
// Solana (amounts parsed, Base58 key, blockhash and recipient, public half
// remade from the seed and checked, the message, Base64 and Base58 texts)
// beside OpenSSL's Ed25519 over the same message, with the key made once and
// with the key made from its bytes per signature, and beside libsodium's
// signature with the 64-byte key, which SignTx uses.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved_main.h"
#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/xrp/codec.h"

namespace {

namespace coins = zelbwallet::wallet::coins;
namespace common = zelbwallet::wallet::common;
namespace xrp = zelbwallet::wallet::xrp;
namespace b58 = keystore::adapter::base58;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr std::string_view kXrpKey = "1ACAAEDECE405B2A958212629E16F2EB46B153EEE94CDD350FDEFF52795525B7";
constexpr std::string_view kSolKey =
    "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEsd";
constexpr std::string_view kSolTo = "4ahfaxgYLok1PoFu7qHhRPuRwR9fhNPTcdKn69Nkbf6U";
constexpr std::string_view kBlockhash = "Bp3BbhbyBNoTt3LgewDgCf2ckx5pHoUyPxdEMC6KHgyL";

common::SignTxReq XrpRequest() {
  common::SignTxReq r;
  r.UnSignTx = utils::HexEncode(R"({"account_seq":5,"server_seq":1000})");
  r.ToAddress = "rniLZfYLiGFCYN1McaW5bjTE57gxLVtups";
  r.PriKey = kXrpKey;
  r.Amount = "1.5";
  r.Fee = "12";
  return r;
}

common::SignTxReq SolRequest() {
  common::SignTxReq r;
  r.UnSignTx = kBlockhash;
  r.ToAddress = kSolTo;
  r.PriKey = kSolKey;
  r.Amount = "0.5";
  r.Fee = "5000";
  return r;
}

void BM_XrpSignTx(benchmark::State& state) {
  auto coin = coins::GetCoinWithType("Ripple", "XRP").value();
  const auto req = XrpRequest();
  for (auto _ : state) {
    auto s = coin->SignTx(req);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_XrpSignTx);

// Each payment under a key not signed with lately: the public key is made.
void BM_XrpSignTxFreshKeys(benchmark::State& state) {
  auto coin = coins::GetCoinWithType("Ripple", "XRP").value();
  std::vector<common::SignTxReq> reqs(4 * xrp::kKeysRemembered, XrpRequest());
  for (size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].PriKey = utils::HexEncode(keystore::v1::crypto::Sha256("bench key " + std::to_string(i)));
  }
  size_t next = 0;
  for (auto _ : state) {
    auto s = coin->SignTx(reqs[next]);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
    next = (next + 1) % reqs.size();
  }
}
BENCHMARK(BM_XrpSignTxFreshKeys);

// Anchor: the signature alone over the same signing hash, DER out.
void BM_Secp256k1SignDer(benchmark::State& state) {
  const std::string key = utils::HexDecode(kXrpKey).value();
  xrp::Payment p;
  p.signingPubKey = xrp::PublicKeyOf(key).value();
  p.account = xrp::AccountIdOf(p.signingPubKey);
  p.destination = std::string(20, '\x35');
  p.amount = 1500000;
  p.fee = 12;
  p.sequence = 5;
  p.lastLedgerSequence = 1000;
  const std::string digest = xrp::SigningHash(p);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (auto _ : state) {
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(ctx, &sig, U(digest), U(key), nullptr, nullptr) != 1) state.SkipWithError("refused");
    unsigned char der[72];
    size_t len = sizeof der;
    secp256k1_ecdsa_signature_serialize_der(ctx, der, &len, &sig);
    benchmark::DoNotOptimize(der);
    benchmark::DoNotOptimize(len);
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1SignDer);

// Anchor: the same with the public key made from the private key for each
// signature, as SignTx must (the key names the account and SigningPubKey).
void BM_Secp256k1KeyAndSignDer(benchmark::State& state) {
  const std::string key = utils::HexDecode(kXrpKey).value();
  xrp::Payment p;
  p.signingPubKey = xrp::PublicKeyOf(key).value();
  p.account = xrp::AccountIdOf(p.signingPubKey);
  p.destination = std::string(20, '\x35');
  p.amount = 1500000;
  p.fee = 12;
  p.sequence = 5;
  p.lastLedgerSequence = 1000;
  const std::string digest = xrp::SigningHash(p);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (auto _ : state) {
    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_create(ctx, &pub, U(key)) != 1) state.SkipWithError("refused");
    unsigned char compressed[33];
    size_t plen = sizeof compressed;
    secp256k1_ec_pubkey_serialize(ctx, compressed, &plen, &pub, SECP256K1_EC_COMPRESSED);
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(ctx, &sig, U(digest), U(key), nullptr, nullptr) != 1) state.SkipWithError("refused");
    unsigned char der[72];
    size_t len = sizeof der;
    secp256k1_ecdsa_signature_serialize_der(ctx, der, &len, &sig);
    benchmark::DoNotOptimize(compressed);
    benchmark::DoNotOptimize(der);
    benchmark::DoNotOptimize(len);
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1KeyAndSignDer);

void BM_SolSignTx(benchmark::State& state) {
  auto coin = coins::GetCoinWithType("Solana", "SOL").value();
  const auto req = SolRequest();
  for (auto _ : state) {
    auto s = coin->SignTx(req);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SolSignTx);

std::string SolMessage() {
  // The signed message is the transaction after its signature count and signature.
  auto coin = coins::GetCoinWithType("Solana", "SOL").value();
  auto s = coin->SignTx(SolRequest()).value();
  std::string tx;
  // Base64 decode by hand: the bench links no JSON reader.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s.tx) {
    if (ch == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      tx.push_back(static_cast<char>(acc >> bits));
    }
  }
  return tx.substr(65);
}

// Anchor: OpenSSL's Ed25519 over the same message, the key made once.
void BM_OpenSslEd25519Sign(benchmark::State& state) {
  const std::string msg = SolMessage();
  const std::string prk = b58::Decode(kSolKey);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(prk), 32);
  for (auto _ : state) {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    if (EVP_DigestSign(ctx, sig, &len, U(msg), msg.size()) != 1) state.SkipWithError("refused");
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519Sign);

// Anchor: the same with the key made from its bytes for each signature.
void BM_OpenSslEd25519KeyAndSign(benchmark::State& state) {
  const std::string msg = SolMessage();
  const std::string prk = b58::Decode(kSolKey);
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(prk), 32);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    if (EVP_DigestSign(ctx, sig, &len, U(msg), msg.size()) != 1) state.SkipWithError("refused");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpenSslEd25519KeyAndSign);

// Reference: libsodium's signature with the 64-byte key (seed, public key),
// which takes the public half as given.
void BM_SodiumEd25519Sign(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const std::string msg = SolMessage();
  const std::string prk = b58::Decode(kSolKey);
  for (auto _ : state) {
    unsigned char sig[crypto_sign_BYTES];
    if (crypto_sign_detached(sig, nullptr, U(msg), msg.size(), U(prk)) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SodiumEd25519Sign);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
