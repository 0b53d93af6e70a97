// Building the records of one backup save (a file three directories deep,
// for two users: entry JSON, one signature per entry, keys, record hashes,
// the MessagePack request) beside bare OpenSSL Ed25519 signing of the same
// four entry texts with a key made once, in the same run. Signing is the
// floor of a save; the ratio shows what the rest adds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "interleaved_main.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/hash.h"
#include "zelbstorage/kvcenter/file_manager.h"
#include "zelbstorage/kvcenter/records.h"

namespace {

namespace kv = zelbstorage::kvcenter;

struct Fixture {
  Fixture() {
    auto k = keystore::v1::crypto::Ed25519FromSeed(utils::Hash_SHA3_256("bench key")).value();
    kp = {k.private_key, k.public_key};
    fm = kv::NewFileManager("Demo", "", "");
    users = {{"HLxGY9968quFN2kWBdXQn52KMGnV3uJvdcnGqFC8ZdKk", std::string(32, 'x')},
             {"GL8J1LL8jzHcEkryAU6hDN7jsw58X9qhkMykhsUocaKU", std::string(32, 'y')}};
    file = {"backup/2024/chat", "chat.db", ".db", 10485761, "FileHashB58", 1700000000, false, "unique id", false, 0,
            "describe"};
  }
  zelbstorage::comm::KeyPair kp;
  kv::FileManager fm;
  std::vector<kv::BackupUserInfo> users;
  kv::FileInfoV1 file;
};

void BM_BuildSaveRecords(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    std::string bytes = kv::JSON(f.fm.BuildSaveRequest("/backup/2024/chat/", f.users, 1700000000, f.file, f.kp));
    benchmark::DoNotOptimize(bytes);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BuildSaveRecords);

void BM_BareEd25519Sign(benchmark::State& st) {
  Fixture f;
  // The same four entry texts a save signs.
  std::vector<std::string> texts;
  for (const auto& r : f.fm.genDirData("backup/2024/chat", {f.users[0]}, 1700000000, f.kp)) texts.push_back(r.Content);
  texts.push_back(kv::JSON(f.file));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(f.kp.prk.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  for (auto _ : st) {
    for (const auto& t : texts) {
      size_t len = sizeof sig;
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(t.data()), t.size());
      benchmark::DoNotOptimize(sig);
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareEd25519Sign);

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv, {"--benchmark_repetitions=5"}); }
