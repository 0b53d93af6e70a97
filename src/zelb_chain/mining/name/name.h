// The chain's name registry: a name points to network and coin addresses for
// a deposit and a fixed validity. Here the records, the process-wide table
// of the names the node takes part in, the stored lookup, the validity rule
// and the table's part in the chain snapshot.
//
// The table is safe to use from any thread; `Init` runs once at package start
// before the chain does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

inline const Error kErrZeroBlockTime{"name validity needs a non-zero block time"};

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

// The table of names, by name.
void AddName(const Nameinfo& rec);
void DelName(const std::string& name);
std::optional<Nameinfo> GetName(const std::string& name);
std::vector<Nameinfo> AllNames();
// Empties the table; for tests only.
void ClearNamesForTest();

// The record stored under the name in the state store of stores; the table
// is not asked. A read failure, an empty value or an undecodable one: none.
std::optional<Nameinfo> FindNameToNet(const db::Stores& stores, const std::string& name);
// The same for counting: a failed read is an error, never "no record"
// (an undecodable record, or a name too long to be a key, has none).
Result<std::optional<Nameinfo>> ReadNameToNet(const db::Stores& stores, const std::string& name);

// The table as a snapshot participant ("name").
class NameSnapshot : public snapshot::SnapshotMgr {
 public:
  std::string SnapshotName() const override { return "name"; }
  Result<std::string> SnapshotSerialize() override;
  // Adds the records to the table without emptying it first.
  Status SnapshotDeSerialize(const std::string& record) override;
};

// Package start: computes the validity from Mining_block_time (a zero block
// time is an error and changes nothing) and registers the snapshot
// participant.
Status Init();

}  // namespace zelb_chain::mining::name
