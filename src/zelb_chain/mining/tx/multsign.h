// Multi-signature sets as the transaction model reads them: the stored
// member set of an address, the merged key that ties the address to its
// set, a transaction's cached request, and the members' signature check of
// classes 45 and 46. The classes' rules that read nothing above the model
// are defined with these (multsign.cpp); the request flow and the counting
// are the pool's (pool/tx_multsign.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

struct MultsignSet {
  AddressCoin MultAddress;
  std::vector<std::string> Puks;  // in the creating transaction's order
  std::string RandNum;            // big-endian magnitude
  std::string Name;
};

// SHA-256 of the magnitude of r followed by the keys, without separators.
std::string mergePublicKeys(const BigNonce& r, const std::vector<std::string>& puks);
std::string mergePublicKeys(const MultsignSet& set);
// The chain address of a merged key.
AddressCoin MultAddressOf(const std::string& mergedKey);

// The main-store key of an address's set.
std::string MultSetKey(const AddressCoin& a);
// The stored bytes of the address's set; found only for a non-empty value
// read without error.
std::pair<std::string, bool> ExistMultsignAddrSet(const db::Stores& stores, const AddressCoin& a);
// A set's stored bytes decoded; none when they do not decode.
std::optional<MultsignSet> ParseMultsignSet(const std::string& bs);
// The decoded set; a set that does not decode counts as none.
std::optional<MultsignSet> GetMultsignAddrSet(const db::Stores& stores, const AddressCoin& a);
// Replaces the stored set of its address; failures are dropped.
void SaveMultsignAddrSet(const db::Stores& stores, const MultsignSet& set);

// Signatures needed of n members: floor(2n/3) + 1.
uint64_t MultSignThreshold(uint64_t n);

// The main-store key of a transaction's cached request.
std::string MultRequestKey(std::string_view txid);
// Drops a transaction's cached request; failures are dropped.
void DeleteMultRequest(const db::Stores& stores, std::string_view txid);

// The checks of classes 45 and 46: the set stored in stores, the sender and
// member keys, then the members' signatures against the threshold.
Status CheckMultMembers(const db::Stores& stores, TxMultsignBase& tx, bool infoOnPass);

// Refusals of a name action that the name's stored record does not allow.
inline const Error& kErrNameNotOwner = ::utils::ErrorConstant("the name is not owned by the sending address");
inline const Error& kErrNameTaken = ::utils::ErrorConstant("the name is registered and has not run out");

// Whether the stored record of the transaction's name lets its sender act:
// a registration only of a name without a record, or whose record has run
// out at `height`; a transfer, renewal, update or release only by the
// record's owner. Other actions change nothing and pass.
Status NameActionAllowed(const db::Stores& stores, const Tx_Multsign_Name& tx, uint64_t height);
// The same against a record already read (none: the name has no record).
Status NameActionRule(const Tx_Multsign_Name& tx, const std::optional<name::Nameinfo>& stored, uint64_t height);

}  // namespace zelb_chain::mining
