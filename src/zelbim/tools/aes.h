// AES-256-CBC of short texts: a random IV before the cipher text, the whole
// as standard Base64, PKCS#7 padding.
//
// Pure functions (the IV draws from the system's random source): safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbim::tools {

inline const utils::Error& kErrAesKeyLength = ::utils::ErrorConstant("密钥长度必须为 32 字节");
inline const utils::Error& kErrAesBadData = ::utils::ErrorConstant("加密数据错误");
inline const utils::Error& kErrAesBase64 = ::utils::ErrorConstant("illegal base64 data");

utils::Result<std::string> AesEncrypt(std::string_view plain, std::string_view key);
utils::Result<std::string> AesDecrypt(std::string_view text, std::string_view key);

// Appends n bytes of value n, n = blockSize - length mod blockSize.
std::string PKCS7Padding(std::string_view data, std::size_t blockSize);
// Refuses (kErrAesBadData) empty data and a pad length of 0, above 16, above
// the length, or with pad bytes that differ from it: a wrong key or a
// damaged text never passes as plain text.
utils::Result<std::string> PKCS7UnPadding(std::string_view data);

}  // namespace zelbim::tools
