// Block production by a witness: when a slot of the node's coinbase comes
// due, the block is built on the slot's previous block (the reward of the
// previous big group first when the block opens a new one, then the order
// book's swap orders and the pool's transactions), signed, countersigned by
// at least ⌊2n/3⌋ witnesses of the big group over message 10230, signed
// again over their signatures, multicast as 10201 and imported. The second
// task of a slot builds the following groups once a group's last slot has
// passed. Also the answer to 10230 a witness node gives.
//
// `Producer` is the chain's `MiningTasks`; it is safe to share between
// threads. Production and group building hold the work-mode lock; every way
// out before the import gives it back, the import of the own block too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/production_links.h"
#include "zelb_chain/mining/witness/witness_chain.h"
#include "utils/thread_annotations.h"

namespace rive2duraz {
class Area;
}

namespace zelb_chain::mining {

class Chain;
class WorkModeLock;
using AddressNet = std::string;

// BuildBlock's give-ups, each logged with its own text where one is set.
inline const Error& kErrNotOwnSlot = ::utils::ErrorConstant("the slot is another node's");
inline const Error& kErrNotSynced = ::utils::ErrorConstant("chain is not SyncBlockFinish");
inline const Error& kErrBuildTooLate = ::utils::ErrorConstant("block time passed");
inline const Error& kErrNoPrevBlock = ::utils::ErrorConstant("no previous block for the slot");
inline const Error& kErrHashCollisions = ::utils::ErrorConstant("Block out failed, all hash have collisions");
inline const Error& kErrSelfSignRefused = ::utils::ErrorConstant("自己出块，自己签名失败");
inline const Error& kErrEncodeBlock = ::utils::ErrorConstant("block encoding failed");
inline const Error& kErrProductionNoArea = ::utils::ErrorConstant("production: the chain's area is gone");

// What production asks of the chain's overlay area.
class ProductionNet {
 public:
  virtual ~ProductionNet() = default;
  virtual AddressNet Self() = 0;
  virtual std::vector<AddressNet> GetWhiltListNodes() = 0;
  virtual std::vector<AddressNet> GetLogicNodes() = 0;
  virtual Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                        std::string_view content,
                                                                        std::chrono::nanoseconds timeout) = 0;
  virtual Status SendMulticastMsg(uint64_t id, std::string_view content) = 0;
};
// Holds the area weakly; a gone area sends nothing and lists no node.
// Registers, on the area, the intake of the countersignature replies (10231).
std::shared_ptr<ProductionNet> AreaProductionNet(std::shared_ptr<rive2duraz::Area> area);

struct ProducerOptions {
  std::shared_ptr<ProductionNet> Net;
  // The node's coinbase and its keys.
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // Unlocks the coinbase key; a setting, never logged.
  std::string Password;
  std::chrono::nanoseconds SignTimeout = std::chrono::seconds(10);
  // The logic nodes' highest current block, asked with the timeout; unset:
  // none known (no lag).
  std::function<uint64_t(const std::vector<AddressNet>&, std::chrono::nanoseconds)> RemoteHeight;
  // The role names' addresses; unset: the name registry in the chain's
  // stores.
  RoleAddrLookup Roles;
};

class Neighbors;
// ProducerOptions::RemoteHeight over the chain's neighbour questions.
std::function<uint64_t(const std::vector<AddressNet>&, std::chrono::nanoseconds)> NeighborsRemoteHeight(
    std::shared_ptr<Neighbors> n);

class Producer : public MiningTasks {
 public:
  explicit Producer(ProducerOptions options) : options_(std::move(options)) {}
  // The chain whose slots this builds; set once, before the first task.
  void SetChain(Chain* chain) { chain_ = chain; }
  Chain* GetChain() const { return chain_; }

  // The schedule's timer tasks: the start records createTime and
  // sleepTime; the run builds the block or the next groups.
  void Started(MiningTaskKind kind, Witness& slot, std::chrono::nanoseconds wait) override;
  void Run(MiningTaskKind kind, WitnessChain& wc, Witness& slot) override;

  // Builds, countersigns, publishes and imports the slot's block; the
  // give-up, or the import's result.
  Status BuildBlock(Witness& slot);
  // Builds the groups after the slot's group when the slot's address holds
  // the group's last slot; false when it did nothing.
  bool SupplementBuildGroup(Witness& slot);

  // Gathers ⌊2n/3⌋ countersignatures of the witness list and signs again.
  Status WitnessSignMulticastBlock(BlockHeadVO& bhvo, const std::vector<ElectedWitness>& witnesses);
  Status UniformityBroadcastsSign(BlockHeadVO& bhvo, const std::string& request, uint64_t msgId,
                                  std::chrono::nanoseconds timeout, const std::vector<ElectedWitness>& witnesses);
  // Multicasts a copy as 10201 on a task of its own, then imports.
  Status UniformityMulticastBlock(BlockHeadVO bhvo);
  void MulticastBlock(const BlockHeadVO& bhvo);

  ProducerOptions& Options() { return options_; }

 private:
  int64_t Now() const;

  ProducerOptions options_;
  Chain* chain_ = nullptr;
};

// Waits delay on a pool timer, then builds, unless StopMining comes first.
void SyncBuildBlock(Producer& p, Witness& slot, std::chrono::nanoseconds delay);
// Cancels the slot's waiting build task.
inline void StopMining(Witness& slot) { slot.Stop(); }

// The witness side of 10230: signs another witness's block head only when
// its producer holds the block's slot, the head verifies with that slot's
// key and hashes to its hash, this node's coinbase is in the producer's big
// group, and this node has signed no other block for that group height and
// height. Safe to share between threads.
class BlockSigner {
 public:
  struct Options {
    // The schedule the slot is looked up in; the chain's.
    std::function<WitnessChain*()> Schedule;
    std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
    std::string Password;
    // How many (group height, height) records are kept.
    size_t KeepSigned = 4096;
    // Held while the schedule is read, since imports change it: the
    // chain's work-mode lock, waited for at most LockWait (then no answer).
    // Unset: the signer refuses, unless WithoutLock says it reads the
    // schedule unlocked on purpose (tests whose producer holds the same
    // chain's lock while it waits for answers).
    std::function<WorkModeLock*()> WorkMode;
    bool WithoutLock = false;
    std::chrono::milliseconds LockWait{2000};
  };
  explicit BlockSigner(Options o) : o_(std::move(o)) {}
  // The BlockSign reply bytes, or why none.
  Result<std::string> HandleBlockSignRequest(std::string_view request);

 private:
  Options o_;
  utils::Mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, std::string> signed_ GUARDED_BY(mu_);
};

inline const Error& kErrSignBadRecord = ::utils::ErrorConstant("block sign: undecodable block");
inline const Error& kErrSignUnknownProducer = ::utils::ErrorConstant("block sign: the producer holds no slot for the block");
inline const Error& kErrSignBadHead = ::utils::ErrorConstant("block sign: head signature or hash invalid");
inline const Error& kErrSignNotInGroup = ::utils::ErrorConstant("block sign: not a witness of the producer's big group");
inline const Error& kErrSignOtherBlock = ::utils::ErrorConstant("block sign: another block signed for this slot and height");
inline const Error& kErrSignNoKey = ::utils::ErrorConstant("block sign: no coinbase key");
inline const Error& kErrSignBusy = ::utils::ErrorConstant("block sign: the schedule is busy");
inline const Error& kErrSignNoLock = ::utils::ErrorConstant("block sign: no work-mode lock set");

// Registers the answer to 10230 on the chain's area (the reply as 10231).
void RegisterBlockSign(rive2duraz::Area& area, std::shared_ptr<BlockSigner> signer);

}  // namespace zelb_chain::mining
