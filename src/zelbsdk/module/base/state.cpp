#include "zelbsdk/module/base/state.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "rive2duraz/engine/log.h"

namespace zelbsdk::module::base {

::utils::BoundedQueue<utils::CHMsg>& CH() {
  static auto* const queue = new ::utils::BoundedQueue<utils::CHMsg>(kClientQueueSize);  // lives for the process
  return *queue;
}

void PutCH(utils::CHMsg msg) { (void)CH().Push(std::move(msg)); }

namespace {
std::mutex keysMu;
std::shared_ptr<::keystore::adapter::KeystoreInterface> p2pKeys;  // guarded by keysMu
}  // namespace

std::shared_ptr<::keystore::adapter::KeystoreInterface> P2pUseKeystore() {
  std::lock_guard lock(keysMu);
  return p2pKeys;
}

void SetP2pUseKeystore(std::shared_ptr<::keystore::adapter::KeystoreInterface> keys) {
  std::lock_guard lock(keysMu);
  p2pKeys = std::move(keys);
}

::keystore::v2::KeystorePtr GetKeystoreUse() {
  std::string err = "no key store";
  if (KStore && KStore->Wallet) {
    auto ks = KStore->Wallet->GetKeystoreUse();
    if (ks) return *ks;
    err = ks.error().String();
  }
  rive2duraz::engine::Log().Error("GetKeystoreUse err: {}", err);
  std::fprintf(stderr, "GetKeystoreUse err: %s\n", err.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace zelbsdk::module::base
