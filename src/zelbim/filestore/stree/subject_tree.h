// An adaptive radix tree from message subjects (tokens separated by ".") to
// values of the user's type, with wildcard matching ("*" one token, ">" the
// remaining tokens) and walks in sorted or in storage order.
//
// Not safe for concurrent use: callers serialise every access, walks included,
// and a callback must not change the tree.
#pragma once

#include "zelbim/filestore/stree/parts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelbim::filestore::stree {

namespace tree_internal {

// Being noreturn, it lets Grow use its result after the switch without a further null check.
[[noreturn]] inline void Abort(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// A subject that ends at pos gets kNoPivot as its key, so it can sit beside longer subjects under
// the same node.
inline std::uint8_t Pivot(std::string_view s, std::size_t pos) {
  return pos < s.size() ? static_cast<std::uint8_t>(s[pos]) : kNoPivot;
}

inline std::size_t CommonPrefixLen(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Bytes as a double-quoted text with quotes, backslashes and unprintable
// bytes escaped.
inline void Quote(std::ostream& w, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  w << '"';
  // The unsigned type keeps bytes from 0x80 up positive, so the shift below gives a valid index
  // into kHex. Byte 0x1f comes out as \x1f.
  for (unsigned char c : s) {
    switch (c) {
      case '"': w << "\\\""; break;
      case '\\': w << "\\\\"; break;
      case '\a': w << "\\a"; break;
      case '\b': w << "\\b"; break;
      case '\f': w << "\\f"; break;
      case '\n': w << "\\n"; break;
      case '\r': w << "\\r"; break;
      case '\t': w << "\\t"; break;
      case '\v': w << "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7f)
          w << static_cast<char>(c);
        else
          w << "\\x" << kHex[c >> 4] << kHex[c & 15];
    }
  }
  w << '"';
}

}  // namespace tree_internal

// An inner node holds the bytes its subjects share and picks a child by the byte that follows.
// That byte is not used up: it is also the first byte of the child's own path. With "foo",
// "foo.bar" and "foo.baz" stored, the root has prefix "foo", an empty leaf under kNoPivot, and
// under "." a node with prefix ".ba" and the leaves "r" and "z". Only the root can have an empty
// prefix, and size_ counts the leaves.
template <typename T>
class SubjectTree {
 public:
  using Callback = std::function<void(std::string_view subject, T& value)>;
  using IterCallback = std::function<bool(std::string_view subject, T& value)>;

  // The previous value when one was replaced. A subject holding byte 127 is
  // refused and answered as a new one.
  std::pair<std::optional<T>, bool> Insert(std::string_view subject, T value) {
    // A real byte 127 would share its key with the end of a subject, and two different children
    // would claim one slot.
    if (subject.find(static_cast<char>(kNoPivot)) != std::string_view::npos) return {std::nullopt, false};
    // The slot is passed by reference so that a split or a grown node can take the old node's
    // place in its owner.
    auto res = InsertAt(root_, subject, std::move(value), 0);
    if (!res.second) ++size_;
    return res;
  }

  // A pointer into the tree: changes through it change the stored value.
  T* Find(std::string_view subject) {
    // The pointer returned stays good while other subjects come and go, because splitting, growing
    // and shrinking move the owning pointers and not the leaves. It ends when this subject is
    // deleted or the tree is emptied.
    Node* n = root_.get();
    std::size_t si = 0;
    while (n) {
      if (n->leaf) {
        auto* l = static_cast<Leaf*>(n);
        return subject.substr(std::min(si, subject.size())) == l->suffix ? &l->value : nullptr;
      }
      auto* in = static_cast<Inner*>(n);
      if (!in->prefix.empty()) {
        // si never exceeds the subject's length, since a prefix is added to it only after it has
        // matched here, so the subtraction cannot wrap.
        if (subject.size() - si < in->prefix.size() || subject.substr(si, in->prefix.size()) != in->prefix)
          return nullptr;
        si += in->prefix.size();
      }
      auto* slot = in->FindChild(tree_internal::Pivot(subject, si));
      if (!slot) return nullptr;
      n = slot->get();
    }
    return nullptr;
  }

  std::optional<T> Delete(std::string_view subject) {
    auto res = DeleteAt(root_, subject, 0);
    if (res) --size_;
    return res;
  }

  void Match(std::string_view filter, const Callback& cb) {
    if (!root_ || filter.empty() || !cb) return;
    Parts parts;
    parts.reserve(16);
    parts = GenParts(filter, std::move(parts));
    std::string subj;
    subj.reserve(256);
    // One buffer serves the whole descent, so the subject given to the callback is valid only
    // during that call and must be copied to be kept.
    MatchAt(root_.get(), parts, subj, cb);
  }

  void IterOrdered(const IterCallback& cb) { Walk(cb, true); }
  void IterFast(const IterCallback& cb) { Walk(cb, false); }

  void Empty() {
    root_.reset();
    size_ = 0;
  }
  std::int64_t Size() const { return size_; }

  // One line per node, depth first, then an empty line. T needs operator<<.
  void Dump(std::ostream& w) const {
    DumpAt(w, root_.get(), 0);
    w << '\n';
  }

 private:
  // The order matters: AddChild uses the value as an index into its table of messages.
  enum class Kind { k4, k10, k16, k48, k256 };

  // The leaf flag is what the static_casts in the tree rely on; the virtual destructor lets an
  // owner free either kind through a Node pointer.
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    virtual ~Node() = default;
    const bool leaf;
  };

  struct Leaf final : Node {
    Leaf(std::string_view s, T v) : Node(true), value(std::move(v)), suffix(s) {}
    T value;
    std::string suffix;
  };

  static constexpr std::size_t Capacity(Kind k) {
    switch (k) {
      case Kind::k4: return 4;
      case Kind::k10: return 10;
      case Kind::k16: return 16;
      case Kind::k48: return 48;
      case Kind::k256: return 256;
    }
    return 0;
  }

  struct Inner final : Node {
    // A k48 has one key entry for each byte value but only 48 child slots; a k256 needs no keys,
    // since the byte itself is the index. Both vectors keep their length for the life of the node,
    // which keeps the slot addresses from FindChild usable.
    explicit Inner(Kind k)
        : Node(false), kind(k), key(k == Kind::k256 ? 0 : (k == Kind::k48 ? 256 : Capacity(k)), 0), child(Capacity(k)) {}

    Kind kind;
    std::string prefix;
    // Sixteen bits, because a k256 has 256 slots and a byte counts only to 255.
    std::uint16_t size = 0;
    // Small kinds: key[i] is the byte of child[i]. k48: key[b] is 1 + the slot
    // of byte b, 0 for none. k256: unused, child[b] is the child of byte b.
    std::vector<std::uint8_t> key;
    std::vector<std::unique_ptr<Node>> child;

    bool Small() const { return kind == Kind::k4 || kind == Kind::k10 || kind == Kind::k16; }
    bool IsFull() const { return kind != Kind::k256 && size >= Capacity(kind); }

    const char* KindName() const {
      switch (kind) {
        case Kind::k4: return "NODE4";
        case Kind::k10: return "NODE10";
        case Kind::k16: return "NODE16";
        case Kind::k48: return "NODE48";
        case Kind::k256: return "NODE256";
      }
      return "";
    }

    // The byte must not be present yet, since no check is made. In a small kind a second entry
    // would stay hidden behind the first one FindChild meets. InsertAt looks the byte up before it
    // adds a leaf.
    void AddChild(std::uint8_t b, std::unique_ptr<Node> c) {
      if (IsFull()) {
        // Four messages are enough, because IsFull is false for a k256.
        static constexpr const char* kFull[] = {"node4 full!", "node10 full!", "node16 full!", "node48 full!"};
        tree_internal::Abort(kFull[static_cast<int>(kind)]);
      }
      if (Small()) {
        key[size] = b;
        child[size] = std::move(c);
      } else if (kind == Kind::k48) {
        child[size] = std::move(c);
        key[b] = static_cast<std::uint8_t>(size + 1);
      } else {
        child[b] = std::move(c);
      }
      ++size;
    }

    // Returns the owning slot and not the node, so that callers can replace the child in place. A
    // slot it returns holds a node.
    std::unique_ptr<Node>* FindChild(std::uint8_t b) {
      if (Small()) {
        for (std::size_t i = 0; i < size; ++i)
          if (key[i] == b) return &child[i];
        return nullptr;
      }
      if (kind == Kind::k48) return key[b] ? &child[key[b] - 1] : nullptr;
      return child[b] ? &child[b] : nullptr;
    }

    void DeleteChild(std::uint8_t b) {
      if (Small()) {
        for (std::size_t i = 0; i < size; ++i) {
          if (key[i] != b) continue;
          const std::size_t last = size - 1;
          // The last entry fills the gap, which keeps the used slots at 0 to size - 1 but not in
          // byte order. AddChild, Children and Shrink depend on there being no gaps.
          if (i < last) {
            key[i] = key[last];
            child[i] = std::move(child[last]);
          }
          key[last] = 0;
          child[last].reset();
          --size;
          return;
        }
        return;
      }
      if (kind == Kind::k48) {
        if (!key[b]) return;
        const std::size_t i = key[b] - 1;
        const std::size_t last = size - 1;
        if (i < last) {
          // The moved child's key must follow it. If "a", "b" and "c" own slots 0 to 2 and "a"
          // goes, the child of "c" moves to slot 0 and its key changes from 3 to 1. The key of "a"
          // is cleared last.
          child[i] = std::move(child[last]);
          for (auto& k : key)
            if (k == last + 1) k = static_cast<std::uint8_t>(i + 1);
        }
        child[last].reset();
        key[b] = 0;
        --size;
        return;
      }
      if (child[b]) {
        child[b].reset();
        --size;
      }
    }

    // The children as the node lists them: the used slots, or all 256 slots
    // of a k256 with the empty ones included.
    std::vector<Node*> Children() const {
      std::vector<Node*> out;
      // For the other kinds the used slots come first without gaps, so size is enough as the
      // bound.
      const std::size_t n = kind == Kind::k256 ? 256 : size;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(child[i].get());
      return out;
    }

    // Every child with its byte, in ascending byte order.
    template <typename F>
    void ByByte(F&& f) {
      // Handles k48 and k256 and does nothing for the small kinds, whose entries Grow and Shrink
      // copy straight from the key list.
      if (kind == Kind::k256) {
        for (std::size_t b = 0; b < 256; ++b)
          if (child[b]) f(static_cast<std::uint8_t>(b), child[b]);
      } else if (kind == Kind::k48) {
        for (std::size_t b = 0; b < 256; ++b)
          if (key[b]) f(static_cast<std::uint8_t>(b), child[key[b] - 1]);
      }
    }

    std::unique_ptr<Inner> Grow() {
      std::unique_ptr<Inner> g;
      switch (kind) {
        case Kind::k4: g = std::make_unique<Inner>(Kind::k10); break;
        case Kind::k10: g = std::make_unique<Inner>(Kind::k16); break;
        case Kind::k16: g = std::make_unique<Inner>(Kind::k48); break;
        case Kind::k48: g = std::make_unique<Inner>(Kind::k256); break;
        case Kind::k256: tree_internal::Abort("grow can not be called on node256");
      }
      // The prefix goes along here, unlike in Shrink, where DeleteAt joins it on. The children are
      // moved out, so the old node is to be dropped afterwards.
      g->prefix = prefix;
      if (Small()) {
        for (std::size_t i = 0; i < size; ++i) g->AddChild(key[i], std::move(child[i]));
      } else {
        ByByte([&](std::uint8_t b, std::unique_ptr<Node>& c) { g->AddChild(b, std::move(c)); });
      }
      return g;
    }

    // The smaller node, with an empty prefix, or for a k4 its only child.
    std::unique_ptr<Node> Shrink() {
      // A null result means that the node stays as it is. Otherwise its children have been moved
      // away and the caller must put the result in its place.
      switch (kind) {
        case Kind::k4:
          if (size == 1) return std::move(child[0]);
          return nullptr;
        case Kind::k10:
        case Kind::k16: {
          // The limits are the capacities of the next smaller kind: a k10 made for a fifth child
          // turns back into a k4 once four are left, and that k4 is full.
          if (size > (kind == Kind::k10 ? 4 : 10)) return nullptr;
          auto s = std::make_unique<Inner>(kind == Kind::k10 ? Kind::k4 : Kind::k10);
          for (std::size_t i = 0; i < size; ++i) s->AddChild(key[i], std::move(child[i]));
          return s;
        }
        case Kind::k48:
        case Kind::k256: {
          if (size > (kind == Kind::k48 ? 16 : 48)) return nullptr;
          auto s = std::make_unique<Inner>(kind == Kind::k48 ? Kind::k16 : Kind::k48);
          ByByte([&](std::uint8_t b, std::unique_ptr<Node>& c) { s->AddChild(b, std::move(c)); });
          return s;
        }
      }
      return nullptr;
    }
  };

  static std::string_view PathOf(const Node* n) {
    return n->leaf ? std::string_view(static_cast<const Leaf*>(n)->suffix)
                   : std::string_view(static_cast<const Inner*>(n)->prefix);
  }

  // The key is taken from the suffix itself, which keeps the two in step; an empty suffix goes
  // under kNoPivot.
  static void AddLeaf(Inner& in, std::string_view suffix, T value) {
    in.AddChild(tree_internal::Pivot(suffix, 0), std::make_unique<Leaf>(suffix, std::move(value)));
  }

  std::pair<std::optional<T>, bool> InsertAt(std::unique_ptr<Node>& slot, std::string_view subject, T value,
                                             std::size_t si) {
    using tree_internal::CommonPrefixLen;
    using tree_internal::Pivot;
    for (;;) {
      // Reached only for an empty tree, as slots found by FindChild hold a node. si is therefore 0
      // and the leaf takes the whole subject.
      if (!slot) {
        slot = std::make_unique<Leaf>(subject, std::move(value));
        return {std::nullopt, false};
      }
      const std::string_view rest = subject.substr(si);
      if (slot->leaf) {
        auto* l = static_cast<Leaf*>(slot.get());
        if (l->suffix == rest) {
          std::optional<T> old(l->value);
          l->value = std::move(value);
          return {std::move(old), true};
        }
        // The leaf is split where the two paths part. With "foo.bar" stored and "foo.baz" coming
        // in, c is 6: the new node gets prefix "foo.ba" and the leaves keep "r" and "z". The paths
        // differ, so at most one remainder is empty and the two keys cannot be equal.
        const std::size_t c = CommonPrefixLen(l->suffix, rest);
        auto n = std::make_unique<Inner>(Kind::k4);
        n->prefix.assign(rest.substr(0, c));
        l->suffix = l->suffix.substr(c);
        AddLeaf(*n, rest.substr(c), std::move(value));
        const std::uint8_t old_pivot = Pivot(l->suffix, 0);
        n->AddChild(old_pivot, std::move(slot));
        slot = std::move(n);
        return {std::nullopt, false};
      }
      auto* in = static_cast<Inner*>(slot.get());
      if (!in->prefix.empty()) {
        const std::size_t c = CommonPrefixLen(in->prefix, rest);
        // The subject leaves in the middle of the prefix, so a new node goes above this one. With
        // prefix "foo.ba" and subject "foo.x", c is 4: the new node takes "foo.", the old one
        // keeps "ba" under "b", and the new leaf is "x".
        if (c < in->prefix.size()) {
          auto n = std::make_unique<Inner>(Kind::k4);
          n->prefix.assign(rest.substr(0, c));
          in->prefix = in->prefix.substr(c);
          // c is less than the prefix length, so the shortened prefix still has a first byte.
          const auto b = static_cast<std::uint8_t>(in->prefix[0]);
          n->AddChild(b, std::move(slot));
          AddLeaf(*n, rest.substr(c), std::move(value));
          slot = std::move(n);
          return {std::nullopt, false};
        }
        si += in->prefix.size();
      }
      const std::uint8_t p = Pivot(subject, si);
      if (auto* next = in->FindChild(p)) {
        // Tail call by hand: the slot found is the next one to work on.
        return InsertAt(*next, subject, std::move(value), si);
      }
      if (in->IsFull()) {
        // The assignment frees the old node, so in has to be read again from the slot before it is
        // used.
        slot = in->Grow();
        in = static_cast<Inner*>(slot.get());
      }
      AddLeaf(*in, subject.substr(si), std::move(value));
      return {std::nullopt, false};
    }
  }

  // A root that is a leaf is handled first, as it has no parent to take it from. In the loop slot
  // owns the current inner node, so that a smaller node can replace it there.
  std::optional<T> DeleteAt(std::unique_ptr<Node>& root, std::string_view subject, std::size_t si) {
    std::unique_ptr<Node>* slot = &root;
    if (!*slot || subject.empty()) return std::nullopt;
    if ((*slot)->leaf) {
      auto* l = static_cast<Leaf*>(slot->get());
      if (l->suffix != subject.substr(si)) return std::nullopt;
      std::optional<T> v(std::move(l->value));
      slot->reset();
      return v;
    }
    for (;;) {
      auto* in = static_cast<Inner*>(slot->get());
      if (!in->prefix.empty()) {
        if (subject.size() - si < in->prefix.size() || subject.substr(si, in->prefix.size()) != in->prefix)
          return std::nullopt;
        si += in->prefix.size();
      }
      const std::uint8_t p = tree_internal::Pivot(subject, si);
      auto* cslot = in->FindChild(p);
      if (!cslot) return std::nullopt;
      if (!(*cslot)->leaf) {
        slot = cslot;
        continue;
      }
      auto* l = static_cast<Leaf*>(cslot->get());
      if (l->suffix != subject.substr(si)) return std::nullopt;
      // The value is moved out before DeleteChild frees the leaf that holds it.
      std::optional<T> v(std::move(l->value));
      in->DeleteChild(p);
      // A k4 left with one child gives way to that child, which must take over the prefix. With
      // "foo.bar" and "foo.baz" stored, deleting the second leaves the leaf "r", whose suffix
      // becomes "foo.bar". For the larger kinds the new node has no prefix yet, so the same
      // joining restores the old one. It is done before the slot is assigned, because that frees
      // in.
      if (auto s = in->Shrink()) {
        if (s->leaf) {
          auto* sl = static_cast<Leaf*>(s.get());
          sl->suffix = in->prefix + sl->suffix;
        } else if (!in->prefix.empty()) {
          auto* sn = static_cast<Inner*>(s.get());
          sn->prefix = in->prefix + sn->prefix;
        }
        *slot = std::move(s);
      }
      return v;
    }
  }

  // Follows a literal from child to child in the loop and calls itself where a wildcard allows
  // several children. subj holds the path above n on entry and is cut back to it on return, so
  // that siblings can share the buffer.
  static void MatchAt(Node* n, Parts parts, std::string& subj, const Callback& cb) {
    const std::size_t mark = subj.size();
    // Taken once, before the loop: the lists that carry on from node to node are tails of this one
    // and end in the same part.
    const bool has_fwc = !parts.empty() && !parts.back().empty() && parts.back()[0] == kFwc;
    for (;;) {
      auto [nparts, matched] = MatchParts(parts, PathOf(n));
      if (!matched) break;
      if (n->leaf) {
        // A leaf has nothing below it, so parts still open mean no match, except for a lone ">"
        // left after the whole suffix was used.
        if (nparts.empty() || (has_fwc && nparts.size() == 1)) {
          auto* l = static_cast<Leaf*>(n);
          const std::size_t m = subj.size();
          subj += l->suffix;
          cb(subj, l->value);
          subj.resize(m);
        }
        break;
      }
      auto* in = static_cast<Inner*>(n);
      subj += in->prefix;
      // The filter ended with this prefix. A child with an empty suffix is a subject that stops
      // here and matches. After a final "*" the token may run on into the children: for "foo.*"
      // and prefix "foo.ba", the leaves "r" and "z" match as long as their suffix has no
      // separator. Inner children get the "*" again.
      if (nparts.empty() && !has_fwc) {
        const bool term_pwc = !parts.empty() && parts.back().size() == 1 && parts.back()[0] == kPwc;
        if (term_pwc) nparts = Parts{parts.back()};
        for (Node* c : in->Children()) {
          if (!c) continue;
          if (c->leaf) {
            auto* l = static_cast<Leaf*>(c);
            if (l->suffix.empty()) {
              cb(subj, l->value);
            } else if (term_pwc && l->suffix.find(kTsep) == std::string::npos) {
              const std::size_t m = subj.size();
              subj += l->suffix;
              cb(subj, l->value);
              subj.resize(m);
            }
          } else if (term_pwc) {
            MatchAt(c, nparts, subj, cb);
          }
        }
        break;
      }
      // MatchParts used up the ">", but it covers the whole subtree, so it is put back for the
      // children.
      if (nparts.empty() && has_fwc) nparts = Parts{parts.back()};
      // The list cannot be empty here: without a final ">" the branch above has left the loop, and
      // with one it was just refilled.
      const std::string_view f = nparts.front();
      const std::uint8_t fp = f.empty() ? kNoPivot : static_cast<std::uint8_t>(f[0]);
      // A wildcard does not fix the next byte, so no child can be ruled out by its key.
      if (f.size() == 1 && (f[0] == kPwc || f[0] == kFwc)) {
        for (Node* c : in->Children())
          if (c) MatchAt(c, nparts, subj, cb);
        break;
      }
      // A literal fits at most one child, found by its first byte. subj keeps the prefixes added
      // on the way down.
      auto* next = in->FindChild(fp);
      if (!next) break;
      n = next->get();
      parts = std::move(nparts);
    }
    // Removes the prefixes of all the nodes the loop went through, not just the last one.
    subj.resize(mark);
  }

  void Walk(const IterCallback& cb, bool ordered) {
    if (!root_) return;
    std::string subj;
    subj.reserve(256);
    WalkAt(root_.get(), subj, cb, ordered);
  }

  // Returns false once the callback has asked to stop, and the levels above then skip their
  // remaining children. The buffer is restored in that case too.
  static bool WalkAt(Node* n, std::string& subj, const IterCallback& cb, bool ordered) {
    const std::size_t mark = subj.size();
    if (n->leaf) {
      auto* l = static_cast<Leaf*>(n);
      subj += l->suffix;
      const bool go = cb(subj, l->value);
      subj.resize(mark);
      return go;
    }
    auto* in = static_cast<Inner*>(n);
    subj += in->prefix;
    std::vector<Node*> kids;
    kids.reserve(256);
    for (Node* c : in->Children())
      if (c) kids.push_back(c);
    // Siblings differ in their first byte, or one of them is empty, so sorting by their own paths
    // orders the full subjects. The empty path comes first, which puts "foo" before "foo.bar";
    // sorting by key would place it at 127, after the separator.
    if (ordered)
      std::stable_sort(kids.begin(), kids.end(), [](Node* a, Node* b) { return PathOf(a) < PathOf(b); });
    bool go = true;
    for (Node* c : kids) {
      if (!WalkAt(c, subj, cb, ordered)) {
        go = false;
        break;
      }
    }
    subj.resize(mark);
    return go;
  }

  static void DumpAt(std::ostream& w, const Node* n, int depth) {
    const std::string pre = depth == 0 ? std::string("-- ") : std::string(2 * depth, ' ') + "|__ ";
    // Happens only for an empty tree, since null children are skipped below.
    if (!n) {
      w << "EMPTY\n";
      return;
    }
    if (n->leaf) {
      auto* l = static_cast<const Leaf*>(n);
      w << pre << " LEAF: Suffix: ";
      tree_internal::Quote(w, l->suffix);
      w << " Value: " << l->value << '\n';
      return;
    }
    auto* in = static_cast<const Inner*>(n);
    w << pre << ' ' << in->KindName() << " Prefix: ";
    tree_internal::Quote(w, in->prefix);
    w << '\n';
    for (Node* c : in->Children())
      if (c) DumpAt(w, c, depth + 1);
  }

  std::unique_ptr<Node> root_;
  std::int64_t size_ = 0;
};

}  // namespace zelbim::filestore::stree
