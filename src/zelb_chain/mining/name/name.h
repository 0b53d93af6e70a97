// The chain's name registry: a name points to network and coin addresses for
// a deposit and a fixed validity. Here the records, a chain's table of the
// names its counting registered, the stored lookup, the validity rule and
// the table's part in the chain snapshot.
//
// A table is safe to use from any thread; each chain owns its own, so two
// chains in one process share no names. `Init` runs once at package start
// before the chain does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/error.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/snapshot/snapshot.h"

namespace zelb_chain::mining::name {

using keystore::adapter::crypto::AddressCoin;
using rive2duraz::nodestore::address::AddressNet;
using utils::Error;
using utils::Result;
using utils::Status;

inline const Error& kErrZeroBlockTime = ::utils::ErrorConstant("name validity needs a non-zero block time");

struct Nameinfo {
  std::string Name;
  AddressCoin Owner;
  std::string Txid;
  std::vector<AddressNet> NetIds;
  std::vector<AddressCoin> AddrCoins;
  uint64_t Height = 0;
  uint64_t NameOfValidity = 0;
  uint64_t Deposit = 0;
  bool IsMultName = false;

  Result<std::string> Proto() const;
  // Whether the name has run out at height, by the package-wide validity.
  bool CheckIsOvertime(uint64_t height) const;
  friend bool operator==(const Nameinfo&, const Nameinfo&) = default;
};

Result<Nameinfo> ParseNameinfo(std::string_view bs);

// The validity of a name in blocks: 365 days over the block time, set by Init.
uint64_t NameOfValidity();

// One chain's table of names, by name.
class NameTable {
 public:
  void Add(const Nameinfo& rec);
  void Del(const std::string& name);
  std::optional<Nameinfo> Get(const std::string& name) const;
  std::vector<Nameinfo> All() const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Nameinfo> items_;  // guarded by mu_
};

// The record stored under the name in the state store of stores; the table
// is not asked. A read failure, an empty value or an undecodable one: none.
std::optional<Nameinfo> FindNameToNet(const db::Stores& stores, const std::string& name);
// The same for counting: a failed read is an error, never "no record"
// (an undecodable record, or a name too long to be a key, has none).
Result<std::optional<Nameinfo>> ReadNameToNet(const db::Stores& stores, const std::string& name);

// A chain's table as a snapshot participant ("name"); the host registers
// its chain's.
class NameSnapshot : public snapshot::SnapshotMgr {
 public:
  explicit NameSnapshot(std::shared_ptr<NameTable> table) : table_(std::move(table)) {}
  std::string SnapshotName() const override { return "name"; }
  Result<std::string> SnapshotSerialize() override;
  // Adds the records to the table without emptying it first.
  Status SnapshotDeSerialize(const std::string& record) override;

 private:
  std::shared_ptr<NameTable> table_;
};

// Package start: computes the validity from Mining_block_time (a zero block
// time is an error and changes nothing).
Status Init();

}  // namespace zelb_chain::mining::name
