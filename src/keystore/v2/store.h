// The byte store behind a wallet: "wallet.bin" read whole and replaced whole
// through crash-safe file replacement.
//
// StoreFile serialises its own saves and may be shared between threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keystore/v2/config/error_record.h"
#include "utils/clock.h"
#include "utils/file_system.h"

namespace keystore::v2 {

using config::CodeResult;
using config::CodeStatus;

class Store {
 public:
  virtual ~Store() = default;
  // The bytes; 40009 when there is no file, code 2 with the system's text
  // for any other failure.
  virtual CodeResult<std::string> Load() = 0;
  virtual CodeStatus Save(std::string_view bytes) = 0;
};

// A present file of 0 bytes: no save writes one, so it is damage (a
// truncated file), never "no key store yet".
inline const utils::Error& kErrEmptyWalletFile = ::utils::ErrorConstant("key-store file is empty");
inline const utils::Error& kErrEmptySave = ::utils::ErrorConstant("refusing to write an empty key-store file");

class StoreFile final : public Store {
 public:
  explicit StoreFile(std::string filePath, utils::FileSystem& fs = utils::PosixFileSystem(),
                     const utils::Clock& clock = utils::RealClock())
      : filePath_(std::move(filePath)), fs_(&fs), clock_(&clock) {}

  CodeResult<std::string> Load() override;
  CodeStatus Save(std::string_view bytes) override;
  const std::string& filePath() const { return filePath_; }

 private:
  const std::string filePath_;
  utils::FileSystem* fs_;
  const utils::Clock* clock_;
  std::mutex mu_;  // one replacement of the file at a time
};

}  // namespace keystore::v2
