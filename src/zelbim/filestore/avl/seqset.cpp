#include "zelbim/filestore/avl/seqset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace zelbim::filestore::avl {

namespace seqset_internal {

using Node = SequenceSet::Node;

constexpr std::uint64_t kBaseMask = ~(kNumEntries - 1);

std::int64_t Height(const Node* n) { return n ? n->h : 0; }
std::int64_t MaxH(const Node* n) { return std::max(Height(n->l), Height(n->r)); }
std::int64_t BalanceF(const Node* n) { return n ? Height(n->l) - Height(n->r) : 0; }

bool AllClear(const Node* n) {
  for (auto w : n->bits)
    if (w != 0) return false;
  return true;
}

Node* RotateL(Node* n) {
  Node* r = n->r;
  if (!r) return n;
  n->r = r->l;
  r->l = n;
  n->h = MaxH(n) + 1;
  r->h = MaxH(r) + 1;
  return r;
}

Node* RotateR(Node* n) {
  Node* l = n->l;
  if (!l) return n;
  n->l = l->r;
  l->r = n;
  n->h = MaxH(n) + 1;
  l->h = MaxH(l) + 1;
  return l;
}

Node* Rebalance(Node* n) {
  const auto bf = BalanceF(n);
  if (bf > 1) {
    if (BalanceF(n->l) < 0) n->l = RotateL(n->l);
    return RotateR(n);
  }
  if (bf < -1) {
    if (BalanceF(n->r) > 0) n->r = RotateR(n->r);
    return RotateL(n);
  }
  return n;
}

Node* Insert(Node* n, std::uint64_t seq, bool& changed, std::int64_t& nodes) {
  if (!n) {
    n = new Node;
    n->base = seq & kBaseMask;
    n->h = 1;
    const auto off = seq - n->base;
    n->bits[off / 64] |= std::uint64_t{1} << (off % 64);
    changed = true;
    ++nodes;
    return n;
  }
  if (seq < n->base) {
    n->l = Insert(n->l, seq, changed, nodes);
  } else if (seq < n->base + kNumEntries) {
    const auto off = seq - n->base;
    auto& w = n->bits[off / 64];
    const auto bit = std::uint64_t{1} << (off % 64);
    if ((w & bit) == 0) {
      w |= bit;
      changed = true;
    }
  } else {
    n->r = Insert(n->r, seq, changed, nodes);
  }
  n->h = MaxH(n) + 1;
  return Rebalance(n);
}

Node* InsertNodePrev(Node* n, Node* sub) {
  if (!n->l)
    n->l = sub;
  else
    n->l = InsertNodePrev(n->l, sub);
  n->h = MaxH(n) + 1;
  return Rebalance(n);
}

void FreeNode(Node* n) {
  if (n->alone) delete n;
}

Node* Delete(Node* n, std::uint64_t seq, bool& changed, std::int64_t& nodes) {
  if (!n) return nullptr;
  if (seq < n->base) {
    n->l = Delete(n->l, seq, changed, nodes);
  } else if (seq >= n->base + kNumEntries) {
    n->r = Delete(n->r, seq, changed, nodes);
  } else {
    const auto off = seq - n->base;
    auto& w = n->bits[off / 64];
    const auto bit = std::uint64_t{1} << (off % 64);
    if (w & bit) {
      w &= ~bit;
      changed = true;
    }
    if (AllClear(n)) {
      --nodes;
      Node* l = n->l;
      Node* r = n->r;
      FreeNode(n);
      if (!l) {
        n = r;
      } else if (!r) {
        n = l;
      } else {
        n = InsertNodePrev(r, l);
      }
    }
  }
  if (!n) return nullptr;
  n->h = MaxH(n) + 1;
  return Rebalance(n);
}

bool Iter(const Node* n, const std::function<bool(std::uint64_t)>& f) {
  if (!n) return true;
  if (!Iter(n->l, f)) return false;
  for (std::size_t k = 0; k < kNumBuckets; ++k) {
    auto w = n->bits[k];
    while (w) {
      const int b = std::countr_zero(w);
      if (!f(n->base + 64 * k + static_cast<std::uint64_t>(b))) return false;
      w &= w - 1;
    }
  }
  return Iter(n->r, f);
}

void NodeIterPre(const Node* n, const std::function<void(const Node&)>& f) {
  if (!n) return;
  f(*n);
  NodeIterPre(n->l, f);
  NodeIterPre(n->r, f);
}

void FreeTree(Node* n) {
  if (!n) return;
  FreeTree(n->l);
  FreeTree(n->r);
  FreeNode(n);
}

Node* CopyTree(const Node* n) {
  if (!n) return nullptr;
  Node* c = new Node(*n);
  c->alone = true;
  c->l = CopyTree(n->l);
  c->r = CopyTree(n->r);
  return c;
}

// No AVL tree of 64-bit bases is deeper than this.
constexpr int kMaxDepth = 96;

// Plain search-tree insertion: decoding rebuilds the encoded shape as it is.
// False when the shape is deeper than any balanced tree: the walks recurse
// by depth, so a damaged encoding must not make a chain of every node.
bool InsertNode(Node*& root, Node* nn) {
  Node** slot = &root;
  int depth = 0;
  while (*slot) {
    if (++depth > kMaxDepth) return false;
    slot = nn->base < (*slot)->base ? &(*slot)->l : &(*slot)->r;
  }
  *slot = nn;
  return true;
}

void PutU16(char* p, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t GetLE(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

}  // namespace seqset_internal

namespace si = seqset_internal;

SequenceSet::~SequenceSet() { Free(); }

SequenceSet::SequenceSet(const SequenceSet& other)
    : root_(si::CopyTree(other.root_)), size_(other.size_), nodes_(other.nodes_) {}

SequenceSet& SequenceSet::operator=(const SequenceSet& other) {
  if (this != &other) {
    SequenceSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SequenceSet::SequenceSet(SequenceSet&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      nodes_(std::exchange(other.nodes_, 0)),
      blocks_(std::move(other.blocks_)) {
  other.blocks_.clear();
}

SequenceSet& SequenceSet::operator=(SequenceSet&& other) noexcept {
  if (this != &other) {
    Free();
    root_ = std::exchange(other.root_, nullptr);
    size_ = std::exchange(other.size_, 0);
    nodes_ = std::exchange(other.nodes_, 0);
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
  }
  return *this;
}

void SequenceSet::Free() {
  si::FreeTree(root_);
  root_ = nullptr;
  blocks_.clear();
}

void SequenceSet::Insert(std::uint64_t seq) {
  bool changed = false;
  root_ = si::Insert(root_, seq, changed, nodes_);
  if (changed) ++size_;
}

bool SequenceSet::Delete(std::uint64_t seq) {
  if (!root_) return false;
  bool changed = false;
  root_ = si::Delete(root_, seq, changed, nodes_);
  if (!changed) return false;
  if (--size_ == 0) Empty();
  return true;
}

bool SequenceSet::Exists(std::uint64_t seq) const {
  for (const Node* n = root_; n;) {
    if (seq < n->base) {
      n = n->l;
    } else if (seq < n->base + kNumEntries) {
      const auto off = seq - n->base;
      return (n->bits[off / 64] >> (off % 64)) & 1;
    } else {
      n = n->r;
    }
  }
  return false;
}

void SequenceSet::Range(const std::function<bool(std::uint64_t)>& f) const { si::Iter(root_, f); }

void SequenceSet::NodeIter(const std::function<void(const Node&)>& f) const { si::NodeIterPre(root_, f); }

void SequenceSet::Empty() {
  Free();
  size_ = 0;
  nodes_ = 0;
}

std::string_view SequenceSet::Encode(std::string& buf) const {
  const auto len = static_cast<std::size_t>(EncodeLen());
  if (buf.capacity() < len) {
    std::string fresh;
    fresh.reserve(len);
    buf.swap(fresh);
  }
  buf.resize(len);
  char* p = buf.data();
  p[0] = static_cast<char>(kMagic);
  p[1] = static_cast<char>(kVersion);
  si::PutU32(p + 2, static_cast<std::uint32_t>(nodes_));
  si::PutU32(p + 6, static_cast<std::uint32_t>(size_));
  char* q = p + kMinLen;
  NodeIter([&q](const Node& n) {
    si::PutU64(q, n.base);
    for (std::size_t k = 0; k < kNumBuckets; ++k) si::PutU64(q + 8 + 8 * k, n.bits[k]);
    si::PutU16(q + 8 + 8 * kNumBuckets, static_cast<std::uint16_t>(n.h));
    q += kNodeRecordLen;
  });
  return {buf.data(), len};
}

std::string SequenceSet::Encode() const {
  std::string buf;
  Encode(buf);
  return buf;
}

utils::Result<SequenceSet::Decoded> SequenceSet::Decode(std::string_view buf) {
  if (buf.size() < kMinLen || static_cast<std::uint8_t>(buf[0]) != kMagic) return utils::Fail(ErrBadEncoding);
  const auto version = static_cast<std::uint8_t>(buf[1]);
  if (version != 1 && version != 2) return utils::Fail(ErrBadVersion);
  const auto n = static_cast<std::size_t>(si::GetLE(buf.data() + 2, 4));
  const auto members = static_cast<std::int64_t>(si::GetLE(buf.data() + 6, 4));
  Decoded out;
  SequenceSet& ss = out.set;
  if (version == 2) {
    const std::size_t need = kMinLen + kNodeRecordLen * n;
    if (buf.size() < need) return utils::Fail(ErrBadEncoding);
    if (n > 0) {
      auto block = std::make_unique<Node[]>(n);
      const char* p = buf.data() + kMinLen;
      for (std::size_t i = 0; i < n; ++i, p += kNodeRecordLen) {
        Node& nd = block[i];
        nd.alone = false;
        nd.base = si::GetLE(p, 8);
        for (std::size_t k = 0; k < kNumBuckets; ++k) nd.bits[k] = si::GetLE(p + 8 + 8 * k, 8);
        nd.h = static_cast<std::int64_t>(si::GetLE(p + 8 + 8 * kNumBuckets, 2));
        ++ss.nodes_;
        if (!si::InsertNode(ss.root_, &nd)) {
          // The nodes belong to the block; the set must not free them alone.
          ss.root_ = nullptr;
          return utils::Fail(ErrBadEncoding);
        }
      }
      ss.blocks_.push_back(std::move(block));
    }
    ss.size_ = members;
    out.consumed = need;
    return out;
  }
  const std::size_t need = kMinLen + kNodeRecordLenV1 * n;
  if (buf.size() < need) return utils::Fail(ErrBadEncoding);
  const char* p = buf.data() + kMinLen;
  for (std::size_t i = 0; i < n; ++i, p += kNodeRecordLenV1) {
    const auto base = si::GetLE(p, 8);
    for (std::uint64_t k = 0; k < 64; ++k) {
      auto w = si::GetLE(p + 8 + 8 * k, 8);
      while (w) {
        ss.Insert(base + 64 * k + static_cast<std::uint64_t>(std::countr_zero(w)));
        w &= w - 1;
      }
    }
  }
  if (ss.size_ != members) return utils::Fail(ErrBadEncoding);
  out.consumed = need;
  return out;
}

}  // namespace zelbim::filestore::avl
