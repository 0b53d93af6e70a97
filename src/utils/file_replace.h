// Whole-file replacement that survives a crash at any point: a reader that
// calls RenameTempFile first sees either the old or the new content.
// Also directory creation for the node's private files.
//
// The functions take no locks: they are safe to call from several threads
// for different targets, never for the same target at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/file_system.h"

namespace utils {

// True when path exists, false when it is absent, an error (with the
// system's text) for any other failure.
Result<bool> PathExists(const std::string& path, FileSystem& fs = PosixFileSystem());

// Creates dir_path and every missing parent with permission bits 0700 (they
// hold keys); nothing is done when dir_path exists.
Status CheckCreateDir(const std::string& dir_path, FileSystem& fs = PosixFileSystem());

// Replaces the file `name` with bs: writes name + "." + the Unix second to a
// new file (mode 0600), makes it durable, renames it over name and makes the
// rename durable. A failure before the rename removes the temporary file
// and leaves the target as it was.
Status SaveFile(const std::string& name, std::string_view bs, FileSystem& fs = PosixFileSystem(),
                const Clock& clock = RealClock());
Status SaveFile(const std::string& name, std::span<const uint8_t> bs, FileSystem& fs = PosixFileSystem(),
                const Clock& clock = RealClock());

// Cleans up after an interrupted SaveFile; call before reading name. Only
// siblings named name + "." + decimal digits count as leftovers. When name
// exists they are removed; otherwise the newest (largest number) becomes
// name and the others are removed.
Status RenameTempFile(const std::string& name, FileSystem& fs = PosixFileSystem());

}  // namespace utils
