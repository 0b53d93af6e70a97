/*
 * Builds one chain's candidate registry, schedule and address whitelist and ties them together
 * with callbacks. Construction runs in dependency order: the schedule takes the registry, the
 * whitelist takes callbacks into both, and only then are the registry's own links to the later two
 * filled in. Callbacks between the three capture weak pointers, so one that fires after its target
 * is gone gives an empty answer or does nothing.
 */
#include "zelb_chain/mining/witness/witness_roots.h"

#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {

WitnessRoots MakeWitnessRoots(WitnessRootsOptions o) {
  WitnessRoots r;
  // Filled in before anything copies it: the schedule and the whitelist's SyncBlockFinish callback
  // must share one object, and that callback dereferences it.
  if (!o.Parts) o.Parts = std::make_shared<ChainParts>();
  r.Backup = std::make_shared<WitnessBackup>(WitnessBackupLinks{
      .Ledger = o.Ledger, .Stores = o.Stores, .HashRandom = o.HashRandom, .Keystore = o.Keystore});
  WitnessChainLinks cl;
  cl.Stores = o.Stores;
  cl.Backup = r.Backup;
  cl.Keystore = o.Keystore;
  cl.NtpNanos = o.NtpNanos;
  cl.Parts = o.Parts;
  cl.Tasks = o.Tasks;
  cl.Selection = std::move(o.Selection);
  // Weak: the registry and the schedule outlive nothing of each other.
  std::weak_ptr<WitnessBackup> wb = r.Backup;
  cl.FindWitness = [wb](const AddressCoin& a) {
    auto b = wb.lock();
    return b && b->FindWitness(a);
  };
  cl.FindWitnessInBlackList = [wb](const AddressCoin& a) {
    auto b = wb.lock();
    return b && b->FindWitnessInBlackList(a);
  };
  r.Chain = std::make_shared<WitnessChain>(std::move(cl));

  WhitelistLinks wl;
  // A net given by the host wins over the area; with neither, the whitelist gets a null net.
  wl.Net = o.Net ? o.Net : (o.Area ? AreaWhitelistNet(o.Area) : nullptr);
  wl.Keystore = o.Keystore;
  std::weak_ptr<WitnessChain> wc = r.Chain;
  std::shared_ptr<ChainParts> flags = o.Parts;
  wl.SyncBlockFinish = [flags] { return flags->SyncBlockFinish.load(); };
  wl.GroupHeights = [wc]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto c = wc.lock();
    return c ? c->GroupHeights() : std::nullopt;
  };
  wl.CandidatePuk = [wb](const AddressCoin& a) -> std::optional<std::string> {
    auto b = wb.lock();
    return b ? b->WitnessPuk(a) : std::nullopt;
  };
  r.Whitelist = std::make_shared<WitnessWhitelist>(std::move(wl));

  // The election asks the schedule, on the schedule's own thread, whether
  // this node holds a coming slot, and hands the whitelist its addresses.
  r.Backup->Links().HoldsComingSlot = [wc](const AddressCoin& a) {
    auto c = wc.lock();
    return c && c->FindWitness(a);
  };
  std::weak_ptr<WitnessWhitelist> ww = r.Whitelist;
  r.Backup->Links().AddWitnessAddrNets = [ww](std::vector<AddressCoin> addrs) {
    if (auto w = ww.lock()) w->AddWitnessAddrNets(addrs);
  };
  if (o.Ledger) {
    // Assigned, not added: a later call with the same ledger redirects its vote totals to the
    // newer registry.
    o.Ledger->Chain().SetWitnessVoteNum = [wb](const AddressCoin& a, uint64_t v) {
      if (auto b = wb.lock()) b->SetVoteNum(a, v);
    };
  }
  if (o.Area) RegisterFindWitness(*o.Area, r.Whitelist, o.Keystore, o.KeystorePassword);
  r.Whitelist->StartTicker();
  return r;
}

}  // namespace zelb_chain::mining
