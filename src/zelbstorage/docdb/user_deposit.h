// The deposit table "user_deposit" (indexed on "node", "tx_id",
// "wallet_address"): users' space deposits taken from chain transactions,
// over the process's database; and the user's space quota computed from
// them and the settings table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "zelbstorage/docdb/base.h"

namespace zelbstorage::docdb {

inline constexpr std::string_view kUserDepositTable = "user_deposit";
inline constexpr std::string_view kMethodDepositSpace = "depositSpace";
inline constexpr std::string_view kMethodReleaseDepositSpace = "releaseDepositSpace";
inline constexpr std::string_view kMethodBuySpace = "buySpace";

inline constexpr std::string_view StorageFreeSpaceGSize = "storage_free_space_size";
inline constexpr std::string_view StorageUserFreeSpaceGSize = "storage_user_free_space_size";
inline constexpr int64_t kDefaultFreeSpaceGSize = 5;

struct UserDeposit : Base {
  std::string TxId;
  std::string Method;
  std::string Node;
  std::string WalletAddress;
  uint64_t Amount = 0;
  uint64_t Count = 0;  // hides Base::Count, as the record's field does
  uint64_t Timestamp = 0;
  uint64_t Height = 0;
  uint64_t Gas = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;

  utils::Status Init();
  // Replaces the first document with r's transaction id, or inserts r.
  utils::Status AddOrUpdate(const UserDeposit& r);
  // The same; the new document's id after an insert, 0 after a replacement.
  utils::Result<int64_t> Insert(const UserDeposit& r);
  // The records gathered, and ErrNotFound when a document read as empty
  // ended the list, or the only failure of a read or decoding.
  std::pair<std::vector<UserDeposit>, std::optional<utils::Error>> FindByNode(const std::string& id);
  std::pair<std::vector<UserDeposit>, std::optional<utils::Error>> FindAllByWallet(const std::string& address);
  // ErrNotFound when there is none.
  utils::Result<UserDeposit> FindByWallet(const std::string& address);
  std::vector<UserDeposit> All();

  Object ToMap() const;
  static utils::Result<UserDeposit> FromMap(const Object& doc);
  bool SameRecord(const UserDeposit& o) const;

 private:
  std::pair<std::vector<UserDeposit>, std::optional<utils::Error>> findAllBy(const std::string& field,
                                                                             const std::string& value);
};

utils::Result<UserDeposit> NewUserDeposit();

// GiB granted to every user: the setting, 5 when absent.
utils::Result<int64_t> GetSpaceFreeGSize();
// GiB granted to one user; 0 with the lookup's failure (none when absent).
std::pair<int64_t, std::optional<utils::Error>> GetUserSpaceFreeGSize(const std::string& id);
// (free + deposited + bought - released) GiB in bytes, wrapping in 64 bits.
int64_t GetUserSpace(const std::string& id, const utils::Clock& clock = utils::RealClock());

}  // namespace zelbstorage::docdb
