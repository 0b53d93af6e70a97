// The document store's failure kinds. A kind is a constant error whose text
// is its format (verbs %d, %s and %v, filled in order by the details); a
// failure made by New prints the filled format and wraps its kind, so Type
// and Error::Is find the kind again. Callers test for a missing document
// with Type(err) == ErrorNoDoc.
//
// Kinds and failures are immutable values, safe to share between threads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace docstore::dberr {

inline const utils::Error& ErrorDocTooLarge = ::utils::ErrorConstant("Document is too large. Max: `%d`, Given: `%d`");
inline const utils::Error& ErrorNoDoc = ::utils::ErrorConstant("Document `%d` does not exist");
inline const utils::Error& ErrorIO = ::utils::ErrorConstant("IO error has occured, see log for more details.");
inline const utils::Error& ErrorExpectingInt = ::utils::ErrorConstant("Expecting `%s` as an integer, but %v given.");
inline const utils::Error& ErrorNeedIndex = ::utils::ErrorConstant("Please index %v and retry query %v.");
inline const utils::Error& ErrorMissing = ::utils::ErrorConstant("Missing `%s`");
inline const utils::Error& ErrorExpectingSubQuery = ::utils::ErrorConstant("Expecting a vector of sub-queries, but %v given.");
inline const utils::Error& ErrorTooManyValues = ::utils::ErrorConstant("Query %v involves index lookup on more than %d values");

inline constexpr std::string_view kUnknownError = "Unknown Error.";

// The kind's format filled with details, wrapping the kind.
utils::Error New(const utils::Error& kind, std::initializer_list<std::string> details = {});

// The format text of err's kind; empty for no failure, "Unknown Error." for
// a failure of no kind.
std::string_view Type(const std::optional<utils::Error>& err);
std::string_view Type(const utils::Error& err);

// Fills the verbs of format in order; a verb left without a detail stays.
std::string Fill(std::string_view format, std::initializer_list<std::string> details);

}  // namespace docstore::dberr
