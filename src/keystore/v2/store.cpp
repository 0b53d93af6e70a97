#include "keystore/v2/store.h"

#include <filesystem>

#include "keystore/v2/config/codes.h"
#include "utils/file_replace.h"

namespace keystore::v2 {

using config::FailCode;
using config::FailSys;

CodeResult<std::string> StoreFile::Load() {
  std::lock_guard l(mu_);
  // No folder yet: nothing to recover, no key store.
  std::string dir = std::filesystem::path(filePath_).parent_path().string();
  if (!dir.empty()) {
    auto dir_exists = utils::PathExists(dir, *fs_);
    if (!dir_exists) return FailSys(dir_exists.error().message());
    if (!*dir_exists) return FailCode(config::ERROR_code_wallet_file_not_exist);
  }
  if (auto st = utils::RenameTempFile(filePath_, *fs_); !st) return FailSys(st.error().message());
  auto exists = utils::PathExists(filePath_, *fs_);
  if (!exists) return FailSys(exists.error().message());
  if (!*exists) return FailCode(config::ERROR_code_wallet_file_not_exist);
  auto bytes = fs_->ReadFile(filePath_);
  if (!bytes) return FailSys(bytes.error().message());
  if (bytes->empty()) return FailSys(kErrEmptyWalletFile.message());
  return std::move(*bytes);
}

CodeStatus StoreFile::Save(std::string_view bytes) {
  if (bytes.empty()) return FailSys(kErrEmptySave.message());
  std::lock_guard l(mu_);
  std::string dir = std::filesystem::path(filePath_).parent_path().string();
  if (!dir.empty()) {
    if (auto st = utils::CheckCreateDir(dir, *fs_); !st) return FailSys(st.error().message());
  }
  if (auto st = utils::SaveFile(filePath_, bytes, *fs_, *clock_); !st) return FailSys(st.error().message());
  return {};
}

}  // namespace keystore::v2
