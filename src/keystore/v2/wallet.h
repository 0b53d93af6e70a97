// The key store of a node: the wallet behind "wallet.bin" with its ordered
// keystores, the keystore in use and the imported keys; loaded once at start
// and rewritten whole after every change.
//
// A Wallet is shared between threads through shared_ptr. Its read-write
// lock serialises wallet operations; saves of the file never interleave.
// Lock order: wallet lock, keystore / imported-key locks, the save path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/internal/concurrent_map.h"
#include "keystore/v2/key_stretch.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/prks.h"
#include "keystore/v2/store.h"

namespace keystore::v2 {

class Wallet;
// Decodes a wallet record into a new wallet without path and store.
CodeResult<std::shared_ptr<Wallet>> ParseWallet(std::string_view bytes,
                                                std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());

inline const char kMsgKeystoreIndexNotFound[] = "未找到索引对应密钥库";

struct KeystoreIndex {
  int64_t Index = 0;
  std::string Nickname;
};

struct KeystoreAllAddrList {
  int64_t KeystoreIndex = 0;
  std::string Nickname;
  std::vector<CoinAddressInfoPtr> Addrs;
};

class Wallet : public std::enable_shared_from_this<Wallet> {
 public:
  // An empty wallet on `filepath` with a StoreFile there.
  static std::shared_ptr<Wallet> New(std::string filepath, std::string addrPre,
                                     std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());
  // An empty wallet on another store.
  static std::shared_ptr<Wallet> New(std::string filepath, std::string addrPre, std::shared_ptr<Store> store,
                                     std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());

  // 40009: no file; 2: unreadable, empty or undecodable file; 40007: a
  // keystore fails the integrity test (its state is kept); 0: loaded.
  CodeStatus Load();
  CodeStatus Save();
  CodeResult<std::string> Proto() const;
  bool CheckIntact() const;

  std::vector<KeystoreIndex> List() const;
  // The keystore also when only the write of the new choice failed (the
  // choice holds in memory); none for an unknown index or a wrong password.
  config::WithCode<KeystorePtr> Use(int64_t index, std::string_view password);
  CodeResult<KeystorePtr> GetKeystore(int64_t index) const;
  CodeResult<KeystorePtr> GetKeystoreUse() const;
  // Index -1 with the failure's record when the keystore could not be made;
  // its index with the write's record once it is in the wallet.
  config::WithCode<int64_t> AddKeystoreRand(std::string_view password);
  config::WithCode<int64_t> NewAddKeystore(std::string_view nickname, std::string_view password,
                                           std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                           std::string_view dhPassword, int coinAddrNum);
  CodeResult<int64_t> ImportMnemonic(std::string_view words, std::string_view nickname, std::string_view password,
                                     std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                     std::string_view dhPassword);
  CodeResult<int64_t> ImportMnemonicMoreCoinAddr(std::string_view words, std::string_view nickname,
                                                 std::string_view password, std::string_view coinAddrPassword,
                                                 std::string_view netAddrPassword, std::string_view dhPassword,
                                                 int coinAddrNum);
  CodeStatus ImportMnemonicEncry(std::string_view words, std::string_view nickname, std::string_view wordsPassword,
                                 std::string_view seedPassword, std::string_view coinAddrPassword,
                                 std::string_view netAddrPassword, std::string_view dhPassword);
  CodeStatus ImportMnemonicCover(int64_t index, std::string_view words, std::string_view nickname,
                                 std::string_view password, std::string_view coinAddrPassword,
                                 std::string_view netAddrPassword, std::string_view dhPassword, int coinAddrNum = 1);
  CodeResult<std::vector<KeystoreAllAddrList>> DeleteKeystore(int64_t index, std::string_view password);
  // Caller holds the wallet's lock at least shared.
  std::vector<KeystoreAllAddrList> GetWalletAllAddrList() const;
  // All or nothing: every new ciphertext and hash is computed first.
  CodeStatus ResetWalletPassword(std::string_view oldPwd, std::string_view newPwd);

  const std::string& GetFilePath() const { return filepath; }
  const std::string& GetAddrPre() const { return addrPre; }
  int64_t GetUseKeystoreIndex() const;
  void SetStore(std::shared_ptr<Store> s);
  const std::shared_ptr<const KeyStretch>& stretch() const { return stretch_; }

  // Snapshots for callers that only read.
  std::vector<KeystorePtr> Keystores() const;
  int64_t KeystoreIndexIncrementValue() const;
  std::shared_ptr<Prks> GetPrks() const;
  std::shared_ptr<PrkCoinAddrs> GetPrkCoinAddrs() const;

 private:
  friend CodeResult<std::shared_ptr<Wallet>> ParseWallet(std::string_view, std::shared_ptr<const KeyStretch>);
  Wallet() = default;
  KeystorePtr NewEmptyKeystore(int64_t index);
  int64_t NextIndex();  // caller holds lock exclusively
  void Put(const KeystorePtr& ks);
  config::WithCode<int64_t> AddNew(const std::function<CodeStatus(Keystore&)>& init, bool logFailure);

  // Held exclusively by the operations that change the list, shared by
  // those that read it; the fields below say what else guards them.
  mutable std::shared_mutex mu_;
  std::string filepath;
  std::string addrPre;  // guarded by state_mu_ while loading
  std::shared_ptr<const KeyStretch> stretch_;

  mutable std::mutex save_mu_;  // one encode-and-write at a time
  mutable std::mutex state_mu_;
  std::vector<KeystorePtr> Keystore_;      // guarded by state_mu_ (changed under lock too)
  int64_t KeystoreIndexIncrement = 0;      // guarded by state_mu_
  int64_t UseKeystore = 0;                 // guarded by state_mu_
  std::shared_ptr<Store> store;            // guarded by state_mu_
  std::shared_ptr<PrkCoinAddrs> prkCoinAddrs;  // guarded by state_mu_
  std::shared_ptr<Prks> prks;              // guarded by state_mu_
  internal::ConcurrentMap<int64_t, KeystorePtr> keystoreMap;
};

using WalletPtr = std::shared_ptr<Wallet>;

}  // namespace keystore::v2
