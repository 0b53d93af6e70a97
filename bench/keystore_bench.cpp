// Ed25519 signing and verification, and address building of the chain coin
// and of the public-chain coins from a public key.
#include <benchmark/benchmark.h>

#include "keystore/adapter/sign.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"

namespace {

using keystore::v1::crypto::Ed25519FromSeed;

void BM_Ed25519Sign(benchmark::State& state) {
  auto keys = Ed25519FromSeed(std::string(32, '\x42'));
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(keystore::adapter::Sign(keys->private_key, msg));
}
BENCHMARK(BM_Ed25519Sign)->Arg(64)->Arg(1024);

void BM_Ed25519Verify(benchmark::State& state) {
  auto keys = Ed25519FromSeed(std::string(32, '\x42'));
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  std::string sig = keystore::adapter::Sign(keys->private_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(keystore::v1::crypto::Ed25519Verify(keys->public_key, msg, sig));
}
BENCHMARK(BM_Ed25519Verify)->Arg(64)->Arg(1024);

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
