// Polls a condition until it holds or the limit passes: how tests wait for
// work that other tasks finish. Stateless; safe from any thread. The default
// limit is generous: a loaded two-core machine under the sanitizers may take
// seconds for what takes milliseconds here; a passing wait ends early anyway.
#pragma once

#include <chrono>
#include <thread>

namespace rive2duraz::engine::testing {

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace rive2duraz::engine::testing
