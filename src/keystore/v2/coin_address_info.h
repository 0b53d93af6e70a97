// One key pair of the key store with its address: a chain-coin address, a
// network key, a key-agreement key or an address of an imported key. The
// keys are stored encrypted under the entry's password (or the seed
// password) with the owning keystore's salt as initialisation vector.
//
// Stored fields change only under the owning keystore's exclusive lock and
// are read under that lock held at least shared, or on a snapshot (a copy,
// which no other thread changes). The cached one-round hashes and the
// address text have a small lock of their own, so checks may run under the
// keystore's shared lock from any thread; the salt and rounds come from the
// keystore's published snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keystore/v2/cipher.h"
#include "keystore/v2/coin_address/address.h"
#include "keystore/v2/config/error_record.h"
#include "keystore/v2/protobuf/wallet.pb.h"

namespace keystore::v2 {

using config::CodeResult;
using config::CodeStatus;

class Keystore;

inline const char kMsgSharesSeedPassword[] = "该地址与seed使用同一密码，不支持单独修改密码！！";
inline const utils::Error& kErrNoKeystore = ::utils::ErrorConstant("address entry has no keystore");

struct PukPrk {
  std::string puk;
  std::string prk;
};

class CoinAddressInfo {
 public:
  CoinAddressInfo() = default;
  // A snapshot: stored fields and caches as they are now.
  CoinAddressInfo(const CoinAddressInfo& o);
  CoinAddressInfo& operator=(const CoinAddressInfo&) = delete;

  // The stored fields below are guarded by the owning keystore's lock.
  std::weak_ptr<Keystore> keystore;  // supplies Salt, Rounds, RoundsTemp
  std::string CoinName;
  uint32_t Purpose = 0;
  uint32_t CoinType = 0;
  uint32_t Account = 0;
  uint32_t Change = 0;
  uint32_t Index = 0;
  std::string Nickname;           // guarded by the keystore's lock
  coin_address::AddressPtr Addr;  // guarded by the keystore's lock; null: no address value
  std::string CryptedPuk;         // guarded by the keystore's lock
  std::string CryptedPrk;         // guarded by the keystore's lock
  std::string CheckHash;          // guarded by the keystore's lock
  std::string PrkEncryptPwd;      // guarded by the keystore's lock
  std::string PrkEncryptPwdCheckHash;  // guarded by the keystore's lock

  std::string GetAddrStr() const;
  // Whether `password` opens this entry (its own hash, else the seed password).
  CodeResult<bool> CheckPassword(std::string_view password) const;
  // 40002 for a wrong password.
  CodeResult<PukPrk> DecryptPrkPuk(std::string_view password) const;
  CodeResult<KeyPair> GetDHKeyPair(std::string_view password) const;
  // The caller has checked oldPassword. All or nothing.
  CodeStatus UpdatePassword(std::string_view oldPassword, std::string_view newPassword);
  // Stores pwd under a key made from the hex text of prk.
  CodeStatus prkEncryptionPwd(std::string_view pwd, std::string_view prk);
  // 40018 when prk does not open the stored password.
  CodeResult<std::string> prkDecryptPwd(std::string_view prk) const;

  protobuf::CoinAddress Conver() const;
  std::string Proto() const { return Conver().Marshal(); }

  // The one-round check hash cached after the first accepted password.
  std::string CheckHashTemp() const;

 private:
  friend class Keystore;
  friend class Wallet;
  std::shared_ptr<Keystore> Owner() const;

  mutable std::mutex cache_mu_;
  mutable std::string CheckHashTemp_;               // guarded by cache_mu_
  mutable std::string PrkEncryptPwdCheckHashTemp_;  // guarded by cache_mu_
  mutable std::string AddrStr_;                     // guarded by cache_mu_
};

using CoinAddressInfoPtr = std::shared_ptr<CoinAddressInfo>;

// The memory form of a record; `Addr` is rebuilt by the registry's factory
// for CoinName (none for an unknown name). The caller sets `keystore`.
CoinAddressInfoPtr ConverProtoCoinAddr(const protobuf::CoinAddress& coinAddr);

// Lower-case hex, two digits per byte.
std::string HexText(std::string_view bytes);

}  // namespace keystore::v2
