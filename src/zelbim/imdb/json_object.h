// Reading the stored JSON records of this folder.
#pragma once

#include <string_view>

#include "protort/json_read.h"
#include "utils/error.h"

namespace zelbim::imdb {

// A JSON object; a syntax error gives protort::kErrJsonSyntax, another value
// a type error naming what.
utils::Result<protort::Json> ParseJsonObject(std::string_view text, std::string_view what);

}  // namespace zelbim::imdb
