/*
 * Keeps the API error records in static storage and hands them out by address. The first
 * ApiErrors() call builds the record array and a map from ErrCode to pointers into it; the named
 * constants are then bound to entries of that map. Byte counts take one of two paths: values under
 * 1024 go through ShortFloat, larger ones are divided down to a unit.
 */
#include "zelbim/filestore/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace zelbim::filestore {

std::string ApiError::Error() const { return fmt::format("{} ({})", Description, ErrCode); }

const std::map<ErrorIdentifier, const ApiError*>& ApiErrors() {
  static const std::array<ApiError, 12> records{{
      {500, LSClusterNotActiveErr, "LogStream not in clustered mode"},
      {500, LSClusterNotAssignedErr, "LogStream cluster not assigned to this server"},
      {500, LSClusterNotLeaderErr, "LogStream cluster can not handle request"},
      {400, LSConsumerNameExistErr, "consumer name already in use"},
      {503, LSInsufficientResourcesErr, "insufficient resources"},
      {500, LSMemoryResourcesExceededErr, "insufficient memory resources available"},
      {500, LSStorageResourcesExceededErr, "insufficient storage resources available"},
      {400, LSStreamNameExistErr, "stream name already in use with a different configuration"},
      {404, LSStreamNotFoundErr, "stream not found"},
      {500, LSStreamReplicasNotSupportedErr, "replicas > 1 not supported in non-clustered mode"},
      {503, LSNotEnabledErr, "LogStream not enabled"},
      {400, LSMessageTTLInvalidErr, "invalid per-message TTL"},
  }};
  // Built once, on the first call, even if several threads arrive together. `records` is declared
  // earlier, so it outlives the pointers held here.
  static const std::map<ErrorIdentifier, const ApiError*> table = [] {
    std::map<ErrorIdentifier, const ApiError*> m;
    // By reference, since the address of a loop copy would dangle. emplace keeps the first record
    // for a repeated ErrCode, so a later duplicate could not be looked up.
    for (const auto& r : records) m.emplace(r.ErrCode, &r);
    return m;
  }();
  return table;
}

// at() throws for a code without a record; during start-up that ends the program, so a missing
// table row shows at once.
const ApiError* const ErrLogStreamNotClustered = ApiErrors().at(LSClusterNotActiveErr);
const ApiError* const ErrLogStreamNotAssigned = ApiErrors().at(LSClusterNotAssignedErr);
const ApiError* const ErrLogStreamNotLeader = ApiErrors().at(LSClusterNotLeaderErr);
const ApiError* const ErrLogStreamConsumerAlreadyUsed = ApiErrors().at(LSConsumerNameExistErr);
const ApiError* const ErrLogStreamResourcesExceeded = ApiErrors().at(LSInsufficientResourcesErr);
const ApiError* const ErrMemoryResourcesExceeded = ApiErrors().at(LSMemoryResourcesExceededErr);
const ApiError* const ErrStorageResourcesExceeded = ApiErrors().at(LSStorageResourcesExceededErr);
const ApiError* const ErrLogStreamStreamAlreadyUsed = ApiErrors().at(LSStreamNameExistErr);
const ApiError* const ErrLogStreamStreamNotFound = ApiErrors().at(LSStreamNotFoundErr);
const ApiError* const ErrReplicasNotSupported = ApiErrors().at(LSStreamReplicasNotSupportedErr);
const ApiError* const ErrLogStreamNotEnabled = ApiErrors().at(LSNotEnabledErr);

namespace friendly_internal {

// The shortest text that reads back as v, in exponent form from 1e21 up or
// for more than six integer digits, as a "%v" of a float prints it.
std::string ShortFloat(double v) {
  std::array<char, 64> buf{};
  const double mag = std::fabs(v);
  // Zero is kept out of the small-value test, or it would print as "0e+00". 999999 stays plain,
  // 1000000 becomes "1e+06".
  const bool exp_form = mag >= 1e6 || (mag != 0 && mag < 1e-4);
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

}  // namespace friendly_internal

std::string friendlyBytes(std::int64_t n) {
  // Negative counts also leave here, so the unsigned cast below sees only values from 1024 up and
  // e ends at 1 or more.
  if (n < 1024) return friendly_internal::ShortFloat(static_cast<double>(n)) + " B";
  // The unit by integer comparison, so exact powers of 1024 never fall a unit
  // short through a rounded logarithm.
  static constexpr char kUnits[] = "KMGTPE";
  int e = 0;
  std::uint64_t div = 1;
  const auto un = static_cast<std::uint64_t>(n);
  // For 1536 one pass gives div = 1024 and e = 1, then 1536 / 1024 = 1 stops the loop: "1.50 KB".
  while (e < 6 && un / div >= 1024) {
    div *= 1024;
    ++e;
  }
  // The unit is fixed before rounding, so 1048575 (1023.999 KB) prints as "1024.00 KB", not "1.00
  // MB".
  return fmt::format("{:.2f} {}B", static_cast<double>(n) / static_cast<double>(div), kUnits[e - 1]);
}

void SortSeqs(std::vector<std::uint64_t>& v) { std::sort(v.begin(), v.end()); }

}  // namespace zelbim::filestore
