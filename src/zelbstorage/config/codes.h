// Result codes of the cloud-storage client: upload progress (ProcessCode…)
// and space codes (SpaceCode…), the table `message` of their texts, and the
// client's fixed error values (compared by identity).
//
// `message()` is safe to read from any thread; it is filled once, on first
// use, and never written after.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbstorage::config {

inline constexpr int ProcessCodeShareFileIndexFail = 3000;
inline constexpr int ProcessCodeFileChunkNoExist = 3001;
inline constexpr int ProcessCodeUploadTimeOut = 3002;
inline constexpr int ProcessCodeGetStorageFail = 3003;
inline constexpr int ProcessCodeStorageSpaceFull = 3004;
inline constexpr int ProcessCodeNetExceptional = 3005;
inline constexpr int ProcessCodeDicedStreamFail = 3006;
inline constexpr int ProcessCodeOwnerSaveFail = 3007;
inline constexpr int ProcessCodeFileInfoSaveFail = 3008;
inline constexpr int ProcessCodeNetEnoughSpace = 3009;
inline constexpr int ProcessCodeMaxFileUploadLimit = 3010;
inline constexpr int ProcessCodeCreateDirFail = 3011;
inline constexpr int ProcessCodeFileNoExist = 3012;
inline constexpr int SpaceCodeCreateFileFail = 3100;
inline constexpr int SpaceCodeConnectionFail = 3101;
inline constexpr int SpaceCodeCreateTableFail = 3102;
inline constexpr int SpaceCodeAlreadyExists = 3103;

inline const utils::Error& ErrNetWorkAnomaly = ::utils::ErrorConstant("network anomaly");
inline const utils::Error& ConnectErr = ::utils::ErrorConstant("cloud storage not connected");

// The registered texts (UTF-8) by code; codes without a text are absent.
// Read-only once made, so concurrent readers need no lock.
class MessageTable {
 public:
  MessageTable();
  std::optional<std::string_view> Load(int code) const;
  size_t Size() const { return m_.size(); }

 private:
  std::map<int, std::string> m_;
};

const MessageTable& message();

}  // namespace zelbstorage::config
