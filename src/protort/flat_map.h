// The table type of records' map fields: entries kept in one contiguous
// array sorted by key, so encoding walks memory in order instead of chasing
// tree nodes. The interface is the ordered map's that callers use (find,
// operator[], insert, emplace, erase, iteration in ascending key order).
//
// Differences from an ordered map: an insert or erase moves the entries
// behind it and invalidates references and iterators; building a large table
// by inserts in random key order costs a move per entry behind each insert,
// so bulk builders collect their entries and hand them over at once
// (FlatMap(std::vector<value_type>)). Keys must not be changed through an
// iterator. Decoders append entries as they arrive and Settle the table once.
//
// A plain value: several threads may read one table that nobody changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protort {

namespace internal {

// Positions of the entries to keep, in ascending key order (equal keys in
// ascending position); of equal keys only the last. Out of line, so the
// generated code does not instantiate a sort for each table type.
std::vector<uint32_t> KeepLastOrder(std::vector<std::pair<std::string_view, uint32_t>> keys);
std::vector<uint32_t> KeepLastOrder(std::vector<std::pair<int64_t, uint32_t>> keys);
std::vector<uint32_t> KeepLastOrder(std::vector<std::pair<uint64_t, uint32_t>> keys);

// Map keys as the sort sees them, in the same order as the keys themselves.
inline std::string_view SortKey(const std::string& k) { return k; }
inline int64_t SortKey(int64_t k) { return k; }
inline int64_t SortKey(int32_t k) { return k; }
inline uint64_t SortKey(uint64_t k) { return k; }
inline uint64_t SortKey(uint32_t k) { return k; }
inline uint64_t SortKey(bool k) { return k ? 1 : 0; }

}  // namespace internal

template <typename K, typename V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using reverse_iterator = typename std::vector<value_type>::reverse_iterator;
  using const_reverse_iterator = typename std::vector<value_type>::const_reverse_iterator;

  FlatMap() = default;
  // Like an ordered map's: of equal keys the first one counts.
  FlatMap(std::initializer_list<value_type> init) {
    for (const value_type& e : init) insert(e);
  }
  // Entries in any order; of equal keys the last one counts.
  explicit FlatMap(std::vector<value_type> entries) : e_(std::move(entries)), unsettled_(true) { Settle(); }

  iterator begin() { return e_.begin(); }
  iterator end() { return e_.end(); }
  const_iterator begin() const { return e_.begin(); }
  const_iterator end() const { return e_.end(); }
  const_iterator cbegin() const { return e_.begin(); }
  const_iterator cend() const { return e_.end(); }
  reverse_iterator rbegin() { return e_.rbegin(); }
  reverse_iterator rend() { return e_.rend(); }
  const_reverse_iterator rbegin() const { return e_.rbegin(); }
  const_reverse_iterator rend() const { return e_.rend(); }

  size_t size() const { return e_.size(); }
  bool empty() const { return e_.empty(); }
  void clear() { e_.clear(); }
  void reserve(size_t n) { e_.reserve(n); }

  iterator lower_bound(const K& k) { return e_.begin() + static_cast<std::ptrdiff_t>(LowerIndex(k)); }
  const_iterator lower_bound(const K& k) const { return e_.begin() + static_cast<std::ptrdiff_t>(LowerIndex(k)); }
  iterator find(const K& k) {
    size_t i = LowerIndex(k);
    return i < e_.size() && !(k < e_[i].first) ? e_.begin() + static_cast<std::ptrdiff_t>(i) : e_.end();
  }
  const_iterator find(const K& k) const {
    size_t i = LowerIndex(k);
    return i < e_.size() && !(k < e_[i].first) ? e_.begin() + static_cast<std::ptrdiff_t>(i) : e_.end();
  }
  bool contains(const K& k) const { return find(k) != end(); }
  size_t count(const K& k) const { return contains(k) ? 1 : 0; }
  V& at(const K& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  const V& at(const K& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  V& operator[](const K& k) { return try_emplace(k).first->second; }
  V& operator[](K&& k) { return try_emplace(std::move(k)).first->second; }

  // Insert only where the key is new; the iterator names the key's entry.
  template <typename KK, typename... Args>
  std::pair<iterator, bool> try_emplace(KK&& k, Args&&... args) {
    size_t i = LowerIndex(k);
    if (i < e_.size() && !(k < e_[i].first)) return {e_.begin() + static_cast<std::ptrdiff_t>(i), false};
    auto it = e_.emplace(e_.begin() + static_cast<std::ptrdiff_t>(i), std::piecewise_construct,
                         std::forward_as_tuple(std::forward<KK>(k)), std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  std::pair<iterator, bool> insert(const value_type& e) { return try_emplace(e.first, e.second); }
  std::pair<iterator, bool> insert(value_type&& e) { return try_emplace(std::move(e.first), std::move(e.second)); }
  template <typename KK, typename VV>
  std::pair<iterator, bool> emplace(KK&& k, VV&& v) {
    return try_emplace(std::forward<KK>(k), std::forward<VV>(v));
  }
  template <typename KK, typename VV>
  std::pair<iterator, bool> insert_or_assign(KK&& k, VV&& v) {
    auto r = try_emplace(std::forward<KK>(k), std::forward<VV>(v));
    if (!r.second) r.first->second = std::forward<VV>(v);
    return r;
  }

  size_t erase(const K& k) {
    auto it = find(k);
    if (it == end()) return 0;
    e_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return e_.erase(it); }
  iterator erase(const_iterator first, const_iterator last) { return e_.erase(first, last); }

  // Entries of src replace ours of the same key; one pass over both.
  void MergeFrom(const FlatMap& src) {
    if (&src == this || src.empty()) return;
    if (e_.empty()) {
      e_ = src.e_;
      return;
    }
    std::vector<value_type> out;
    out.reserve(e_.size() + src.e_.size());
    size_t i = 0;
    size_t j = 0;
    while (i < e_.size() && j < src.e_.size()) {
      if (e_[i].first < src.e_[j].first) {
        out.push_back(std::move(e_[i++]));
      } else {
        if (!(src.e_[j].first < e_[i].first)) ++i;
        out.push_back(src.e_[j++]);
      }
    }
    for (; i < e_.size(); ++i) out.push_back(std::move(e_[i]));
    for (; j < src.e_.size(); ++j) out.push_back(src.e_[j]);
    e_ = std::move(out);
  }

  // The decoders' insert: entries in ascending key order (what writers of
  // deterministic bytes send) go to the end at once; any other order is put
  // right by one Settle after the last entry. Until then the table must not
  // be read.
  void Append(K&& k, V&& v) {
    if (!unsettled_ && !e_.empty() && !(e_.back().first < k)) {
      if (!(k < e_.back().first)) {
        e_.back().second = std::move(v);
        return;
      }
      unsettled_ = true;
    }
    e_.emplace_back(std::move(k), std::move(v));
  }
  // Sorts what Append left out of order; of equal keys the last one stays.
  void Settle() {
    if (!unsettled_) return;
    unsettled_ = false;
    std::vector<std::pair<decltype(internal::SortKey(std::declval<const K&>())), uint32_t>> keys;
    keys.reserve(e_.size());
    for (size_t i = 0; i < e_.size(); ++i) keys.emplace_back(internal::SortKey(e_[i].first), static_cast<uint32_t>(i));
    const std::vector<uint32_t> order = internal::KeepLastOrder(std::move(keys));
    std::vector<value_type> out;
    out.reserve(order.size());
    for (uint32_t i : order) out.push_back(std::move(e_[i]));
    e_ = std::move(out);
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.e_ == b.e_; }
  // Against an ordered map of the same content (tests state the expected
  // table that way).
  friend bool operator==(const FlatMap& a, const std::map<K, V>& b) {
    if (a.size() != b.size()) return false;
    auto it = b.begin();
    for (const value_type& e : a.e_) {
      if (!(e.first == it->first) || !(e.second == it->second)) return false;
      ++it;
    }
    return true;
  }

 private:
  size_t LowerIndex(const K& k) const {
    size_t lo = 0;
    size_t n = e_.size();
    while (n > 0) {
      size_t half = n / 2;
      if (e_[lo + half].first < k) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }

  std::vector<value_type> e_;
  // Set by an Append out of key order, cleared by Settle.
  bool unsettled_ = false;
};

// Settles a table when the decoder that fills it returns, on every path:
// a failing decode keeps the entries read before the failure.
template <typename T>
class SettleOnReturn {
 public:
  explicit SettleOnReturn(T& t) : t_(t) {}
  SettleOnReturn(const SettleOnReturn&) = delete;
  SettleOnReturn& operator=(const SettleOnReturn&) = delete;
  ~SettleOnReturn() { t_.Settle(); }

 private:
  T& t_;
};

}  // namespace protort
