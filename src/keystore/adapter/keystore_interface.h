// The node's keys as the overlay and the chain see them: the interface
// through which they ask for key pairs and addresses without touching the
// key store's records.
//
// Implementations must be safe to call from any overlay task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/adapter/crypto/dh/dh.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "utils/error.h"

namespace keystore::adapter {

// GetNetAddr's refusal when the key store holds no network key yet; the
// overlay's start-up creates one on seeing it.
inline const utils::Error& kErrAddressEmpty = ::utils::ErrorConstant("address empty");

// The caches AddrStr and PukStr are filled on first use without a lock:
// fill them before a record is read by several tasks.
struct AddressInfo {
  uint64_t Index = 0;
  std::string Nickname;
  ::keystore::v2::coin_address::AddressCoin Addr;
  std::string Puk;
  std::string SubKey;
  std::string AddrStr;  // cache of Addr's text, never serialised
  std::string PukStr;   // cache of Puk's hex text, never serialised
  std::string CheckHash;
  int Version = 0;

  const std::string& GetAddrStr();
  const std::string& GetPukStr();

  // {"index","nickname","addr","puk","subKey","checkhash","version"}; byte
  // strings as standard Base64; the two caches are not part of it.
  std::string ToJson() const;
};

struct DHKeyPair {
  uint64_t Index = 0;
  crypto::dh::KeyPair KeyPair;
  std::string CheckHash;
  std::string SubKey;

  // {"index","keypair","checkhash","subKey"}; the pair as
  // {"PublicKey","PrivateKey"}, each key as 64 lower-case hex digits. It
  // holds the private key: never log it.
  std::string ToJson() const;
};

// The pair and why it is all zero when it could not be unlocked: callers
// that only read the keys see the zero pair, careful callers the error.
struct DHKeyPairResult {
  DHKeyPair pair;
  utils::Status status;
};

struct NetKeys {
  std::string prk;  // 64 bytes
  std::string puk;  // 32 bytes
};

struct KeysByAddr {
  std::string rand;
  std::string prk;
  std::string puk;
};

class KeystoreInterface {
 public:
  virtual ~KeystoreInterface() = default;
  using AddressCoin = ::keystore::v2::coin_address::AddressCoin;

  virtual utils::Result<NetKeys> CreateNetAddr(std::string_view password, std::string_view netAddressPassword) = 0;
  virtual utils::Result<std::string> ExportMnemonic(std::string_view pwd) = 0;
  virtual std::optional<AddressInfo> FindAddress(const AddressCoin& addr) = 0;
  virtual std::optional<AddressInfo> FindPuk(std::string_view puk) = 0;
  virtual std::vector<std::shared_ptr<AddressInfo>> GetAddr() = 0;
  virtual std::vector<std::shared_ptr<AddressInfo>> GetAddrAll() = 0;
  virtual std::shared_ptr<AddressInfo> GetCoinbase() = 0;
  virtual DHKeyPairResult GetDHKeyPair() = 0;
  virtual std::string GetFilePath() = 0;
  virtual utils::Result<KeysByAddr> GetKeyByAddr(const AddressCoin& addr, std::string_view password) = 0;
  virtual utils::Result<KeysByAddr> GetKeyByPuk(std::string_view puk, std::string_view password) = 0;
  virtual utils::Result<NetKeys> GetNetAddr(std::string_view pwd) = 0;
  virtual utils::Result<AddressCoin> GetNewAddr(std::string_view password, std::string_view newAddressPassword) = 0;
  virtual utils::Result<AddressCoin> GetNewAddrByName(std::string_view name, std::string_view password,
                                                      std::string_view newAddressPassword) = 0;
  virtual std::optional<std::string> GetPukByAddr(const AddressCoin& addr) = 0;
  virtual utils::Result<int> ImportMnemonic(std::string_view words, std::string_view nickname, std::string_view pwd,
                                            std::string_view firstCoinAddressPassword,
                                            std::string_view netAddressAndDHkeyPassword) = 0;
  virtual utils::Status ResetWalletPassword(std::string_view oldPwd, std::string_view newPwd) = 0;
  virtual utils::Result<bool> UpdateAddrPwd(std::string_view addr, std::string_view oldpwd,
                                            std::string_view newpwd) = 0;
  virtual utils::Result<bool> UpdateNetAddrPwd(std::string_view oldpwd, std::string_view newpwd) = 0;
  virtual utils::Result<bool> UpdatePwd(std::string_view oldpwd, std::string_view newpwd) = 0;
};

}  // namespace keystore::adapter
