// Failure texts of file-system calls, shared by the database's sources.
#pragma once

#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "utils/error.h"

namespace docstore::db::internal {

inline utils::Error FsError(const char* op, const std::string& path, const std::error_code& ec) {
  return utils::Error(fmt::format("{} {}: {}", op, path, ec.message()));
}
inline utils::Error SysError(const char* op, const std::string& path, int err) {
  return utils::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace docstore::db::internal
