// A token's SignTx on Ethereum (amount and fees parsed, the transfer call,
// RLP, Keccak-256, the recoverable signature, the JSON form in hex) beside
// libsecp256k1's bare recoverable signature of the same digest under one
// context.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <memory>
#include <string>
#include <string_view>

#include "interleaved_main.h"
#include "utils/hex.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/token_erc20.h"
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"

namespace {

namespace coins = zelbwallet::wallet::coins;

// Bare hex of 32 bytes without a 0x prefix; the anchor decodes the same text, so both benchmarks
// sign under one key.
constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Shared by both benchmarks, so that the anchor signs the digest of exactly this payment.
zelbwallet::wallet::common::SignTxReq Request() {
  zelbwallet::wallet::common::SignTxReq r;
  r.UnSignTx = "7";
  r.ToAddress = "0x3535353535353535353535353535353535353535";
  r.PriKey = kKey;
  r.Amount = "1.5";
  r.MaxFee = "30";
  r.MaxPriority = "2";
  r.GasLimit = 60000;
  return r;
}

// Sets process-wide configuration before InitErc20 and the lookup, then picks the chain on the
// coin itself, since the lookup names only the token. Both benchmarks call it outside their timed
// loops.
std::shared_ptr<zelbwallet::wallet::common::ICoin> Usdt() {
  zelbwallet::config::SetContractAddress(zelbwallet::config::EthUsdtAddr, "0xdac17f958d2ee523a2206206994597c13d831ec7");
  zelbwallet::config::EthMainNetWorkAddr = "http://127.0.0.1:1";  // never dialled by signing
  coins::InitErc20();
  auto c = coins::GetCoinWithType("", "USDT").value();
  (void)c->SwitchChain("Ethereum");
  return c;
}

void BM_TokenSignTx(benchmark::State& state) {
  auto coin = Usdt();
  const auto req = Request();
  for (auto _ : state) {
    auto s = coin->SignTx(req);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TokenSignTx);

// Anchor: the signature alone over the same signing hash.
void BM_Secp256k1SignRecoverable(benchmark::State& state) {
  auto coin = Usdt();
  // SignTx's own output is parsed back and hashed, so the digest follows whatever SignTx puts in
  // the transaction.
  auto tx = zelbwallet::wallet::evm::FromSignedText(coin->SignTx(Request())->tx).value();
  const std::string digest = tx.SigningHash();
  const std::string key = utils::HexDecode(kKey).value();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // libsecp256k1 reads 32 bytes behind each pointer without taking a length, and both strings must
  // outlive the loop.
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  for (auto _ : state) {
    secp256k1_ecdsa_recoverable_signature sig;
    // With null nonce arguments the library derives the nonce from key and digest, so each
    // iteration yields the same signature.
    if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, d, k, nullptr, nullptr) != 1) state.SkipWithError("refused");
    benchmark::DoNotOptimize(sig);
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1SignRecoverable);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
