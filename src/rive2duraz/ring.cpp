#include "rive2duraz/ring.h"

#include <algorithm>

#include "rive2duraz/nodestore/address/number.h"

namespace rive2duraz {

namespace {

using nodestore::address::Compare;

void Add(std::vector<size_t>& list, size_t i) {
  if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
}

}  // namespace

RingChoice ChooseRingNormal(const std::vector<std::string>& up, const std::vector<std::string>& down,
                            std::string_view self, std::string_view candidate, size_t m) {
  RingChoice c;
  c.above = Compare(candidate, self) > 0;
  if (c.above) {
    const size_t u = up.size();
    if (u >= m && u > 0) {
      c.need = Compare(candidate, up[0]) < 0;
      if (c.need) Add(c.dropUp, 0);
    }
    if (u > m) {
      for (size_t i = 0; i < u - m; ++i) Add(c.dropUp, i);
    }
  } else {
    const size_t n = down.size();
    if (n >= m && n > 0) {
      c.need = m == 0 ? false : Compare(candidate, down[m - 1]) >= 0;
      if (Compare(candidate, down[n - 1]) > 0) Add(c.dropDown, n - 1);
    }
    if (n > m) {
      for (size_t i = n; i-- > m;) Add(c.dropDown, i);
    }
  }
  return c;
}

RingChoice ChooseRingHeadTail(const std::vector<std::string>& up, const std::vector<std::string>& down,
                              std::string_view self, std::string_view candidate, size_t m) {
  RingChoice c;
  const size_t n = down.size();
  const size_t u = up.size();
  if (n >= m / 2 && u >= m / 2) {
    c.leaveHeadTail = true;
    c.need = false;
    return c;
  }
  c.above = Compare(candidate, self) > 0;
  if (u > n && c.above) {
    const size_t w = (2 * m - n) / 2;
    if (w > 0 && u >= 2 * w) {
      const auto& s = up;
      if (Compare(candidate, s[0]) > 0) {
        Add(c.dropUp, 0);
      } else if (Compare(candidate, s[w - 1]) > 0) {
        Add(c.dropUp, w - 1);
      }
      if (Compare(candidate, s[w]) < 0) Add(c.dropUp, w);
      const size_t f = c.dropUp.size();
      if (u > 2 * w && f == 0) {
        for (size_t i = w; i < w + (u - 2 * w); ++i) Add(c.dropUp, i);
      }
      c.need = f > 0;
    }
  } else if (u <= n && !c.above) {
    const size_t w = (2 * m - u) / 2;
    if (w > 0 && n >= 2 * w) {
      const auto& s = down;
      if (Compare(candidate, s[n - 1]) < 0) {
        Add(c.dropDown, n - 1);
      } else if (Compare(candidate, s[w]) < 0) {
        Add(c.dropDown, w);
      }
      if (Compare(candidate, s[w - 1]) > 0) Add(c.dropDown, w - 1);
      const size_t f = c.dropDown.size();
      if (n > 2 * w && f == 0) {
        for (size_t i = w; i < w + (n - 2 * w); ++i) Add(c.dropDown, i);
      }
      c.need = f > 0;
    }
  }
  return c;
}

std::vector<size_t> RingTrim(size_t count, size_t m, bool up) {
  std::vector<size_t> out;
  if (count <= m) return out;
  if (up) {
    for (size_t i = 0; i < count - m; ++i) out.push_back(i);
  } else {
    for (size_t i = count; i-- > m;) out.push_back(i);
  }
  return out;
}

std::vector<std::string> ChooseRingIds(std::string_view self, const std::vector<std::string>& peers,
                                       const std::vector<std::string>& listed, size_t m) {
  using nodestore::address::Number;
  std::vector<Number> all{nodestore::address::ToNumber(self)};
  auto collect = [&](const std::string& id) {
    Number n = nodestore::address::ToNumber(id);
    if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(std::move(n));
  };
  for (const auto& p : peers) collect(p);
  for (const auto& l : listed) collect(l);
  nodestore::address::SortIdDESC(all);
  const Number own = nodestore::address::ToNumber(self);
  const size_t p = static_cast<size_t>(std::find(all.begin(), all.end(), own) - all.begin());
  std::vector<std::string> out;
  const size_t half = m / 2;
  for (size_t i = p + 1, taken = 0; i < all.size() && taken < half; ++i, ++taken) {
    out.push_back(nodestore::address::ToAddress(all[i]));
  }
  for (size_t i = p, taken = 0; i-- > 0 && taken < half; ++taken) {
    out.push_back(nodestore::address::ToAddress(all[i]));
  }
  return out;
}

}  // namespace rive2duraz
