// The stored form of a contract account's state object.
#pragma once

#include "zelb_l2/proto/go_protos/L2state_object.pb.h"

namespace go_protos {

// A copy of the object with its slot map left out: the slots are stored as
// records of their own, so the stored object never carries them and its
// bytes do not depend on the order of a table. Every other field and the
// unknown bytes are kept.
StateObjectL2 CopyWithoutCacheStorage(const StateObjectL2& object);

}  // namespace go_protos
