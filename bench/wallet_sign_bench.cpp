// The own chain coin's SignTx (unsigned text, key text, amounts, the pay
// transaction signed, its id and record in Base64) beside OpenSSL's bare
// Ed25519 signature of the same signed bytes under a key built once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "interleaved_main.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "utils/hex.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/qzb.h"
#include "zelbwallet/wallet/common/coin_addres.h"

namespace {

namespace coins = zelbwallet::wallet::coins;
namespace ca = keystore::v2::coin_address;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Seed 0..31 and its public key.
constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1"
    "ddc8664125531b8";

zelbwallet::wallet::common::SignTxReq Request() {
  zelbwallet::wallet::common::SignTxReq r;
  r.UnSignTx = R"({"nonce":7,"height":1200})";
  r.ToAddress = ca::BuildAddr("QZB", std::string(32, '\x01')).String();
  r.PriKey = kKey;
  r.Amount = "123.45678901";
  r.Fee = "550";
  r.FrozenTime = 0;
  return r;
}

void BM_QzbSignTx(benchmark::State& state) {
  zelbwallet::config::Vorlk = "QZB";
  coins::qzb coin(std::make_shared<zelbwallet::wallet::common::coinAddres>("QZBChain", "QZB"));
  const auto req = Request();
  for (auto _ : state) {
    auto s = coin.SignTx(req);
    if (!s) state.SkipWithError("refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_QzbSignTx);

// Anchor: the signature alone, over the bytes SignTx signs, with the key
// made once outside the loop.
void BM_OpenSslEd25519Sign(benchmark::State& state) {
  const auto req = Request();
  auto plan = coins::PrepareQzbPay(req);
  zelb_chain::mining::Tx_Pay tx;
  tx.Vin_total = 1;
  auto& in = tx.Vin.emplace_back();
  in.Puk = plan->puk;
  in.Nonce = plan->nonce;
  tx.Vout_total = 1;
  auto& out = tx.Vout.emplace_back();
  out.Value = plan->value;
  out.Address = zelb_chain::mining::AddressCoin(plan->to);
  tx.Gas = plan->gas;
  tx.LockHeight = plan->lockHeight;
  const std::string msg = *tx.GetWaitSign(0);
  const std::string seed = utils::HexDecode(kKey.substr(0, 64)).value();
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), 32);
  unsigned char sig[64];
  for (auto _ : state) {
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    int ok = EVP_DigestSign(ctx, sig, &len, U(msg), msg.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("refused");
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519Sign);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
