// Reading the stored JSON records of this folder.
#pragma once

#include <string_view>

#include "protort/json_read.h"
#include "utils/error.h"
#include "zelbim/imdb/rec_stat.h"

namespace zelbim::imdb {

// A JSON object; a syntax error gives protort::kErrJsonSyntax, another value
// a type error naming what.
utils::Result<protort::Json> ParseJsonObject(std::string_view text, std::string_view what);

// A list of {"min","max","t"} objects (keys without regard to case, null
// values left as they are); with skipNull, null entries are left out.
utils::Status ReadRangeList(const protort::Json& v, RecStats& out, std::string_view where, bool skipNull);

}  // namespace zelbim::imdb
