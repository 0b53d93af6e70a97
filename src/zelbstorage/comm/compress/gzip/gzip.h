// gzip on zlib: a whole stream at the default level, and a reader that
// gives back what a stream cut short held so far.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbstorage::comm::compress::gzip {

inline const utils::Error& kErrGzipHeader = ::utils::ErrorConstant("gzip: invalid header");

utils::Result<std::string> Compress(std::string_view data);
// Reads member after member to the end; a stream that ends early gives the
// bytes decoded so far and no error; bytes that are not gzip fail.
utils::Result<std::string> Uncompress(std::string_view data);

}  // namespace zelbstorage::comm::compress::gzip
