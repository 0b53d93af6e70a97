// Ed25519 signing and verification beside OpenSSL's own rate, and address
// building of the chain coin and of the public-chain coins from a public key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "keystore/adapter/sign.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"

namespace {

using keystore::v1::crypto::Ed25519FromSeed;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Ours: the 64-byte private key as every caller passes it.
void BM_Ed25519Sign(benchmark::State& state) {
  auto keys = Ed25519FromSeed(std::string(32, '\x42'));
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(keystore::adapter::Sign(keys->private_key, msg));
}
BENCHMARK(BM_Ed25519Sign)->Arg(64)->Arg(1024);

// Anchor: OpenSSL's own rate, the EVP_PKEY built once from the seed and a
// signing context per message.
void BM_OpenSslEd25519Sign(benchmark::State& state) {
  std::string seed(32, '\x42');
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size());
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, U(msg), msg.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519Sign)->Arg(64)->Arg(1024);

void BM_Ed25519Verify(benchmark::State& state) {
  auto keys = Ed25519FromSeed(std::string(32, '\x42'));
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  std::string sig = keystore::adapter::Sign(keys->private_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(keystore::v1::crypto::Ed25519Verify(keys->public_key, msg, sig));
}
BENCHMARK(BM_Ed25519Verify)->Arg(64)->Arg(1024);

// Anchor: OpenSSL's own rate for a 32-byte public key as a peer sends it
// (the EVP_PKEY made from the raw key, then a verifying context).
void BM_OpenSslEd25519Verify(benchmark::State& state) {
  auto keys = Ed25519FromSeed(std::string(32, '\x42'));
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  std::string sig = keystore::adapter::Sign(keys->private_key, msg);
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(keys->public_key), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, U(sig), sig.size(), U(msg), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_OpenSslEd25519Verify)->Arg(64)->Arg(1024);

void BM_ChainAddressBuildAndText(benchmark::State& state) {
  std::string puk(32, '\x42');
  for (auto _ : state) {
    auto a = keystore::v2::coin_address::BuildAddr_old("QZB", puk);
    benchmark::DoNotOptimize(a.B58String());
  }
}
BENCHMARK(BM_ChainAddressBuildAndText);

void BM_ChainAddressParse(benchmark::State& state) {
  std::string text = keystore::v2::coin_address::BuildAddr_old("QZB", std::string(32, '\x42')).B58String();
  for (auto _ : state) benchmark::DoNotOptimize(keystore::v2::coin_address::AddressFromB58String(text));
}
BENCHMARK(BM_ChainAddressParse);

// Address and its text from a coin's public key (as the key store does after
// deriving the child key).
void BM_CoinAddress(benchmark::State& state, const char* coin) {
  auto f = keystore::v2::coin_address::GetCoinTypeFactory(coin);
  auto keys = f->BuildPukAndPrk(std::string(32, '\x42'));
  if (!keys || !f) {
    state.SkipWithError("no keys");
    return;
  }
  for (auto _ : state) {
    auto a = f->BuildAddress("QZB", keys->puk);
    benchmark::DoNotOptimize((*a)->String());
  }
}
BENCHMARK_CAPTURE(BM_CoinAddress, BTC, "BTC");
BENCHMARK_CAPTURE(BM_CoinAddress, BTC_NativeSegWit, "BTC_NativeSegWit");
BENCHMARK_CAPTURE(BM_CoinAddress, BTC_Taproot, "BTC_Taproot");
BENCHMARK_CAPTURE(BM_CoinAddress, BCH, "BCH");
BENCHMARK_CAPTURE(BM_CoinAddress, ETH, "ETH");
BENCHMARK_CAPTURE(BM_CoinAddress, TRX, "TRX");
BENCHMARK_CAPTURE(BM_CoinAddress, XRP, "XRP");
BENCHMARK_CAPTURE(BM_CoinAddress, FIL, "FIL");

void BM_CoinKeysFromChildKey(benchmark::State& state, const char* coin) {
  auto f = keystore::v2::coin_address::GetCoinTypeFactory(coin);
  std::string child(32, '\x42');
  for (auto _ : state) benchmark::DoNotOptimize(f->BuildPukAndPrk(child));
}
BENCHMARK_CAPTURE(BM_CoinKeysFromChildKey, QZB, "QZB");
BENCHMARK_CAPTURE(BM_CoinKeysFromChildKey, BTC, "BTC");
BENCHMARK_CAPTURE(BM_CoinKeysFromChildKey, ETH, "ETH");

}  // namespace
