// Addresses and records for node-store tests: addresses by their number, and
// bare records around an address.
#pragma once

#include <cstdint>
#include <memory>

#include "rive2duraz/nodestore/address/number.h"
#include "rive2duraz/nodestore/node.h"

namespace rive2duraz::nodestore::testing {

// The 32-byte address whose number is v.
inline AddressNet A(uint64_t v) {
  AddressNet a(32, '\0');
  for (int i = 0; i < 8; ++i) a[31 - i] = static_cast<char>(v >> (8 * i));
  return a;
}
// 2^bit as an address.
inline AddressNet Bit(size_t bit) { return address::ToAddress(address::FlipBit("", bit)); }
inline const AddressNet kAllOnes(32, '\xff');

inline Node Rec(const AddressNet& id, bool isSuper = false, bool isApp = false) {
  Node n;
  n.Idinfo.Id = id;
  n.SetIsSuper(isSuper);
  n.IsApp = isApp;
  return n;
}
inline NodePtr Ptr(const AddressNet& id, bool isSuper = false, bool isApp = false) {
  return std::make_shared<Node>(Rec(id, isSuper, isApp));
}

}  // namespace rive2duraz::nodestore::testing
