/*
 * Turns wallet requests for deposits, votes and other transaction classes into transactions and
 * hands them to the pending pool. The usual path is to check the request, have a builder create
 * the transaction, set its hash, add it to the pool and only then multicast it in the background.
 * The first failing step ends the request and its error is returned. Votes through the reward
 * contract encode the request as contract input and create the call under a lock per sender, while
 * BuildOtherTx leaves creation to the controller of the class and undoes its ledger lock if the
 * pool refuses.
 */
#include "zelb_chain/mining/pool/ledger_builders.h"

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/pool/tx_contract.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/pool/tx_manager.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
namespace reward = zelb_chain::evm::precompiled::reward;
using rive2duraz::engine::Log;

// Divisor that turns the configured deposits into the whole coins named in the error texts.
constexpr uint64_t kCoin = 100'000'000;
// First refused rate in VoteIn: 99 passes, 100 does not.
constexpr uint16_t kRateLimit = 100;


// Encodes and multicasts in the background; an encoding failure sends nothing.
void Announce(const LedgerBuildEnv& env, const TxItrPtr& tx) {
  if (!env.Multicast) return;
  // Captures copies of the callback and the transaction pointer, since the task may run after the
  // caller's env is gone.
  auto send = [multicast = env.Multicast, tx] {
    auto bytes = tx->Proto();
    if (!bytes) return;
    (void)multicast(cfg::MSGID_multicast_transaction, *bytes);
  };
  if (env.Background) {
    env.Background(std::move(send));
  } else {
    utils::RunGuarded(std::move(send));
  }
}

// Only what the pool took is announced; the pool's refusal is the answer.
Status Submit(const LedgerBuildEnv& env, const TxItrPtr& tx) {
  // The hash is set before the pool sees the transaction. Announcing comes after AddTx, so a
  // refused transaction is not multicast.
  tx->BuildHash();
  if (!env.Pool) return Fail(cfg::ERROR_params_fail);
  if (auto s = env.Pool->AddTx(tx); !s) return s;
  Announce(env, tx);
  return {};
}

// Common end of the deposit and vote builders: a builder's error is passed on, a null transaction
// without an error becomes kErrPayDepositFail, and anything else goes to Submit.
template <class T>
Status Created(const LedgerBuildEnv& env, Result<std::shared_ptr<T>> tx) {
  if (!tx) return Fail(tx.error());
  if (!*tx) return Fail(kErrPayDepositFail);
  return Submit(env, *tx);
}

// May be null; callers that look into the ledger check it first.
BalanceManager* Ledger(const LedgerBuildEnv& env) { return env.Build.Ledger; }

// The chain the builders act for: the one named, else the pool's.
const TxContext& BuildRules(const LedgerBuildEnv& env) {
  if (env.Build.Tx) return *env.Build.Tx;
  return env.Pool ? env.Pool->TxRules() : NoTxContext();
}

// Tx points at the context BuildRules picks, so that context must outlive the build.
ContractBuildEnv ContractEnv(const LedgerBuildEnv& env) {
  return ContractBuildEnv{.Ledger = env.Build.Ledger, .CurrentHeight = env.Build.CurrentHeight,
                          .Keystore = env.Build.Keystore,
                          .Tx = &BuildRules(env)};
}

// Creates the reward-contract call of sender under its creation lock.
Status ContractCall(const LedgerBuildEnv& env, const AddressCoin& sender, uint64_t amount, uint64_t gas,
                    std::string_view pwd, const std::string& input, uint64_t gasPrice) {
  // Starts as a failure so that it can be declared outside the lock's block and assigned inside
  // it.
  Result<std::shared_ptr<Tx_Contract>> tx = std::unexpected(cfg::ERROR_params_fail);
  {
    // Two calls for one sender are created one after the other, while other senders go on in
    // parallel. The lock is given back before Submit, so adding to the pool and announcing run
    // without it.
    auto unlock = CreateTxMutex().Lock(sender.B58String());
    tx = CreateTxContractNew(ContractEnv(env), sender, evm::precompiled::RewardContract(), amount, gas, 0, pwd,
                             utils::HexEncode(input), "", 0, gasPrice, "");
    unlock();
  }
  if (!tx) return Fail(tx.error());
  return Submit(env, *tx);
}

}  // namespace

// The text is put together on the first call and kept; the language runs a static's initialization
// once even when several threads arrive together.
const Error& ErrDepositNotLess() {
  static const Error& e = ::utils::ErrorConstant("Deposit not less than" + std::to_string(cfg::Mining_deposit / kCoin));
  return e;
}
const Error& ErrCommunityDeposit() {
  static const Error& e = ::utils::ErrorConstant("Community node deposit is " + std::to_string(cfg::Mining_vote / kCoin));
  return e;
}
const Error& ErrLightDeposit() {
  static const Error& e = ::utils::ErrorConstant("Light node deposit is " + std::to_string(cfg::Mining_light_min / kCoin));
  return e;
}

// Allocated and not destroyed, so a thread still running at process exit finds the locks intact.
KeyMutex<std::string>& CreateTxMutex() {
  static auto* const locks = new KeyMutex<std::string>();  // lives for the process
  return *locks;
}

Status DepositIn(const LedgerBuildEnv& env, uint64_t amount, uint64_t gas, std::string_view pwd,
                 std::string_view payload, uint16_t rate) {
  if (!Ledger(env)) return Fail(cfg::ERROR_params_fail);
  if (Ledger(env)->GetDepositIn()) return Fail(kErrDepositRepeated);
  // The amount must equal the configured deposit exactly; a larger one is refused too.
  if (amount != cfg::Mining_deposit) return Fail(ErrDepositNotLess());
  return Created(env, CreateTxDepositIn(env.Build, amount, gas, pwd, payload, rate));
}

Status DepositOut(const LedgerBuildEnv& env, std::string_view addr, uint64_t amount, uint64_t gas,
                  std::string_view pwd) {
  if (!Ledger(env)) return Fail(cfg::ERROR_params_fail);
  // The mirror of DepositIn: there must be a deposit to take back. The amount is not compared here
  // but handed to the builder.
  if (!Ledger(env)->GetDepositIn()) return Fail(kErrNoDepositPaid);
  return Created(env, CreateTxDepositOut(env.Build, addr, amount, gas, pwd));
}

// Joins a role by voteType: 1 makes addr a community node under a witness, 2 votes for a community
// as a light node, 3 makes addr a light node. The self-vote and rate checks come first for every
// type, so type 3 is refused as well when witnessAddr equals addr.
Status VoteIn(const LedgerBuildEnv& env, uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
              const AddressCoin& addr, uint64_t amount, uint64_t gas, std::string_view pwd,
              std::string_view payload) {
  if (witnessAddr == addr) return Fail(kErrVoteForSelf);
  if (rate >= kRateLimit) return Fail(kErrVoteRate);
  BalanceManager* ledger = Ledger(env);
  if (!ledger) return Fail(cfg::ERROR_params_fail);
  const TxContext& ctx = BuildRules(env);
  // The role codes, as the errors below tie them: 1 is a witness, 2 a community node, 3 a light
  // node. Type 1 accepts only an addr whose code is 4.
  const int addrType = RoleOf(ctx, addr);
  const int voteToType = RoleOf(ctx, witnessAddr);
  AddressCoin target = witnessAddr;
  switch (voteType) {
    case 1:
      if (addrType != 4) return Fail(kErrAnotherRole);
      if (voteToType != 1) return Fail(kErrVotedMustBeWitness);
      if (amount != cfg::Mining_vote) return Fail(ErrCommunityDeposit());
      // A full table refuses the next one: with a limit of 10, the tenth community still gets in
      // and the eleventh does not.
      if (ledger->depositCommunity.Size() >= static_cast<size_t>(cfg::Max_Community_Count)) {
        return Fail(kErrCommunityLimit);
      }
      break;
    case 2: {
      if (addrType == 1 || addrType == 2) return Fail(kErrAnotherRole);
      if (addrType != 3) return Fail(kErrBecomeLightFirst);
      if (voteToType != 2) return Fail(kErrVotedMustBeCommunity);
      // An address with a vote record may vote again, but only for the same community, and is not
      // held to the light limit. Without a record the limit applies; a community with no entry in
      // communityMapLights has no lights yet and passes.
      if (auto rec = ledger->GetDepositVote(addr)) {
        if (rec->WitnessAddr != witnessAddr) return Fail(kErrMultipleCommunities);
      } else if (auto lights = ledger->communityMapLights.Load(witnessAddr.Bytes());
                 lights && lights->size() >= static_cast<size_t>(cfg::Max_Light_Count)) {
        return Fail(kErrLightLimit);
      }
      break;
    }
    case 3:
      if (addrType == 1 || addrType == 2) return Fail(kErrAnotherRole);
      if (addrType == 3) return Fail(kErrAlreadyLight);
      if (amount != cfg::Mining_light_min) return Fail(ErrLightDeposit());
      // A light deposit names no one to vote for, so the caller's witnessAddr is replaced by an
      // empty address.
      target = AddressCoin();
      break;
    default:
      return Fail(kErrUnknownVoteType);
  }
  return Created(env, CreateTxVoteIn(env.Build, voteType, rate, target, addr, amount, gas, pwd, payload));
}

// Makes no check of its own on role, type or amount; the builder's error or the pool's is the
// answer.
Status VoteOut(const LedgerBuildEnv& env, uint16_t voteType, const AddressCoin& addr, uint64_t amount, uint64_t gas,
               std::string_view pwd, std::string_view payload) {
  return Created(env, CreateTxVoteOut(env.Build, voteType, addr, amount, gas, pwd, payload));
}

Result<TxItrPtr> BuildOtherTx(const LedgerBuildEnv& env, uint64_t cls, const AddressCoin& srcAddr,
                              const AddressCoin& addr, uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                              std::string_view pwd, std::string_view comment, const std::vector<std::any>& params) {
  TxController* ctrl = GetTransactionCtrl(cls);
  if (!ctrl) return std::unexpected(kErrUnknownTxType);
  BalanceManager* ledger = Ledger(env);
  // A missing ledger is no error at this point: the controller gets a null otherDeposit and
  // decides.
  auto tx = ctrl->BuildTx(ledger ? &ledger->otherDeposit : nullptr, srcAddr, addr, amount, gas, frozenHeight, pwd,
                          comment, params, BuildRules(env));
  if (!tx) return std::unexpected(tx.error());
  if (!*tx) return std::unexpected(kErrUnknownTxType);
  (*tx)->BuildHash();
  if (!env.Pool) return std::unexpected(cfg::ERROR_params_fail);
  if (auto s = env.Pool->AddTx(*tx); !s) {
    // The refused transaction must leave the lock list of the long chain's ledger, which can
    // differ from the one it was built on. If the callback is set but returns null, nothing is
    // unlocked.
    BalanceManager* longLedger = env.LongChainLedger ? env.LongChainLedger() : ledger;
    if (longLedger) longLedger->DelLockTx(*tx);
    // Joins both texts, "add other tx fail!: " followed by the pool's reason, and passes the
    // pool's error along.
    return std::unexpected(Error(kErrAddOtherTx.message() + ": " + s.error().message(), s.error()));
  }
  Announce(env, *tx);
  return *tx;
}

// Contract form of VoteIn. Of the roles only the witness one is tested here, through the chain's
// HaveWitness callback.
Status VoteInContract(const LedgerBuildEnv& env, uint16_t voteType, uint16_t rate, const AddressCoin& voteTo,
                      const AddressCoin& voter, uint64_t amount, uint64_t gas, std::string_view pwd,
                      std::string_view name, uint64_t gasPrice) {
  if (voteTo == voter) return Fail(kErrVoteForSelf);
  const RoleChain& roles = RolesOf(BuildRules(env));
  // With HaveWitness unset nobody counts as a witness: type 1 is then refused for its voted
  // address, while types 2 and 3 pass their witness tests.
  auto isCandidate = [&roles](const AddressCoin& a) { return roles.HaveWitness && roles.HaveWitness(a); };
  const bool isWitness = isCandidate(voter);
  std::string input;
  switch (voteType) {
    case 1:
      if (isWitness) return Fail(kErrAnotherRole);
      if (!isCandidate(voteTo)) return Fail(kErrVotedMustBeWitness);
      if (amount != cfg::Mining_vote) return Fail(ErrCommunityDeposit());
      // The rate enters the input for type 1 only; types 2 and 3 leave it unused.
      input = reward::BuildAddCommunityInput(voteTo, rate, name);
      break;
    case 2:
      if (isWitness) return Fail(kErrAnotherRole);
      if (isCandidate(voteTo)) return Fail(kErrVotedIsWitness);
      // No fixed amount is required for this type; the caller's amount goes along with the call as
      // it is.
      input = reward::BuildAddVoteInput(voteTo);
      break;
    case 3:
      if (isWitness) return Fail(kErrAnotherRole);
      if (amount != cfg::Mining_light_min) return Fail(ErrLightDeposit());
      input = reward::BuildAddLightInput(name);
      break;
    default:
      return Fail(kErrUnknownVoteType);
  }
  return ContractCall(env, voter, amount, gas, pwd, input, gasPrice);
}

Status VoteOutContract(const LedgerBuildEnv& env, uint16_t voteType, const AddressCoin& addr, uint64_t amount,
                       uint64_t gas, std::string_view pwd, uint64_t gasPrice) {
  std::string input;
  if (voteType == 1) {
    input = reward::BuildDelCommunity();
  } else if (voteType == 2) {
    // Only this type carries the amount, inside the input; types 1 and 3 do not use it.
    input = reward::BuildDelVote(reward::BigInt(amount));
  } else if (voteType == 3) {
    input = reward::BuildDelLight();
  }
  // The call itself moves 0 coin into the contract, since a withdrawal pays nothing in.
  return ContractCall(env, addr, 0, gas, pwd, input, gasPrice);
}

}  // namespace zelb_chain::mining
