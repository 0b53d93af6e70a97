// What the role classes' checks (deposits and votes) and the name rule's
// height read of the long chain, as a chain's TxContext hands it (its
// Roles): the ledger's role tables, the height, the witness registry's
// candidate test. A chain's `RoleChain` is made with the chain and only
// read afterwards.
//
// The checks run in the caller's task and read the ledger's concurrent
// tables and the state store without a lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

// Texts the vote-in check makes on the spot.
inline const Error& kErrCommunityLimit = ::utils::ErrorConstant("community node limit overflow");
inline const Error& kErrMultipleCommunities = ::utils::ErrorConstant("Cannot vote for multiple community nodes");
inline const Error& kErrLightLimit = ::utils::ErrorConstant("light node limit overflow");

// What the role checks read of the chain's ledger (its BalanceManager):
// addresses as their bytes.
class RoleTables {
 public:
  // The value of this node's own witness deposit.
  virtual std::optional<uint64_t> OwnDepositIn() const = 0;
  // The community deposits: their number, and the value of an address's.
  virtual size_t CommunityCount() const = 0;
  virtual std::optional<uint64_t> CommunityDeposit(const std::string& addr) const = 0;
  // A light node's vote: the community voted for and its amount.
  virtual std::optional<std::pair<AddressCoin, uint64_t>> LightVote(const std::string& addr) const = 0;
  // The number of light nodes a community lists; none without a list.
  virtual std::optional<size_t> CommunityLights(const std::string& addr) const = 0;
  // The value of a light node's deposit.
  virtual std::optional<uint64_t> LightDeposit(const std::string& addr) const = 0;
  // The height of an address's last vote operation.
  virtual std::optional<uint64_t> LastVoteOp(const std::string& addr) const = 0;

 protected:
  ~RoleTables() = default;
};

// Unset: no ledger (checks that need one refuse), height 0, no witness
// candidate.
struct RoleChain {
  const RoleTables* Ledger = nullptr;
  std::function<uint64_t()> CurrentHeight;
  // The witness registry's candidate test.
  std::function<bool(const AddressCoin&)> HaveWitness;
};

// ctx's registry; an unset one answers as RoleChain{}.
inline const RoleChain& RolesOf(const TxContext& ctx) {
  static const RoleChain kNone;
  return ctx.Roles ? *ctx.Roles : kNone;
}

// 1 witness candidate, 2 community, 3 light node, 4 none: by the candidate
// test, then the deposits in stores.
int AddrRole(const db::Stores& stores, const std::function<bool(const AddressCoin&)>& findWitness,
             const AddressCoin& a);
// The same in ctx's chain.
int RoleOf(const TxContext& ctx, const AddressCoin& a);

}  // namespace zelb_chain::mining
