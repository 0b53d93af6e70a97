// The chain snapshot: the record `go_protos::SnapshotChain` written from the
// chain's counters, its witness chain (slots, witness groups, block groups,
// blocks and the big groups of the elections), the candidate registry and
// the ledger, and the rebuild of all of these from such a record.
//
// `SnapshotChain` is the converter: one pair of operations per record part.
// Serialisation reads live structures and runs only inside a snapshot save,
// on the import thread, while nothing else changes the chain. A restore
// builds every object new and hands back the whole graph; nothing of a live
// chain changes until the caller installs it, so a refused record changes
// nothing.
//
// Ownership of a restored graph follows the witness chain's rules: the
// oldest group owns its successors and their slots, a slot its block, a
// block its chain record; every other link is plain. Objects the rules could
// not own (a block, chain record or slot no owner takes) make the record
// refused as broken.
//
// The converter is stateless; its operations may run on any thread on
// objects nobody else changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/witness/witness_backup.h"
#include "zelb_chain/mining/witness/witness_chain.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"

namespace zelb_chain::mining {

inline const Error& kErrSnapshotTooBig = ::utils::ErrorConstant("snapshot size is too big");
inline const Error& kErrSnapshotSkip = ::utils::ErrorConstant("snapshot skip");
inline const Error& kErrSnapshotInternal = ::utils::ErrorConstant("snapshot internal error");

// The chain's scalar state a snapshot carries.
struct ChainSnapshotCounters {
  uint64_t No = 0;
  uint64_t StartingBlock = 0;
  uint64_t StartBlockTime = 0;
  uint64_t CurrentBlock = 0;
  uint64_t PulledStates = 0;
  uint64_t HighestBlock = 0;
  bool SyncBlockFinish = false;
  uint32_t StopSyncBlock = 0;
  std::string CurrentBlockHash;
};

// What a save reads: the live chain's parts.
struct ChainSnapshotSource {
  ChainSnapshotCounters Counters;
  const WitnessChain* Witnesses = nullptr;
  const WitnessBackup* Backup = nullptr;
  const BalanceManager* Balance = nullptr;
};

// A restored witness chain, not yet installed.
struct RestoredWitnessChain {
  std::unique_ptr<WitnessSmallGroup> Oldest;  // owns the newer groups
  WitnessSmallGroup* Current = nullptr;
  std::deque<std::unique_ptr<Witness>> NotGroup;
};

// A ledger rebuilt from its record, and the record's own copy of the
// candidate registry (field 8), absent when the record has none.
struct RestoredLedger {
  std::unique_ptr<BalanceManager> Balance;
  std::shared_ptr<WitnessBackup> Backup;
};

// A whole restored chain state, not yet installed.
struct RestoredChain {
  ChainSnapshotCounters Counters;  // SyncBlockFinish always false
  RestoredWitnessChain Graph;
  std::shared_ptr<WitnessBackup> Backup;
  RestoredLedger Ledger;
};

class SnapshotChain {
 public:
  // Identity tokens of the slots of one record: a counter in hex, given in
  // the order the slots are met, so two saves of one state agree.
  class Tokens {
   public:
    const std::string& Of(const Witness* w);
    // A token for a slot that no longer exists.
    std::string Fresh();

   private:
    std::unordered_map<const Witness*, std::string> ids_;
    uint64_t next_ = 0;
  };

  // The whole record, and its encoding: snapshotRecord's record marshalled,
  // byte for byte, with the ledger's large tables written straight from
  // the live tables (LedgerEncoding).
  static utils::Result<go_protos::SnapshotChain> snapshotRecord(const ChainSnapshotSource& src);
  static utils::Result<std::string> snapshotSerialize(const ChainSnapshotSource& src);
  // trim: slots from the current group on lose an uncounted block above the
  // restored CurrentBlock (the full restore); the light restore keeps them.
  // coinbase: the node's key store, for the node witness; none: no witness.
  static utils::Result<RestoredChain> snapshotDeSerialize(
      std::string_view record, bool trim, const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase);
  static utils::Result<RestoredChain> restore(const go_protos::SnapshotChain& rec, bool trim,
                                              const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase);

  // The witness chain.
  static utils::Result<go_protos::SnapshotWitnessChain> toSnapshotWitnessChain(const WitnessChain& wc, Tokens& tokens);
  static utils::Result<RestoredWitnessChain> toWitnessChain(const go_protos::SnapshotWitnessChain& rec,
                                                            uint64_t currentBlock, bool trim);

  // Record parts.
  static go_protos::SnapshotBlock toSnapshotBlock(const Block& b);
  static std::unique_ptr<Block> toBlock(const go_protos::SnapshotBlock& r);
  static go_protos::SnapshotGroup toSnapshotGroup(const Group& g);
  static go_protos::SnapshotWitness toSnapshotWitness(const Witness& w, Tokens& tokens);
  // A new slot without links; its block has Id, Height and isCount only.
  static std::unique_ptr<Witness> toWitness(const go_protos::SnapshotWitness& r);
  static go_protos::SnapshotWitnessSmallGroup toSnapshotWitnessSmallGroup(const WitnessSmallGroup& g, Tokens& tokens);
  // With slots of its own from field 3 (the restore puts the chain's slots
  // in their places) and no block group (the restore finds the chain record
  // of its height); Task is false.
  static std::unique_ptr<WitnessSmallGroup> toWitnessSmallGroup(const go_protos::SnapshotWitnessSmallGroup& r);
  // The big group of the slot that opens a run; its Keys hold the slot's.
  static go_protos::SnapshotWitnessBigGroup toSnapshotWitnessBigGroupV2(const Witness& opening, Tokens& tokens);
  static std::string witnessKey(const AddressCoin& addr, int64_t createBlockTime);
  static std::string witnessKey(const Witness& w) { return witnessKey(w.Addr, w.CreateBlockTime); }
  static go_protos::VoteScore toSnapshotVoteScore(const VoteScore& v);
  static VoteScore toVoteScore(const go_protos::VoteScore& r);

  // The candidate registry; absent in, absent out.
  static protort::Nested<go_protos::SnapshotWitnessBackup> toSnapshotWitnessBackup(const WitnessBackup* wb);
  static std::shared_ptr<WitnessBackup> toWitnessBackup(const go_protos::SnapshotWitnessBackup* r);

  // The ledger; absent in, absent out. backup: the registry the ledger
  // works with, written as field 8.
  static protort::Nested<go_protos::SnapshotBalanceManager> toSnapshotBalanceManager(const BalanceManager* bm,
                                                                                     const WitnessBackup* backup);
  // The ledger's record encoded (its bytes, without a field key or length),
  // byte for byte as toSnapshotBalanceManager's record marshals, but its 18
  // large tables written straight from the live tables, one pool task
  // each, started by the constructor; the small parts go through the
  // record. AppendField (or the destructor) waits for the tasks, so none
  // outlives the encoding; a task that fails refuses the record as broken.
  class LedgerEncoding {
   public:
    static constexpr size_t kTables = 18;
    explicit LedgerEncoding(const BalanceManager& bm);
    ~LedgerEncoding();
    LedgerEncoding(const LedgerEncoding&) = delete;
    LedgerEncoding& operator=(const LedgerEncoding&) = delete;
    // Appends the record to out as the length-delimited field `field` of
    // an enclosing record. backup: as for toSnapshotBalanceManager. Once
    // only; on failure out is unchanged.
    utils::Status AppendField(const WitnessBackup* backup, uint32_t field, std::string& out);

   private:
    void wait();

    const BalanceManager& bm_;
    std::array<std::string, kTables> tables_;
    std::array<bool, kTables> done_{};  // each set by its task only
    std::latch left_{static_cast<std::ptrdiff_t>(kTables)};
    bool waited_ = false;
  };

  // An absent record gives an empty ledger.
  static RestoredLedger toBalanceManager(const go_protos::SnapshotBalanceManager* r,
                                         const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase);

  // The map families of the ledger.
  using DepositRecords = protort::FlatMap<std::string, protort::Nested<go_protos::DepositInfo>>;
  static DepositRecords toSnapshotDepositMap(const ShardedMap<std::string, const DepositInfo>& m);
  static void toDespositSyncMap(const DepositRecords& r, ShardedMap<std::string, const DepositInfo>& out);

  static protort::FlatMap<std::string, uint64_t> syncmap2mapStringUint(const ShardedMap<std::string, const uint64_t>& m);
  static protort::FlatMap<std::string, uint64_t> syncmap2mapStringUint(const ShardedMap<std::string, const uint16_t>& m);
  // Values wider than the table's keep their low bits.
  static void mapStringUint2syncmap(const protort::FlatMap<std::string, uint64_t>& r,
                                    ShardedMap<std::string, const uint64_t>& out);
  static void mapStringUint2syncmap(const protort::FlatMap<std::string, uint64_t>& r,
                                    ShardedMap<std::string, const uint16_t>& out);

  static protort::FlatMap<std::string, std::string> syncmapBigInt2mapStringBytes(
      const ShardedMap<std::string, const BigInt>& m);
  static void mapStringBytes2syncmapBigInt(const protort::FlatMap<std::string, std::string>& r,
                                           ShardedMap<std::string, const BigInt>& out);

  using AddressRecords = protort::FlatMap<std::string, protort::Nested<go_protos::Addresses>>;
  static AddressRecords syncmap2mapStringAddress(const ShardedMap<std::string, const BalanceManager::Addresses>& m);
  static void mapStringAddress2syncmap(const AddressRecords& r,
                                       ShardedMap<std::string, const BalanceManager::Addresses>& out);

  using FreeGasRecords = protort::FlatMap<std::string, protort::Nested<go_protos::DepositFreeGas>>;
  static FreeGasRecords syncmap2mapStringDepositFreeGas(const FreeGasTable& m);
  static void toDespositFreeGasSyncMap(const FreeGasRecords& r, FreeGasTable& out);

  static protort::FlatMap<int64_t, std::string> toSnapshotOtherDeposit(const OtherDeposit& d);
  static void toOtherDepositSyncMap(const protort::FlatMap<int64_t, std::string>& r, OtherDeposit& out);
  // The JSON text of one inner table, and its reading; none when it does
  // not decode. Inner keys that are valid UTF-8 and do not start with NUL
  // stand as they are; any other key is NUL followed by the lower-case hex
  // of its bytes.
  static std::string OtherDepositJson(std::vector<std::pair<std::string, std::shared_ptr<const TxItem>>> items);
  static std::optional<std::vector<std::pair<std::string, TxItem>>> ParseOtherDepositJson(std::string_view text);

  // The candidate registry's maps.
  using VoteList = std::vector<std::shared_ptr<VoteScore>>;
  static protort::FlatMap<std::string, protort::Nested<go_protos::BackupWitness>> toSnapshotBackupWitnessMap(
      const ShardedMap<std::string, BackupWitness>& m);
  static protort::FlatMap<std::string, protort::Nested<go_protos::VoteScore>> toSnapshotVoteScoreMap(
      const std::map<std::string, std::shared_ptr<VoteScore>>& m);
  static std::map<std::string, std::shared_ptr<VoteScore>> toVoteScoreSyncMap(
      const protort::FlatMap<std::string, protort::Nested<go_protos::VoteScore>>& r);
  static protort::FlatMap<std::string, protort::Nested<go_protos::VoteScoreArr>> toSnapshotVoteScoreMapArr(
      const std::map<std::string, VoteList>& m);
  // A list entry equal to the single record of its voter in shared shares
  // that record, as the live tables do.
  static std::map<std::string, VoteList> toVoteScoreSyncMapArr(
      const protort::FlatMap<std::string, protort::Nested<go_protos::VoteScoreArr>>& r,
      const std::map<std::string, std::shared_ptr<VoteScore>>& shared);
};

}  // namespace zelb_chain::mining
