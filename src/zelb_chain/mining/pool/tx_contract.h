// The contract class (20) beyond its fields: the contract machine it runs
// on, its pre-execution texts and the node's builder of contract
// transactions. The class itself is declared with the other classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "zelb_chain/mining/ledger/contract_run.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

class BalanceManager;

// Sets the contract hooks of s (PreExecNew and ContractAction) to this
// class; the pre-execution runs on the machine of the context the hook is
// handed.
void InstallContractServices(TxServices& s);

// What the builder reads of the long chain.
struct ContractBuildEnv {
  BalanceManager* Ledger = nullptr;
  std::function<uint64_t()> CurrentHeight;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // The chain's stores (the id probe), contract machine and free-gas hooks
  // (the pre-execution); unset: none of them.
  const TxContext* Tx = nullptr;
};

// Builds, signs and pre-executes a deployment (no contract given) or a call,
// and locks its input in the ledger.
Result<std::shared_ptr<Tx_Contract>> CreateTxContractNew(const ContractBuildEnv& env, const AddressCoin& src,
                                                        const std::optional<AddressCoin>& contract, uint64_t amount,
                                                        uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                                                        std::string_view comment, std::string_view source,
                                                        uint64_t contractClass, uint64_t gasPrice,
                                                        std::string_view abi);

}  // namespace zelb_chain::mining
