// The XOR-distance machinery of neighbour selection. A node keeps as logic
// neighbours the nodes nearest to 256 points around its own address, point i
// being its address with bit i (from the least significant) flipped.
//
// `Kademlia` and `Ids` are working values of one call, used by one task;
// `LogicNumBuider` guards its cache with its own lock.
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/address/number.h"

namespace rive2duraz::nodestore {

using address::AddressNet;
using address::Number;

// Distinct numbers and the target of one nearest-node search.
class Kademlia {
 public:
  // Appends each number not yet held (numeric equality), in order.
  void Add(const std::vector<Number>& nums);
  // The numbers by ascending XOR distance to target.
  std::vector<Number> Get(const Number& target);

  Number findNode;
  std::vector<Number> nodes;
};

// The target points of a root address, computed once.
class LogicNumBuider {
 public:
  LogicNumBuider(AddressNet id, size_t level) : id_(std::move(id)), level_(level) {}
  // Point i = root XOR 2^i as minimal big-endian bytes, i = 0 .. level-1.
  std::vector<Number> GetNodeNetworkNum();

 private:
  const AddressNet id_;
  const size_t level_;
  std::shared_mutex lock_;
  std::string idStr_;        // guarded by lock_: hex of the root the points are for
  std::vector<Number> ids_;  // guarded by lock_
};

// The slots of one need test: slot i holds, of all addresses added so far,
// the one nearest to point i; the result does not depend on the order of
// additions.
class Ids {
 public:
  Ids(AddressNet root, size_t level);

  // (some slot changed, addresses displaced that now hold no slot, once per
  // slot lost).
  std::pair<bool, std::vector<AddressNet>> AddId(const AddressNet& id);
  // The distinct addresses held, in no fixed order.
  std::vector<AddressNet> GetIds() const;
  const AddressNet& GetIndex(size_t i) const { return ids_.at(i); }
  int count() const { return count_; }

 private:
  const size_t level_;
  const AddressNet root_;
  std::vector<AddressNet> ids_;
  int count_ = 0;
  LogicNumBuider builder_;
};

}  // namespace rive2duraz::nodestore
