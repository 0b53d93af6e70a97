// The overlay's double ratchet: one message sealed by a send pipe and opened
// by its receive pipe, beside the plain OpenSSL work of the same size
// (AES-256-CBC with an HMAC-SHA-256 tag, sealed and opened).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "rive2duraz/message_center/security_signal/doubleratchet/session_he.h"

namespace {

namespace dr = rive2duraz::message_center::security_signal::doubleratchet;
namespace dh = keystore::adapter::crypto::dh;

dr::Key Filled(uint8_t b) {
  dr::Key k;
  k.fill(b);
  return k;
}

struct Pipes {
  dr::KeyPair pair = *dh::GenerateKeyPair(std::string(32, '\x44'));
  dr::SessionHE send = *dr::NewHE(Filled(1), Filled(2), Filled(3), pair);
  dr::SessionHE recv = *dr::NewHEWithRemoteKey(Filled(1), Filled(2), Filled(3), pair.PublicKey);
};

void RunRatchet(benchmark::State& state, Pipes& p) {
  std::string plaintext(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto m = p.send.RatchetEncrypt(plaintext, {});
    auto back = p.recv.RatchetDecrypt(*m, {});
    if (!back || back->size() != plaintext.size()) {
      state.SkipWithError("ratchet round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RatchetEncryptDecrypt(benchmark::State& state) {
  Pipes p;
  RunRatchet(state, p);
}
BENCHMARK(BM_RatchetEncryptDecrypt)->Arg(64)->Arg(1024)->Arg(16384);

// The same with 1000 skipped keys waiting in the receive pipe's store, which
// every incoming message is tried against first.
void BM_RatchetEncryptDecryptSkippedStore(benchmark::State& state) {
  Pipes p;
  dr::MessageHE m;
  for (int i = 0; i <= 1000; ++i) m = *p.send.RatchetEncrypt("x", {});
  if (!p.recv.RatchetDecrypt(m, {})) state.SkipWithError("skip failed");
  RunRatchet(state, p);
}
BENCHMARK(BM_RatchetEncryptDecryptSkippedStore)->Arg(64)->Arg(1024)->Arg(16384);

// The anchor: AES-256-CBC with PKCS#7 padding and an HMAC-SHA-256 over IV and
// cipher text, sealed and then checked and opened, straight on OpenSSL.
void BM_OpensslAesCbcHmac(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string plaintext(size, 'p');
  unsigned char key[32], macKey[32], iv[16];
  std::memset(key, 1, sizeof key);
  std::memset(macKey, 2, sizeof macKey);
  std::memset(iv, 3, sizeof iv);
  std::string sealed(16 + size + 16 + 32, '\0');
  std::string opened(size + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(out, iv, 16);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out + 16, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, out + 16 + len, &fin);
    const size_t body = 16 + static_cast<size_t>(len + fin);
    unsigned int tagLen = 0;
    HMAC(EVP_sha256(), macKey, sizeof macKey, out, body, out + body, &tagLen);

    unsigned char tag[32];
    HMAC(EVP_sha256(), macKey, sizeof macKey, out, body, tag, &tagLen);
    if (CRYPTO_memcmp(tag, out + body, 32) != 0) {
      state.SkipWithError("tag mismatch");
      break;
    }
    auto* o = reinterpret_cast<unsigned char*>(opened.data());
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, out);
    EVP_DecryptUpdate(ctx, o, &len, out + 16, static_cast<int>(body - 16));
    EVP_DecryptFinal_ex(ctx, o + len, &fin);
    if (static_cast<size_t>(len + fin) != size) {
      state.SkipWithError("cbc round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslAesCbcHmac)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
