// The signature check of a multi-signature payment of 100 members with 67
// signatures (the set read from the store, the sender and member keys
// compared, every member's signature tried), beside OpenSSL's bare Ed25519
// verification of the same 67 signed texts under keys built once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved_main.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/pool/tx_multsign.h"

namespace {

namespace mining = zelb_chain::mining;

constexpr int kMembers = 100, kSigned = 67;

// EVP takes unsigned bytes. The pointer carries no length, so callers pass the size separately.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds one payment that passes CheckSign, with the store it is checked against. The store must
// stay open as long as the payment is checked, because the member set is read from it.
struct World {
  utils::testutil::TempDir dir{"chain_multsign_bench"};
  std::unique_ptr<zelb_chain::db::leveldb::LevelDB> main;
  std::shared_ptr<mining::Tx_Multsign_Pay> tx;

  World() {
    zelb_chain::db::Init();
    main = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("data")));
    zelb_chain::db::LevelDB = main.get();
    std::vector<keystore::v1::crypto::Ed25519Keys> keys;
    mining::MultsignSet set;
    set.RandNum = "\x01\x02";
    for (int i = 0; i < kMembers; ++i) {
      // A seed is 32 bytes: 31 equal ones and the member's index, so members 0 to 99 get distinct
      // keys and every run gets the same ones.
      keys.push_back(*keystore::v1::crypto::Ed25519FromSeed(std::string(31, '\x42') + static_cast<char>(i)));
      set.Puks.push_back(keys.back().public_key);
    }
    const std::string merged = mining::mergePublicKeys(set);
    set.MultAddress = mining::MultAddressOf(merged);
    // Stored under the address derived from the merged keys; the payment below names that same
    // address and carries the merged keys as its sender.
    mining::SaveMultsignAddrSet({main.get(), nullptr}, set);
    tx = std::make_shared<mining::Tx_Multsign_Pay>();
    auto& in = tx->Vin.emplace_back();
    in.Puk = merged;
    in.Nonce = 1;
    tx->Vin_total = 1;
    auto& out = tx->Vout.emplace_back();
    out.Value = 1000;
    out.Address = mining::MultAddressOf(std::string(32, '\x11'));
    tx->Vout_total = 1;
    tx->Gas = 500;
    tx->LockHeight = 1'000'000;
    tx->MultAddress = set.MultAddress;
    // All 100 members are listed before anything is signed, but only entries 0 to 66 get a
    // signature; 67 to 99 keep an empty Sign.
    for (int i = 0; i < kMembers; ++i) tx->MultVins.emplace_back().Puk = keys[i].public_key;
    tx->BuildHash();
    for (int i = 0; i < kSigned; ++i) tx->MultVins[i].Sign = *tx->GetSign(keys[i].private_key, i);
    // A refused payment would leave the benchmark timing an early exit, so setup stops here.
    if (!tx->CheckSign(mining::TxContext{.Stores = {main.get(), nullptr}})) std::abort();
  }
};

// Built on the first call and shared by both benchmarks, so key generation and signing stay out of
// the timed loops.
World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_MultsignPayCheckSign(benchmark::State& state) {
  World& w = TheWorld();
  const mining::TxContext ctx{.Stores = {w.main.get(), nullptr}};
  for (auto _ : state) {
    if (!w.tx->CheckSign(ctx)) state.SkipWithError("refused");
  }
  // Counts signatures, not payments: 10 iterations give 670 items, the same unit as the anchor.
  state.SetItemsProcessed(state.iterations() * kSigned);
}
BENCHMARK(BM_MultsignPayCheckSign)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Anchor: the verification alone of the signed members' texts.
void BM_OpenSslEd25519Verify67(benchmark::State& state) {
  World& w = TheWorld();
  struct Item {
    std::string msg, sig;
    EVP_PKEY* key;
  };
  std::vector<Item> items;
  for (int i = 0; i < kSigned; ++i) {
    const auto& m = w.tx->MultVins[i];
    // The text is fetched by the index it was signed under. Each key is owned by its item and
    // freed after the loop.
    items.push_back({*w.tx->GetWaitSign(i), m.Sign,
                     EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(m.Puk), 32)});
  }
  for (auto _ : state) {
    for (const auto& it : items) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // Ed25519 hashes internally, so the digest type must be null and the whole message goes in
      // one call.
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, it.key);
      int ok = EVP_DigestVerify(ctx, U(it.sig), it.sig.size(), U(it.msg), it.msg.size());
      EVP_MD_CTX_free(ctx);
      // Only 1 means a valid signature; 0 and negative values are both failures.
      if (ok != 1) state.SkipWithError("refused");
    }
  }
  for (auto& it : items) EVP_PKEY_free(it.key);
  state.SetItemsProcessed(state.iterations() * kSigned);
}
BENCHMARK(BM_OpenSslEd25519Verify67)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
