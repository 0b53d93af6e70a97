/*
 * Turns a kind and its details into a failure, and a failure back into its kind's format text. New
 * fills the format through Fill and wraps the kind; Type walks kKinds and asks Is for each entry,
 * so a kind left out of that table reads as kUnknownError.
 */
#include "docstore/dberr/dberr.h"

namespace docstore::dberr {
namespace {

const utils::Error* const kKinds[] = {&ErrorDocTooLarge, &ErrorNoDoc,     &ErrorIO,
                                      &ErrorExpectingInt, &ErrorNeedIndex, &ErrorMissing,
                                      &ErrorExpectingSubQuery, &ErrorTooManyValues};

}  // namespace

std::string Fill(std::string_view format, std::initializer_list<std::string> details) {
  std::string out;
  auto next = details.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Once the details are used up the verb is copied as it stands: "%d of %d" with {"7"} gives
      // "7 of %d".
      if ((verb == 'd' || verb == 's' || verb == 'v') && next != details.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

utils::Error New(const utils::Error& kind, std::initializer_list<std::string> details) {
  return utils::Error(Fill(kind.message(), details), kind);
}

std::string_view Type(const utils::Error& err) {
  for (const utils::Error* kind : kKinds) {
    if (err.Is(*kind)) return kind->message();
  }
  return kUnknownError;
}

std::string_view Type(const std::optional<utils::Error>& err) {
  if (!err) return {};
  return Type(*err);
}

}  // namespace docstore::dberr
