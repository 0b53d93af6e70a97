// A set of transaction ids held as views, for the packing and the import
// check, which fill it with a block's worth of ids and then look them up:
// one open-addressed array, no node per id. The viewed ids must outlive the
// set. Not safe to share between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "utils/string_hash.h"

namespace zelb_chain::mining::internal {

class IdSet {
 public:
  IdSet() = default;
  explicit IdSet(size_t n) { Reserve(n); }

  // Room for n ids without growing.
  void Reserve(size_t n) {
    if (2 * n <= slots_.size()) return;
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    std::vector<Slot> old(cap);
    old.swap(slots_);
    mask_ = cap - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) place(s.hash, s.id);
    }
  }

  // False when id was in already.
  bool Insert(std::string_view id) {
    Reserve(size_ + 1);
    return place(Hash(id), id);
  }

  bool Contains(std::string_view id) const {
    if (slots_.empty()) return false;
    const size_t h = Hash(id);
    for (size_t i = h & mask_; slots_[i].used; i = (i + 1) & mask_) {
      if (slots_[i].hash == h && slots_[i].id == id) return true;
    }
    return false;
  }

  size_t Size() const { return size_; }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view id;
    bool used = false;
  };

  // Ids end in a digest.
  static size_t Hash(std::string_view id) { return utils::DigestTailHash{}(id); }

  bool place(size_t h, std::string_view id) {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{.hash = h, .id = id, .used = true};
        ++size_;
        return true;
      }
      if (s.hash == h && s.id == id) return false;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace zelb_chain::mining::internal
