// Helpers for virtual-node tests: a monotonic clock moved by hand, ids by
// their number, and records around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "rive2duraz/nodestore/testing/addresses.h"
#include "rive2duraz/virtual_node/vnodeinfo.h"

namespace rive2duraz::virtual_node::testing {

using nodestore::testing::A;  // the 32-byte id whose number is v

class FakeMonoClock final : public MonoClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// A neighbour record with id number vid, owned by the node numbered owner;
// index 1 unless said (the selection refuses index 0).
inline Vnodeinfo Info(uint64_t vid, uint64_t owner = 1000, uint64_t index = 1) {
  return Vnodeinfo{A(owner), index, A(vid)};
}
inline VnodeinfoS Ring(uint64_t vid, uint64_t owner = 1000) { return VnodeinfoS(Info(vid, owner)); }

}  // namespace rive2duraz::virtual_node::testing
