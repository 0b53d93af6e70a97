// A set of 64-bit sequence numbers for long dense runs: an AVL tree whose
// nodes are bitmaps of 2,048 aligned numbers. The log store keeps one per
// block for the deleted sequences and stores it in its own binary encoding.
//
// Not safe for concurrent use: the caller serialises every access.
#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelbim::filestore::avl {

inline const utils::Error& ErrBadEncoding = ::utils::ErrorConstant("ss: bad encoding");
inline const utils::Error& ErrBadVersion = ::utils::ErrorConstant("ss: bad version");

inline constexpr std::uint8_t kMagic = 22;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kMinLen = 10;
inline constexpr std::size_t kNumBuckets = 32;
inline constexpr std::uint64_t kNumEntries = 2048;
inline constexpr std::size_t kNodeRecordLen = 8 + kNumBuckets * 8 + 2;
inline constexpr std::size_t kNodeRecordLenV1 = 8 + 64 * 8 + 2;

class SequenceSet {
 public:
  struct Node {
    std::uint64_t base = 0;
    std::uint64_t bits[kNumBuckets] = {};
    Node* l = nullptr;
    Node* r = nullptr;
    std::int64_t h = 0;
    // Made alone (freed on removal) or part of a decoded block of nodes.
    bool alone = true;
  };

  SequenceSet() = default;
  ~SequenceSet();
  SequenceSet(const SequenceSet& other);
  SequenceSet& operator=(const SequenceSet& other);
  SequenceSet(SequenceSet&& other) noexcept;
  SequenceSet& operator=(SequenceSet&& other) noexcept;

  void Insert(std::uint64_t seq);
  bool Delete(std::uint64_t seq);
  bool Exists(std::uint64_t seq) const;
  // Members in ascending order until `f` returns false.
  void Range(const std::function<bool(std::uint64_t)>& f) const;
  std::int64_t Size() const { return size_; }
  std::int64_t Nodes() const { return nodes_; }
  void Empty();
  std::int64_t EncodeLen() const { return static_cast<std::int64_t>(kMinLen + kNodeRecordLen * nodes_); }
  // Writes over `buf` from its first byte when its capacity suffices.
  std::string_view Encode(std::string& buf) const;
  std::string Encode() const;

  // Nodes in pre-order, for tests of the tree's shape.
  void NodeIter(const std::function<void(const Node&)>& f) const;
  const Node* Root() const { return root_; }

  struct Decoded;
  // The set and the bytes it consumed; bytes after them are not examined.
  static utils::Result<Decoded> Decode(std::string_view buf);

 private:
  void Free();

  Node* root_ = nullptr;
  std::int64_t size_ = 0;
  std::int64_t nodes_ = 0;
  // Nodes decoded together live in one allocation, freed with the set; nodes
  // made afterwards are freed one by one.
  std::vector<std::unique_ptr<Node[]>> blocks_;
};

struct SequenceSet::Decoded {
  SequenceSet set;
  std::size_t consumed = 0;
};

}  // namespace zelbim::filestore::avl
