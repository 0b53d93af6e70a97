// The node's builders of the deposit and vote classes (2, 3, 7, 8); their
// checks and what they read of the long chain are the model's
// (tx/role_chain.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/token/tx_build.h"
#include "zelb_chain/mining/tx/role_chain.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

class BalanceManager;

// Texts the vote-out builder makes on the spot.
inline const Error& kErrVoteOutNotCommunity = ::utils::ErrorConstant("You can't vote for yourself");
inline const Error& kErrCancelCommunityTooOften = ::utils::ErrorConstant("cancel community too often");
inline const Error& kErrCancelVoteTooOften = ::utils::ErrorConstant("cancel vote too often");
inline const Error& kErrNotLightNode = ::utils::ErrorConstant("address must be light node");
inline const Error& kErrLightHasVotes = ::utils::ErrorConstant("light node must be no votes");


// Each builds, signs and identifies a transaction at lock height h + 300 + i
// for the first i whose id is not stored yet, and files it in its payer's
// lock list.
Result<std::shared_ptr<Tx_deposit_in>> CreateTxDepositIn(const RoleBuildEnv& env, uint64_t amount, uint64_t gas,
                                                         std::string_view pwd, std::string_view payload,
                                                         uint16_t rate);
// addr: Base58 text of the destination, or empty for the key store's first
// address. The amount is not used: the whole deposit goes back.
Result<std::shared_ptr<Tx_deposit_out>> CreateTxDepositOut(const RoleBuildEnv& env, std::string_view addr,
                                                           uint64_t amount, uint64_t gas, std::string_view pwd);
Result<std::shared_ptr<Tx_vote_in>> CreateTxVoteIn(const RoleBuildEnv& env, uint16_t voteType, uint16_t rate,
                                                   const AddressCoin& witnessAddr, const AddressCoin& addr,
                                                   uint64_t amount, uint64_t gas, std::string_view pwd,
                                                   std::string_view payload);
Result<std::shared_ptr<Tx_vote_out>> CreateTxVoteOut(const RoleBuildEnv& env, uint16_t voteType,
                                                     const AddressCoin& addr, uint64_t amount, uint64_t gas,
                                                     std::string_view pwd, std::string_view payload);

}  // namespace zelb_chain::mining
