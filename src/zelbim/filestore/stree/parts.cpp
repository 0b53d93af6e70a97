/*
 * Cuts a filter into views of its literal runs and wildcard tokens, then uses such a list up
 * against a subject, one fragment at a time. MatchParts returns what is still to be matched, and
 * that list is the input for the next fragment, so a literal or a token may span several
 * fragments. In "foo.*.bar" the parts are "foo.", "*" and "bar": the literal keeps the separator
 * before the wildcard, and the one after it is dropped.
 */
#include "zelbim/filestore/stree/parts.h"

#include <algorithm>

namespace zelbim::filestore::stree {

Parts GenParts(std::string_view filter, Parts parts) {
  parts.clear();
  const std::size_t n = filter.size();
  if (n == 0) return parts;
  const std::size_t e = n - 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = filter[i];
    if (c == kTsep && i < e) {
      const char next = filter[i + 1];
      if (next == kPwc && (i + 1 == e || (i + 2 <= e && filter[i + 2] == kTsep))) {
        if (start < i) parts.push_back(filter.substr(start, i - start + 1));
        parts.push_back(filter.substr(i + 1, 1));
        ++i;
        // For "foo.*.bar" i goes from 4 to 5 here, so start becomes 6, past the separator.
        if (i + 2 <= e) ++i;
        start = i + 1;
      } else if (next == kFwc && i + 1 == e) {
        if (start < i) parts.push_back(filter.substr(start, i - start + 1));
        parts.push_back(filter.substr(i + 1, 1));
        ++i;
        start = i + 1;
      }
    } else if (c == kPwc || c == kFwc) {
      const bool after_sep = i == 0 || filter[i - 1] == kTsep;
      const bool before_sep = i == e || (filter[i + 1] == kTsep && i + 2 <= e);
      if (after_sep && before_sep) {
        parts.push_back(filter.substr(i, 1));
        if (i < e) ++i;
        start = i + 1;
      }
    }
  }
  if (start < n) {
    if (filter[start] == kTsep) ++start;
    parts.push_back(filter.substr(start));
  }
  return parts;
}

namespace parts_internal {

bool IsWild(std::string_view p, char w) { return p.size() == 1 && p[0] == w; }

}  // namespace parts_internal

using parts_internal::IsWild;

std::pair<Parts, bool> MatchParts(std::span<const std::string_view> parts, std::string_view frag) {
  auto unchanged = [&] { return Parts(parts.begin(), parts.end()); };
  auto from = [&](std::size_t i) { return Parts(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end()); };
  if (frag.empty()) return {unchanged(), true};
  const std::size_t lpi = parts.empty() ? 0 : parts.size() - 1;
  std::size_t si = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (si >= frag.size()) return {from(i), true};
    const std::string_view part = parts[i];
    if (IsWild(part, kPwc)) {
      const auto d = frag.find(kTsep, si);
      // The token may continue in the next fragment, so a "*" that is not the last part stays in
      // the list.
      if (d == std::string_view::npos) {
        if (i == lpi) return {Parts{}, true};
        return {from(i), true};
      }
      si = d + 1;
      continue;
    }
    if (IsWild(part, kFwc)) return {Parts{}, true};
    const std::size_t end = std::min(si + part.size(), frag.size());
    if (part.substr(0, end - si) != frag.substr(si, end - si)) return {unchanged(), false};
    if (end < frag.size()) {
      si = end;
      continue;
    }
    if (si + part.size() > end) {
      // Only the copy is narrowed: "foo." against "fo" leaves "o.".
      Parts copy = from(i);
      copy[0] = part.substr(frag.size() - si);
      return {std::move(copy), true};
    }
    if (i == lpi) return {Parts{}, true};
    si = end;
  }
  // The parts ran out while bytes of the fragment were left over.
  return {unchanged(), false};
}

}  // namespace zelbim::filestore::stree
