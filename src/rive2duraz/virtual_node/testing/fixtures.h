// Helpers for virtual-node tests: a monotonic clock moved by hand, ids by
// their number, and records around them.
#pragma once

#include <chrono>
#include <cstdint>

#include "rive2duraz/nodestore/testing/addresses.h"
#include "rive2duraz/virtual_node/vnodeinfo.h"
#include "utils/testing/fake_mono_clock.h"

namespace rive2duraz::virtual_node::testing {

using nodestore::testing::A;  // the 32-byte id whose number is v

using utils::testing::FakeMonoClock;

// A neighbour record with id number vid, owned by the node numbered owner;
// index 1 unless said (the selection refuses index 0).
inline Vnodeinfo Info(uint64_t vid, uint64_t owner = 1000, uint64_t index = 1) {
  return Vnodeinfo{A(owner), index, A(vid)};
}
inline VnodeinfoS Ring(uint64_t vid, uint64_t owner = 1000) { return VnodeinfoS(Info(vid, owner)); }

}  // namespace rive2duraz::virtual_node::testing
