#include "keystore/v2/config/codes.h"

#include <array>
#include <mutex>

#include "utils/error_code.h"

namespace keystore::v2::config {
namespace {

constexpr std::array<CodeText, 21> kCodes{{
    {ERROR_code_Invalid_mnenomic, "助记词无效"},
    {ERROR_code_password_fail, "密码错误"},
    {ERROR_code_seed_password_fail, "种子密码错误"},
    {ERROR_code_coinAddr_password_fail, "钱包地址密码错误"},
    {ERROR_code_netAddr_password_fail, "网络地址密码错误"},
    {ERROR_code_dhkey_password_fail, "协商密钥密码错误"},
    {ERROR_code_wallet_incomplete, "密钥文件损坏，不完整"},
    {ERROR_code_keystore_index_maximum, "传入的密钥库索引太大，对应密钥库不存在"},
    {ERROR_code_wallet_file_not_exist, "钱包文件不存在"},
    {ERROR_code_wallet_file_exist, "钱包文件已存在"},
    {ERROR_code_addr_not_found, "未找到此地址"},
    {ERROR_code_size_too_small, "字节长度太小"},
    {ERROR_code_salt_size_too_small, "加解密盐字节长度太小"},
    {ERROR_code_version_old, "版本太旧，需要升级新版本"},
    {ERROR_code_coin_type_not_exist, "CoinType不存在"},
    {ERROR_code_coin_type_addr_not_achieve, "CoinType地址生成算法未实现"},
    {ERROR_code_unusable_seed, "不能使用的种子"},
    {ERROR_code_private_key_error, "私钥不合法"},
    {ERROR_code_address_already_exists, "该地址已经存在"},
    {ERROR_code_keystore_index_not_exist, "未找到索引对应密钥库"},
    {ERROR_code_addr_password_unequal_seed_password, "地址密码与钱包密码不一至"},
}};

}  // namespace

std::span<const CodeText> KeystoreCodes() { return kCodes; }

std::string_view KeystoreCodeText(uint64_t code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.text;
  }
  return {};
}

void InitErrorCodes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& c : kCodes) utils::RegErrCodeExistPanic(c.code, c.text);
  });
}

namespace {
// Registered at start-up, before any key-store operation can report a code;
// the shared registry is built on first use, so start-up order does not matter.
[[maybe_unused]] const bool kRegisteredAtStart = (InitErrorCodes(), true);
}  // namespace

}  // namespace keystore::v2::config
