// What the chain's state queries read of the longest chain, and this
// node's witness status read from it. A view is filled by its caller and
// only read; GetWitnessStatus is safe from any thread its entries are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

// What the state queries read of the longest chain; unset entries answer
// as a chain without them would.
struct ChainView {
  BalanceManager* Ledger = nullptr;  // null: no longest chain
  // The chain's stores; none: the queries that read them answer as without.
  db::Stores Stores;
  std::function<uint64_t()> CurrentBlock;
  std::function<Result<TxItrPtr>(std::string_view id)> LoadTxBase;
  std::function<bool(const AddressCoin&)> FindWitness;
  std::function<bool(const AddressCoin&)> FindWitnessInBlackList;
  // The witnesses met walking the next-witness links from the first slot of
  // the first group (that slot excluded); none without a group.
  std::function<std::vector<AddressCoin>()> FirstGroupWalk;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
};

struct WitnessStatus {
  bool IsCandidate = false;
  bool IsBackup = false;
  bool IsKickOut = false;
  AddressCoin Addr;
  uint64_t Value = 0;
};

WitnessStatus GetWitnessStatus(const ChainView& chain);

}  // namespace zelb_chain::mining
