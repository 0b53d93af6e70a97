// The pay transaction's signature check (CheckSign: structure, signed bytes,
// Ed25519) beside OpenSSL's bare Ed25519 verification of the same signed
// bytes under a key built once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "interleaved_main.h"
#include "keystore/v1/crypto/curve25519.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace {

using zelb_chain::mining::AddressCoin;
using zelb_chain::mining::Tx_Pay;
using zelb_chain::mining::TxContext;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A one-input, one-output payment as the wallet builds it.
Tx_Pay MakePay() {
  auto keys = keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x42'));
  Tx_Pay tx;
  auto& in = tx.Vin.emplace_back();
  in.Puk = keys->public_key;
  in.Nonce = 7;
  tx.Vin_total = 1;
  auto& out = tx.Vout.emplace_back();
  out.Value = 123456789;
  out.Address = AddressCoin(std::string("IM") + std::string(24, '\x11') + "\x02");
  tx.Vout_total = 1;
  tx.Gas = 500;
  tx.LockHeight = 1300;
  tx.SetSign(0, *tx.GetSign(keys->private_key, 0));
  tx.BuildHash();
  return tx;
}

void BM_PayCheckSign(benchmark::State& state) {
  Tx_Pay tx = MakePay();
  const TxContext ctx;
  for (auto _ : state) {
    auto s = tx.CheckSign(ctx);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PayCheckSign);

// Anchor: the verification alone, bytes and key prepared outside the loop.
void BM_OpenSslEd25519Verify(benchmark::State& state) {
  Tx_Pay tx = MakePay();
  const std::string msg = *tx.GetWaitSign(0);
  const std::string& sig = tx.Vin[0].Sign;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(tx.Vin[0].Puk), 32);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    int ok = EVP_DigestVerify(ctx, U(sig), sig.size(), U(msg), msg.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("refused");
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519Verify);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
