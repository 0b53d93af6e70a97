// Keys of a wallet that do not come from a seed: private keys imported as
// text under one password (`Prks`) and coin addresses made outside the seed
// tree (`PrkCoinAddrs`, read from the file and kept).
//
// Both are shared between threads through shared_ptr; each has a read-write
// lock over its list, taken after the wallet's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address_info.h"
#include "keystore/v2/internal/concurrent_map.h"
#include "keystore/v2/key_stretch.h"

namespace keystore::v2 {

class Wallet;
class Keystore;

inline const char kMsgPrkPasswordFail[] = "私钥密码错误";
inline const char kMsgPrkIndexNotFound[] = "未找到索引对应私钥";
inline const char kMsgPrkInvalid[] = "私钥不合法";

struct PrkInfo {
  uint32_t Index = 0;
  std::string Nickname;
  std::string CryptedPrk;
};

class Prks {
 public:
  explicit Prks(std::weak_ptr<Wallet> wallet, std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());

  CodeResult<uint32_t> ImportPrk(std::string_view prkStr, std::string_view coinName, std::string_view password,
                                 std::string_view nickname);
  CodeResult<std::string> DecryptPrkKey(uint32_t index, std::string_view password);
  CodeStatus DelPrkKey(uint32_t index, std::string_view password);
  CodeStatus UpdatePrkNickname(uint32_t index, std::string_view password, std::string_view nickname);
  // Caller holds the lock exclusively (the check may fill the one-round hash).
  CodeResult<bool> CheckPrksPassword(std::string_view password);
  protobuf::Prks Conver() const;

  std::weak_ptr<Wallet> wallet;
  std::string Salt;
  uint64_t Rounds = 0;
  uint64_t RoundsTemp = 1;
  std::string CheckHash;
  std::string CheckHashTemp;  // memory only; the AES key of the imported keys
  // Salt, the rounds and both hashes are guarded by mu_ as well.
  std::vector<std::shared_ptr<PrkInfo>> PrkList;  // guarded by mu_
  internal::ConcurrentMap<uint32_t, std::shared_ptr<PrkInfo>> prkMap;
  std::shared_ptr<const KeyStretch> stretch;

  // Re-takes the record that the next save writes; the caller holds the lock.
  void RefreshRecord();

 private:
  friend class Wallet;
  std::shared_ptr<const protobuf::Prks> Record() const;
  mutable std::shared_mutex mu_;
  CodeStatus SaveWallet();

  mutable std::mutex record_mu_;
  std::shared_ptr<const protobuf::Prks> record_;  // guarded by record_mu_
};

class PrkCoinAddrs {
 public:
  explicit PrkCoinAddrs(std::weak_ptr<Wallet> wallet) : wallet(std::move(wallet)) { RefreshRecord(); }
  protobuf::PrkCoinAddrs Conver() const;

  std::weak_ptr<Wallet> wallet;
  std::string Salt;
  uint64_t Rounds = 0;
  uint64_t RoundsTemp = 1;
  // The entries' stored fields are guarded by mu_.
  std::vector<CoinAddressInfoPtr> Addrs;  // guarded by mu_
  internal::ConcurrentMap<std::string, CoinAddressInfoPtr> addrMap;
  uint64_t Version = 0;
  // Holds Salt and the rounds for the entries' checks and decryption.
  std::shared_ptr<Keystore> holder;

  // Re-takes the record that the next save writes; the caller holds the lock.
  void RefreshRecord();

 private:
  friend class Wallet;
  std::shared_ptr<const protobuf::PrkCoinAddrs> Record() const;
  mutable std::shared_mutex mu_;

  mutable std::mutex record_mu_;
  std::shared_ptr<const protobuf::PrkCoinAddrs> record_;  // guarded by record_mu_
};

// Accept an absent record (an empty collection).
std::shared_ptr<Prks> ConverProtoPrks(std::weak_ptr<Wallet> wallet, const protobuf::Prks* record,
                                      std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());
std::shared_ptr<PrkCoinAddrs> ConverProtoPrkCoinAddrs(std::weak_ptr<Wallet> wallet,
                                                      const protobuf::PrkCoinAddrs* record,
                                                      std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());

}  // namespace keystore::v2
