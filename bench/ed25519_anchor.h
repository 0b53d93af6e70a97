// The chain benchmarks' bare signature work: OpenSSL's Ed25519 verification
// of signed byte strings under keys built once, on one thread or spread
// over as many threads as the processors the process may run on (the
// count the chain's own parallel checks use), so an anchor can have the
// same cores as the code it is measured against.
#pragma once

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelb_bench {

struct SignedBytes {
  std::string msg, sig;
  EVP_PKEY* key;
};

inline const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The processors this process may run on (its affinity mask).
inline unsigned AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

inline bool VerifyOne(const SignedBytes& it) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, it.key);
  const int ok = EVP_DigestVerify(ctx, Bytes(it.sig), it.sig.size(), Bytes(it.msg), it.msg.size());
  EVP_MD_CTX_free(ctx);
  return ok == 1;
}

// Whether every item verifies, on `threads` threads (this one among them)
// taking items from one shared cursor.
inline bool VerifyAll(const std::vector<SignedBytes>& items, unsigned threads = 1) {
  std::atomic<size_t> next{0};
  std::atomic<bool> all{true};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < items.size(); i = next.fetch_add(1)) {
      if (!VerifyOne(items[i])) all = false;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  return all;
}

}  // namespace zelb_bench
