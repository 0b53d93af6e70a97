// Subject filter parts: a filter cut once into literal runs and the
// wildcards "*" and ">", and the matching of those parts against one
// fragment of a subject (one node's path), with fragment boundaries anywhere,
// also inside a token.
//
// Pure functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelbim::filestore::stree {

inline constexpr char kPwc = '*';
inline constexpr char kFwc = '>';
inline constexpr char kTsep = '.';
inline constexpr std::uint8_t kNoPivot = 127;

using Parts = std::vector<std::string_view>;

// Parts refer to the filter's own bytes.
Parts GenParts(std::string_view filter, Parts parts = {});

// The parts still to match below the fragment, and whether it matched. An
// empty list means every part was consumed.
std::pair<Parts, bool> MatchParts(std::span<const std::string_view> parts, std::string_view frag);

}  // namespace zelbim::filestore::stree
