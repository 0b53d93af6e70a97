/*
 * Holds one process-wide function pointer: RefuseCount hands an error to the refusal last
 * installed, or logs it while none is.
 */
#include "zelb_chain/mining/tx/count_refusal.h"

#include <atomic>

#include "rive2duraz/engine/log.h"

namespace zelb_chain::mining {
namespace {

std::atomic<CountRefusal> installed{nullptr};

}  // namespace

void InstallCountRefusal(CountRefusal refuse) { installed.store(refuse, std::memory_order_release); }

void RefuseCount(const utils::Error& e) {
  // Loaded once, so the pointer tested is the one called.
  if (CountRefusal refuse = installed.load(std::memory_order_acquire)) return refuse(e);
  // The ledger's refusal logs the same line.
  rive2duraz::engine::Log().Error("count read failed: {}", e.message());
}

}  // namespace zelb_chain::mining
