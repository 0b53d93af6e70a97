// The witness machinery of one chain, wired together: the candidate
// registry, the schedule and the address whitelist, with the links each
// takes from the others and from the ledger. A host that runs a chain makes
// these once, with the chain's ledger, key store and area.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/witness/witness_backup.h"
#include "zelb_chain/mining/witness/witness_chain.h"
#include "zelb_chain/mining/witness/witness_whitelist.h"

namespace rive2duraz {
class Area;
}

namespace zelb_chain::mining {

class BalanceManager;

struct WitnessRootsOptions {
  // The ledger; its vote counting then writes the candidates' vote totals.
  BalanceManager* Ledger = nullptr;
  db::Stores Stores;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  std::function<std::string()> HashRandom;
  std::function<int64_t()> NtpNanos;
  std::shared_ptr<ChainParts> Parts;
  std::shared_ptr<MiningTasks> Tasks;
  SelectionLinks Selection;
  // The chain's area: lookups, the white list and the lookup answers; or a
  // net of the host's own (tests). Neither: no whitelist traffic.
  std::shared_ptr<rive2duraz::Area> Area;
  std::shared_ptr<WhitelistNet> Net;
  // Unlocks the coinbase key for the lookup answer.
  std::string KeystorePassword;
};

struct WitnessRoots {
  std::shared_ptr<WitnessBackup> Backup;
  std::shared_ptr<WitnessChain> Chain;
  std::shared_ptr<WitnessWhitelist> Whitelist;
};

// The whitelist's ticker is started; the answer and intake of the lookup
// are registered on Area when one is given.
WitnessRoots MakeWitnessRoots(WitnessRootsOptions o);

}  // namespace zelb_chain::mining
