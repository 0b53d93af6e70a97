#include "zelbim/imdb/push_ranges.h"

#include <algorithm>

namespace zelbim::imdb {

SeqSpan NewestSpan(int64_t latest, int64_t pushMin, int64_t batch) {
  int64_t lo = latest > batch ? latest - batch + 1 : 1;
  if (lo < pushMin) lo = pushMin;
  if (lo > latest) lo = latest;
  return {lo, latest};
}

std::vector<SeqSpan> GapSpans(std::vector<MsgRangeRec> ranges, int64_t latest, int64_t pushMin, int64_t batch,
                              int64_t tailFloor) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.Max > b.Max; });
  std::vector<SeqSpan> out;
  int64_t cur = latest;
  int64_t left = batch;
  for (const auto& r : ranges) {
    if (left <= 0 || cur <= 0) break;
    if (cur < pushMin) {
      left = 0;
      break;
    }
    if (r.Max >= cur) {
      cur = r.Min - 1;
      continue;
    }
    const int64_t gap = cur - r.Max;
    int64_t lo;
    if (gap < left) {
      lo = r.Max + 1;
      left -= gap;
    } else {
      lo = cur - left + 1;
      left = 0;
    }
    out.push_back({std::max(lo, pushMin), cur});
    // Below a gap that reached pushMin nothing more is wanted.
    if (lo <= pushMin) left = 0;
    cur = r.Min - 1;
  }
  if (left > 0 && cur >= pushMin && cur >= tailFloor) {
    const int64_t lo = std::clamp<int64_t>(cur - left + 1, 1, cur);
    out.push_back({std::max(lo, tailFloor), cur});
  }
  return out;
}

}  // namespace zelbim::imdb
