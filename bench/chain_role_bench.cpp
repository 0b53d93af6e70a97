// Building a vote-in transaction with CreateTxVoteIn (paying input from the
// ledger, key-store scan, signature, id, stored-id probe, lock-list filing;
// the lock is taken back inside the loop so every build starts alike) beside
// OpenSSL's bare Ed25519 signing of the same signed bytes plus SHA3-256 of
// the same serialisation, key built once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "interleaved_main.h"
#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/pool/tx_roles.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using mining::AddressCoin;

// OpenSSL takes unsigned char pointers. The result borrows the view's buffer, so the string behind
// it must outlive the call.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One address, its key opened by any password.
class OneKey : public keystore::adapter::testutil::StubKeystore {
 public:
  keystore::adapter::AddressInfo info;
  std::string prk;
  // Hands out a copy of info on a match. Any other address, such as World's community, gets
  // nullopt.
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    return a == info.Addr ? std::optional(info) : std::nullopt;
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddr() override {
    return {std::make_shared<keystore::adapter::AddressInfo>(info)};
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddrAll() override { return GetAddr(); }
  std::optional<std::string> GetPukByAddr(const AddressCoin& a) override {
    return a == info.Addr ? std::optional(info.Puk) : std::nullopt;
  }
  // The address is ignored as well as the password: the one key pair comes back for every request,
  // with the first field left empty.
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin&, std::string_view) override {
    return keystore::adapter::KeysByAddr{{}, prk, info.Puk};
  }
};

// Members are destroyed in reverse order, so the ledger goes before the stores whose raw pointers
// it was given, and the stores close before their directory object goes.
struct World {
  utils::testutil::TempDir dir{"chain_role_bench"};
  std::unique_ptr<zelb_chain::db::leveldb::LevelDB> main, state;
  std::shared_ptr<OneKey> keys = std::make_shared<OneKey>();
  std::unique_ptr<mining::BalanceManager> ledger;
  AddressCoin community;

  World() {
    zelb_chain::db::Init();
    main = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("data")));
    state = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("temp")));
    zelb_chain::db::LevelDB = main.get();
    zelb_chain::db::LevelTempDB = state.get();
    // A fixed 32-byte seed gives the same key pair, and so the same paying address, in every run.
    auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x42'));
    keys->prk = k->private_key;
    keys->info.Puk = k->public_key;
    keys->info.Addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), k->public_key);
    mining::LedgerChain chain;
    // Only raw pointers are passed on; main and state stay the owners.
    chain.Stores = {main.get(), state.get()};
    chain.Keystore = keys;
    ledger = std::make_unique<mining::BalanceManager>(mining::NewLedgerSteps(), chain);
    (void)zelb_chain::db::SetNotSpendBalance(zelb_chain::db::ProcessStores(), keys->info.Addr.Bytes(), 1'000'000'000'000'000);
    (void)zelb_chain::db::SetAddrNonce(zelb_chain::db::ProcessStores(), keys->info.Addr.Bytes(), 41);
    // Built from 32 fixed bytes in place of a real public key, so the key store holds no entry for
    // it.
    community = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, '\x07'));
  }
  // This body runs before any member is destroyed, so the process-wide pointers are cleared while
  // both stores are still open.
  ~World() {
    zelb_chain::db::LevelDB = nullptr;
    zelb_chain::db::LevelTempDB = nullptr;
  }
  // Made anew for each Build, so its cost is part of the timed work. The height is pinned at 5000
  // and does not vary between builds.
  mining::RoleBuildEnv Env() {
    return {.Ledger = ledger.get(), .CurrentHeight = [] { return uint64_t{5000}; }, .Keystore = keys};
  }
  auto Build() {
    return mining::CreateTxVoteIn(Env(), 2, 0, community, keys->info.Addr, 40'000, 1000, "pw", "");
  }
};

// Built on the first call and kept until exit. Both benchmarks call it ahead of their loops, so
// the setup is not timed, and both work on the same ledger.
World& TheWorld() {
  static World w;
  return w;
}

void BM_CreateTxVoteIn(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto tx = w.Build();
    if (!tx) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(tx.error().message().c_str());
      break;
    }
    // The timer is not paused here, so taking the lock back counts towards the result.
    w.ledger->DelLockTx(*tx);
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_CreateTxVoteIn);

// Anchor: the signature and the hash alone, bytes and key prepared outside.
void BM_OpenSslEd25519SignAndSha3(benchmark::State& state) {
  World& w = TheWorld();
  auto tx = w.Build();
  if (!tx) {
    state.SkipWithError("no transaction");
    return;
  }
  // The ledger is shared with the other benchmark, so the lock goes at once; the transaction
  // itself is still held for the two reads below.
  w.ledger->DelLockTx(*tx);
  const std::string msg = *(*tx)->GetWaitSign(0);
  const std::string ser = (*tx)->Serialize();
  // A raw Ed25519 private key is the 32-byte seed in OpenSSL, so 32 bytes are read from the start
  // of prk.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(w.keys->prk), 32);
  unsigned char sig[64], digest[32];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // In and out: the buffer's capacity going in, the signature's length coming back, so it is set
    // again in each pass.
    size_t len = sizeof(sig);
    // The digest type must be null, because Ed25519 does its own hashing and signs the whole
    // message in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    int ok = EVP_DigestSign(ctx, sig, &len, U(msg), msg.size());
    EVP_MD_CTX_free(ctx);
    unsigned int dlen = 0;
    ok &= EVP_Digest(U(ser), ser.size(), digest, &dlen, EVP_sha3_256(), nullptr);
    if (ok != 1) state.SkipWithError("refused");
    benchmark::DoNotOptimize(sig);
    benchmark::DoNotOptimize(digest);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519SignAndSha3);

}  // namespace

int main(int argc, char** argv) {
  // Each benchmark is repeated 12 times, and the report shows aggregates such as mean and median
  // instead of single runs.
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
