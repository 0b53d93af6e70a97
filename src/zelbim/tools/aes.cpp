#include "zelbim/tools/aes.h"

#include <fmt/format.h>

#include "keystore/v1/crypto/aes_cbc.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "utils/rand.h"

namespace zelbim::tools {

namespace crypto = keystore::v1::crypto;

constexpr std::size_t kKeySize = 32;

std::string PKCS7Padding(std::string_view data, std::size_t blockSize) { return crypto::PKCS7Padding(data, blockSize); }

utils::Result<std::string> PKCS7UnPadding(std::string_view data) {
  if (data.empty()) return utils::Fail(kErrAesBadData);
  const std::size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > crypto::kAesBlockSize || n > data.size()) return utils::Fail(kErrAesBadData);
  for (std::size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return utils::Fail(kErrAesBadData);
  }
  return std::string(data.substr(0, data.size() - n));
}

utils::Result<std::string> AesEncrypt(std::string_view plain, std::string_view key) {
  if (key.size() != kKeySize) return utils::Fail(kErrAesKeyLength);
  auto iv = utils::Rand16Byte();
  if (!iv) return utils::Fail(iv.error());
  const std::string iv_bytes(reinterpret_cast<const char*>(iv->data()), iv->size());
  auto sealed = crypto::AesCbcEncryptBlocks(PKCS7Padding(plain, crypto::kAesBlockSize), key, iv_bytes);
  if (!sealed) return utils::Fail(sealed.error());
  return protort::Base64(iv_bytes + *sealed);
}

utils::Result<std::string> AesDecrypt(std::string_view text, std::string_view key) {
  if (key.size() != kKeySize) return utils::Fail(kErrAesKeyLength);
  auto raw = protort::FromBase64(text);
  if (!raw) return utils::Fail(kErrAesBase64);
  if (raw->size() < crypto::kAesBlockSize) {
    return utils::Fail(fmt::format("密文长度不足: {}--{}", raw->size(), text.size()));
  }
  const std::string_view iv = std::string_view(*raw).substr(0, crypto::kAesBlockSize);
  const std::string_view body = std::string_view(*raw).substr(crypto::kAesBlockSize);
  if (body.size() % crypto::kAesBlockSize != 0) {
    return utils::Fail(fmt::format("密文长度不是块大小的整数倍: {}", body.size()));
  }
  auto opened = crypto::AesCbcDecryptBlocks(body, key, iv);
  if (!opened) return utils::Fail(opened.error());
  return PKCS7UnPadding(*opened);
}

}  // namespace zelbim::tools
