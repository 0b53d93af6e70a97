#include "utils/file_replace.h"

#include <algorithm>
#include <vector>

namespace utils {
namespace {

constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;

struct SplitName {
  std::string dir;   // "." for a bare name
  std::string base;  // empty when name ends in a separator
};

SplitName Split(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  if (slash == 0) return {"/", name.substr(1)};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

Error InvalidName(const std::string& name) { return Error("invalid file name: \"" + name + "\""); }

// Strips trailing separators, keeping a lone "/".
std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leftover's number compared as a number of any length: leading zeros
// dropped, then shorter is smaller, then digit by digit.
struct Leftover {
  std::string path;
  std::string digits;  // without leading zeros
};

bool Older(const Leftover& a, const Leftover& b) {
  if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
  if (a.digits != b.digits) return a.digits < b.digits;
  return a.path < b.path;  // "01" and "1": any fixed order will do
}

}  // namespace

Result<bool> PathExists(const std::string& path, FileSystem& fs) { return fs.Exists(path); }

Status CheckCreateDir(const std::string& dir_path, FileSystem& fs) {
  std::string dir = TrimSlashes(dir_path);
  if (dir.empty()) return Fail(InvalidName(dir_path));
  Result<bool> exists = PathExists(dir, fs);
  if (!exists) return Fail(exists.error());
  if (*exists) return {};

  size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    std::string parent = TrimSlashes(dir.substr(0, slash == 0 ? 1 : slash));
    if (parent != dir) {
      if (Status st = CheckCreateDir(parent, fs); !st) return st;
    }
  }
  Status made = fs.CreateDir(dir, kDirMode);
  if (!made) {
    // Another process may have created it meanwhile; that is success.
    Result<bool> now = PathExists(dir, fs);
    if (now && *now) return {};
    return made;
  }
  return {};
}

Status SaveFile(const std::string& name, std::string_view bs, FileSystem& fs, const Clock& clock) {
  SplitName split = Split(name);
  if (split.base.empty()) return Fail(InvalidName(name));
  const std::string temp = name + "." + std::to_string(UnixSeconds(clock));

  Result<std::unique_ptr<WritableFile>> opened = fs.NewWritableFile(temp, kFileMode);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<WritableFile> file = std::move(*opened);

  // Until the rename the target is untouched, so any failure only has to
  // take the temporary file away again.
  auto abandon = [&](const Error& e) -> Status {
    if (file) (void)file->Close();
    (void)fs.Remove(temp);
    return Fail(e);
  };
  if (Status st = file->Append(bs); !st) return abandon(st.error());
  // Durable before the rename: otherwise a crash can leave the target
  // renamed but empty or partial.
  if (Status st = file->Sync(); !st) return abandon(st.error());
  Status closed = file->Close();
  file.reset();
  if (!closed) return abandon(closed.error());

  // rename replaces the target atomically; removing it first would open a
  // window with no target at all.
  if (Status st = fs.Rename(temp, name); !st) return abandon(st.error());
  return fs.SyncDir(split.dir);
}

Status SaveFile(const std::string& name, std::span<const uint8_t> bs, FileSystem& fs, const Clock& clock) {
  return SaveFile(name, std::string_view(reinterpret_cast<const char*>(bs.data()), bs.size()), fs, clock);
}

Status RenameTempFile(const std::string& name, FileSystem& fs) {
  SplitName split = Split(name);
  if (split.base.empty()) return Fail(InvalidName(name));
  Result<bool> exists = PathExists(name, fs);
  if (!exists) return Fail(exists.error());

  Result<std::vector<std::string>> entries = fs.ListDir(split.dir);
  if (!entries) return Fail(entries.error());
  const std::string prefix = split.base + ".";
  std::vector<Leftover> leftovers;
  for (const std::string& entry : *entries) {
    if (!entry.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(entry).substr(prefix.size());
    // Only our own temporary names; "name.bak" and the like are not ours.
    if (!AllDigits(digits)) continue;
    size_t nz = digits.find_first_not_of('0');
    std::string_view number = nz == std::string_view::npos ? std::string_view("0") : digits.substr(nz);
    leftovers.push_back({name + "." + std::string(digits), std::string(number)});
  }
  if (leftovers.empty()) return {};
  std::sort(leftovers.begin(), leftovers.end(), Older);

  if (!*exists) {
    // The newest leftover is the latest save. Only a first save cut off
    // before its sync can leave it partial, so readers still check it.
    if (Status st = fs.Rename(leftovers.back().path, name); !st) return st;
    if (Status st = fs.SyncDir(split.dir); !st) return st;
    leftovers.pop_back();
  }
  for (const Leftover& l : leftovers) {
    if (Status st = fs.Remove(l.path); !st) return st;
  }
  return {};
}

}  // namespace utils
