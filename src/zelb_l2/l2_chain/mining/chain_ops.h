// The transaction operations that reach beyond the transaction: the domain
// check through the name resolver, the reward and gas-used figures of the
// views, the history operations, and the contract pre-execution.
//
// InstallChainOps puts the first four into the transaction classes' hooks;
// a host that builds the L2 chain over its stores calls it once, after it
// opened the stores and set the key store.
#pragma once

#include <cstdint>

#include "zelb_l2/l2_chain/evm/vm_run.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"

namespace zelb_l2::l2_chain::mining {

inline const Error& ErrGasSpendTooMany = ::utils::ErrorConstant("gas spend too many");
inline const Error& ErrNoContractParties = ::utils::ErrorConstant("contract transaction without input or output");

inline constexpr uint64_t kMaxPreExecGas = 2'560'000;

bool CheckDomainOf(TxBase& tx);
// Class 1 only: the reward of its block's reward events paid to the first
// input's address from nobody; 0 on any failure.
uint64_t RewardOf(TxBase& tx);
// The history item of a pay or contract transaction (TxBase's rule) or of
// an NFT transaction.
void CountTxHistoryOf(TxBase& tx, uint64_t height);
void CountNftHistory(Tx_nft& tx, uint64_t height);
uint64_t GasUsedOf(TxItr& tx);

void InstallChainOps();

// Read-only runs of a contract transaction against the present state.
Status PreExec(Tx_Contract& tx);
Result<uint64_t> PreExecNew(Tx_Contract& tx);
// On the caller's runner, whose block is cleared first.
Status PreExecV1(Tx_Contract& tx, evm::VmRun& run);

}  // namespace zelb_l2::l2_chain::mining
