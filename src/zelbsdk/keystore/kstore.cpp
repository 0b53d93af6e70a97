#include "zelbsdk/keystore/kstore.h"

#include <filesystem>

#include "keystore/v2/config/codes.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelbsdk/crypt/crypt.h"

namespace zelbsdk::keystore {

namespace {

namespace v2 = ::keystore::v2;
using rive2duraz::engine::Log;

v2::CodeResult<v2::KeystorePtr> GetKeystoreLogged(const v2::WalletPtr& w, int64_t index) {
  auto ks = w->GetKeystore(index);
  if (!ks) Log().Error("GetKeystore {}", ks.error().String());
  return ks;
}

v2::CodeResult<v2::NetKeyPair> NetKeysLogged(const v2::WalletPtr& w, int64_t index, std::string_view pwd) {
  auto ks = GetKeystoreLogged(w, index);
  if (!ks) return std::unexpected(ks.error());
  auto keys = (*ks)->GetNetAddrKeyPair(pwd);
  if (!keys) Log().Error("GetNetAddrKeyPair {}", keys.error().String());
  return keys;
}

}  // namespace

std::optional<std::string> Kstore::ExportImPrivateKey(int64_t index, std::string_view pwd) const {
  auto keys = NetKeysLogged(Wallet, index, pwd);
  if (!keys) return std::nullopt;
  return ::utils::HexEncode(keys->prk);
}

std::optional<std::string> Kstore::ExportMnemonic(int64_t index, std::string_view pwd) const {
  auto ks = GetKeystoreLogged(Wallet, index);
  if (!ks) return std::nullopt;
  auto words = (*ks)->ExportMnemonic(pwd);
  if (!words) {
    Log().Error("GetKeystore {}", words.error().String());
    return std::nullopt;
  }
  return std::move(*words);
}

::utils::Result<Kstore::Signed> Kstore::Sign(int64_t index, std::string_view data, std::string_view pwd) const {
  auto keys = NetKeysLogged(Wallet, index, pwd);
  if (!keys) return ::utils::Fail(keys.error().ToError());
  return Signed{keys->puk, crypt::Sign(keys->prk, data)};
}

::utils::Result<std::string> Kstore::KeyExchange(int64_t index, std::string_view peerKey,
                                                 std::string_view pwd) const {
  auto ks = GetKeystoreLogged(Wallet, index);
  if (!ks) return ::utils::Fail(ks.error().ToError());
  auto pair = (*ks)->GetDhAddrKeyPair(pwd);
  if (!pair) {
    Log().Error("GetDhAddrKeyPair {}", pair.error().String());
    return ::utils::Fail(pair.error().ToError());
  }
  const auto& prk = pair->PrivateKey.bytes;
  return crypt::KeyExchange(std::string_view(reinterpret_cast<const char*>(prk.data()), prk.size()), peerKey);
}

::utils::Result<Kstore> NewKstore(const std::string& path, const std::string& prefix, std::string_view pwd,
                                  std::string_view impwd, std::shared_ptr<const v2::KeyStretch> stretch) {
  auto wallet = v2::Wallet::New(path, prefix, std::move(stretch));
  if (auto st = wallet->Load(); !st) {
    const auto& err = st.error();
    std::error_code ec;
    const bool file_exists = std::filesystem::exists(path, ec);
    if (err.Code == v2::config::ERROR_code_wallet_incomplete) {
      Log().Error("钱包文件损坏{}", path);
      return ::utils::Fail(err.ToError());
    }
    if (err.Code == v2::config::ERROR_code_wallet_file_not_exist && !file_exists) {
      Log().Info("钱包文件不存在{}", path);
    } else {
      Log().Info("加载钱包文件报错{}", err.String());
      return ::utils::Fail(err.ToError());
    }
  }
  if (wallet->Keystores().empty()) {
    auto created = wallet->NewAddKeystore("", pwd, pwd, impwd, impwd, 1);
    if (!created) {
      Log().Info("新建Keystore报错{}", created.error().String());
      return ::utils::Fail(created.error().String());
    }
  }
  return Kstore{std::move(wallet)};
}

}  // namespace zelbsdk::keystore
