/*
 * Ranks addresses by XOR distance. Kademlia sorts a whole set around one target, while Ids runs a
 * contest for each slot, taking the target points from its LogicNumBuider. Comparisons of distance
 * work on minimal numbers, but the slots keep the address bytes as they were given.
 */
#include "rive2duraz/nodestore/distance.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "utils/hex.h"

namespace rive2duraz::nodestore {

using address::Compare;
using address::ToAddress;
using address::ToNumber;
using address::Xor;

void Kademlia::Add(const std::vector<Number>& nums) {
  for (const Number& n : nums) {
    // Minimal form makes byte equality the same as numeric equality for the search below.
    const Number v = ToNumber(n);
    if (std::find(nodes.begin(), nodes.end(), v) == nodes.end()) nodes.push_back(v);
  }
}

std::vector<Number> Kademlia::Get(const Number& target) {
  findNode = ToNumber(target);
  std::vector<std::pair<Number, Number>> by;  // (distance, number)
  by.reserve(nodes.size());
  for (const Number& n : nodes) by.emplace_back(Xor(n, findNode), n);
  // Distinct numbers have distinct distances, so the order is total.
  std::sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return Compare(a.first, b.first) < 0; });
  std::vector<Number> out;
  out.reserve(by.size());
  for (auto& [d, n] : by) out.push_back(std::move(n));
  return out;
}

std::vector<Number> LogicNumBuider::GetNodeNetworkNum() {
  const std::string hex = utils::HexEncode(id_);
  {
    std::shared_lock lock(lock_);
    if (!idStr_.empty() && idStr_ == hex) return ids_;
  }
  // A shared_mutex cannot be upgraded, so the shared lock is released first. Two threads may both
  // get here and rebuild, with equal results because id_ and level_ are const.
  std::unique_lock lock(lock_);
  idStr_ = hex;
  ids_.clear();
  for (size_t i = 0; i < level_; ++i) ids_.push_back(address::FlipBit(id_, i));
  return ids_;
}

// builder_ is declared last, so root_ has been copied before root is moved from.
Ids::Ids(AddressNet root, size_t level)
    : level_(level), root_(root), ids_(level), builder_(std::move(root), level) {}

std::pair<bool, std::vector<AddressNet>> Ids::AddId(const AddressNet& id) {
  if (count_ == 0) {
    std::fill(ids_.begin(), ids_.end(), id);
    count_ = 1;
    return {true, {}};
  }
  const std::vector<Number> points = builder_.GetNodeNetworkNum();
  bool changed = false;
  std::vector<AddressNet> displaced;
  const Number fresh = ToNumber(id);
  for (size_t i = 0; i < level_; ++i) {
    const AddressNet& one = ids_[i];
    const Number held = ToNumber(one);
    // The same number in another width does not replace the bytes already held.
    if (held == fresh) continue;
    // Distinct numbers never tie on XOR distance to one point.
    if (Compare(Xor(fresh, points[i]), Xor(held, points[i])) >= 0) continue;
    // one refers to ids_[i], so it must be copied before the slot is overwritten.
    displaced.push_back(one);
    ids_[i] = id;
    changed = true;
  }
  std::vector<AddressNet> removed;
  // Checked only once all slots are settled, since a displaced address may hold another. With root
  // 0, 256 slots and all-ones held, adding 1 displaces it 255 times, yet slot 255 keeps it and
  // removed stays empty.
  for (const AddressNet& d : displaced) {
    if (std::find(ids_.begin(), ids_.end(), d) == ids_.end()) removed.push_back(d);
  }
  // Counts additions that changed a slot, not addresses held.
  if (changed) ++count_;
  return {changed, removed};
}

std::vector<AddressNet> Ids::GetIds() const {
  std::unordered_set<AddressNet> seen;
  std::vector<AddressNet> out;
  for (const AddressNet& a : ids_) {
    if (!a.empty() && seen.insert(a).second) out.push_back(a);
  }
  return out;
}

}  // namespace rive2duraz::nodestore
