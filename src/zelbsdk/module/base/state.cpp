#include "zelbsdk/module/base/state.h"

#include <cstdio>
#include <cstdlib>

#include "rive2duraz/engine/log.h"
#include "utils/shared_slot.h"

namespace zelbsdk::module::base {

::utils::BoundedQueue<utils::CHMsg>& CH() {
  static auto* const queue = new ::utils::BoundedQueue<utils::CHMsg>(kClientQueueSize);  // lives for the process
  return *queue;
}

void PutCH(utils::CHMsg msg) { (void)CH().Push(std::move(msg)); }

namespace {
::utils::SharedSlot<::keystore::adapter::KeystoreInterface>& Keys() {
  static auto* const slot = new ::utils::SharedSlot<::keystore::adapter::KeystoreInterface>();  // lives for the process
  return *slot;
}
}  // namespace

std::shared_ptr<::keystore::adapter::KeystoreInterface> P2pUseKeystore() { return Keys().Get(); }

void SetP2pUseKeystore(std::shared_ptr<::keystore::adapter::KeystoreInterface> keys) { Keys().Set(std::move(keys)); }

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
