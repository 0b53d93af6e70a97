// The ledger's transaction operations for a wallet interface: witness,
// community and light-node deposits and their withdrawal, votes, any class
// with a controller, and the same roles through the reward contract. Each
// checks the request against the ledger's role tables, has the transaction
// built, offers it to the pending pool and announces what the pool took.
//
// Roles are read through `RoleOf` (tx_roles.h). They run on the caller's
// thread, several at once; the contract forms serialise creation per sender
// with `CreateTxMutex`.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/pool/tx_roles.h"

namespace zelb_chain::mining {

class TransactionManager;

inline const Error& kErrDepositRepeated = ::utils::ErrorConstant("Deposit cannot be paid repeatedly");
inline const Error& kErrNoDepositPaid = ::utils::ErrorConstant("I didn't pay the deposit");
inline const Error& kErrPayDepositFail = ::utils::ErrorConstant("Failure to pay deposit");
inline const Error& kErrVoteForSelf = ::utils::ErrorConstant("You can't vote for yourself");
inline const Error& kErrVoteRate = ::utils::ErrorConstant("The voting rate setting error");
inline const Error& kErrAnotherRole = ::utils::ErrorConstant("The voting address is already another role");
inline const Error& kErrVotedMustBeWitness = ::utils::ErrorConstant("the voted address must be is witness");
inline const Error& kErrBecomeLightFirst = ::utils::ErrorConstant("Become a light node first");
inline const Error& kErrVotedMustBeCommunity = ::utils::ErrorConstant("the voted address must be community nodes");
inline const Error& kErrAlreadyLight = ::utils::ErrorConstant("It's already a light node");
inline const Error& kErrUnknownVoteType = ::utils::ErrorConstant("Unrecognized voting type");
inline const Error& kErrVotedIsWitness = ::utils::ErrorConstant("the voted address is witness");
inline const Error& kErrAddOtherTx = ::utils::ErrorConstant("add other tx fail!");
// The deposit texts name whole coins of the configured deposits.
const Error& ErrDepositNotLess();     // "Deposit not less than" + witness deposit
const Error& ErrCommunityDeposit();   // "Community node deposit is " + community deposit
const Error& ErrLightDeposit();       // "Light node deposit is " + light deposit

// The per-sender creation locks, keyed by the sender's Base58 text.
KeyMutex<std::string>& CreateTxMutex();

struct LedgerBuildEnv {
  RoleBuildEnv Build;  // ledger, height, key store
  TransactionManager* Pool = nullptr;
  // The chain area's multicast; unset: nothing is announced.
  std::function<Status(uint64_t msgId, std::string_view content)> Multicast;
  // Starts the announcement; unset: a guarded background task.
  std::function<void(std::function<void()>)> Background;
  // The ledger of the current long chain, whose lock list a refused
  // controller transaction leaves; unset: Build.Ledger.
  std::function<BalanceManager*()> LongChainLedger;
};

Status DepositIn(const LedgerBuildEnv& env, uint64_t amount, uint64_t gas, std::string_view pwd,
                 std::string_view payload, uint16_t rate);
Status DepositOut(const LedgerBuildEnv& env, std::string_view addr, uint64_t amount, uint64_t gas,
                  std::string_view pwd);
Status VoteIn(const LedgerBuildEnv& env, uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
              const AddressCoin& addr, uint64_t amount, uint64_t gas, std::string_view pwd, std::string_view payload);
Status VoteOut(const LedgerBuildEnv& env, uint16_t voteType, const AddressCoin& addr, uint64_t amount, uint64_t gas,
               std::string_view pwd, std::string_view payload);
Result<TxItrPtr> BuildOtherTx(const LedgerBuildEnv& env, uint64_t cls, const AddressCoin& srcAddr,
                              const AddressCoin& addr, uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                              std::string_view pwd, std::string_view comment, const std::vector<std::any>& params);
Status VoteInContract(const LedgerBuildEnv& env, uint16_t voteType, uint16_t rate, const AddressCoin& voteTo,
                      const AddressCoin& voter, uint64_t amount, uint64_t gas, std::string_view pwd,
                      std::string_view name, uint64_t gasPrice);
Status VoteOutContract(const LedgerBuildEnv& env, uint16_t voteType, const AddressCoin& addr, uint64_t amount,
                       uint64_t gas, std::string_view pwd, uint64_t gasPrice);

}  // namespace zelb_chain::mining
