// The asking side of the chain's neighbour protocol (heights, one block, a
// batch of blocks, the newest head, unconfirmed blocks, fetching a block
// into the main store) and the read-only queries on the chain state
// (transaction state, witness status, role of an address, balances of
// another address), with a table of per-key locks.
//
// `Neighbors` is safe to share between threads once made: it asks one
// neighbour at a time per call and keeps no state of its own beyond the
// process-wide speed table. The state queries read what `ChainView` gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/witness/chain_view.h"

namespace rive2duraz {
class Area;
}

namespace zelb_chain::mining {

using AddressNet = rive2duraz::nodestore::address::AddressNet;

struct PeerBlockInfo {
  AddressNet Addr;
  uint64_t CurrentHeight = 0;
};

struct PeerBlockInfoDESC {
  std::vector<std::shared_ptr<PeerBlockInfo>> Peers;
  size_t Len() const { return Peers.size(); }
  bool Less(size_t i, size_t j) const { return Peers[i]->CurrentHeight >= Peers[j]->CurrentHeight; }
  void Swap(size_t i, size_t j) { std::swap(Peers[i], Peers[j]); }
  // Sorts in place, highest first, and returns the entries at the top height.
  std::vector<std::shared_ptr<PeerBlockInfo>> Sort();
};

// The chain's overlay area as the queries use it.
class ChainNet {
 public:
  virtual ~ChainNet() = default;
  virtual std::vector<AddressNet> GetLogicNodes() = 0;
  virtual std::vector<AddressNet> GetNodesClient() = 0;
  // A direct message to one neighbour and its reply (none: no content).
  virtual Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                        std::string_view content,
                                                                        std::chrono::nanoseconds timeout) = 0;
};

// The area's node manager and neighbour sends.
std::shared_ptr<ChainNet> AreaChainNet(std::shared_ptr<rive2duraz::Area> area);

class Neighbors {
 public:
  struct Options {
    std::string StartBlockHash;
    // How long one block request waits for its reply.
    std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(20);
    // The network clock; unset: the process-wide network time.
    std::function<std::chrono::system_clock::time_point()> Clock;
  };
  Neighbors(std::shared_ptr<ChainNet> net, Options options);

  std::pair<PeerBlockInfoDESC, uint64_t> FindRemoteCurrentHeightWithTimeout(std::chrono::nanoseconds timeout);
  std::pair<PeerBlockInfoDESC, uint64_t> FindRemoteCurrentHeightWithPeersAndTimeout(
      const std::vector<AddressNet>& nodes, std::chrono::nanoseconds timeout);

  Result<std::string> getBlockHeadVO(const AddressNet& node, std::string_view hash);
  Result<std::string> getBlockHeadVOMore(const AddressNet& node, std::string_view request);

  // No block and no error: every neighbour answered nothing usable.
  Result<std::optional<BlockHeadVO>> FindBlockForNeighbor(std::string_view hash, PeerBlockInfoDESC* peers);
  Result<std::vector<BlockHeadVO>> FindBlockForNeighborMore(std::string_view request, PeerBlockInfoDESC* peers);
  Result<std::optional<BlockHead>> FindLastBlockForNeighbor(PeerBlockInfoDESC* peers);
  Result<std::vector<BlockHeadVO>> GetUnconfirmedBlockForNeighbor(uint64_t height, PeerBlockInfoDESC* peers);
  // Fetches the block of hash and stores its head and transactions in the
  // main store's overlay.
  Result<BlockHeadVO> SyncBlockFlashDB(const db::Stores& stores, std::string_view hash, PeerBlockInfoDESC* peers);

 private:
  Result<std::string> request(uint64_t id, const AddressNet& node, std::string_view content);
  std::vector<AddressNet> speedOrder(PeerBlockInfoDESC* peers);
  std::chrono::system_clock::time_point now() const;

  std::shared_ptr<ChainNet> net_;
  Options options_;
};

struct TxState {
  TxItrPtr Tx;
  int State = 1;  // 1 not found or waiting, 2 in a block, 3 past its lock height
  std::string BlockHash;
};

std::tuple<uint64_t, uint64_t, uint64_t> GetNotspendByAddrOther(const ChainView& chain, const AddressCoin& a);
// Its first value alone; `rewardsFrozen` false when the state store holds
// no frozen community reward at all, which is then not read.
uint64_t GetSpendableByAddrOther(const ChainView& chain, const AddressCoin& a, bool rewardsFrozen = true);
// A stored balance less the community reward frozen in it.
inline uint64_t SpendableOf(uint64_t notSpent, uint64_t frozenReward) {
  return notSpent > frozenReward ? notSpent - frozenReward : 0;
}
TxState FindTx(const ChainView& chain, std::string_view id);
int GetAddrState(const ChainView& chain, const AddressCoin& a);

// One lock per key; entries are never removed.
template <class K>
class KeyMutex {
 public:
  // Locks the key's mutex and returns what unlocks it.
  std::function<void()> Lock(const K& key) {
    auto [m, loaded] = table_.LoadOrStore(key, std::make_shared<std::mutex>());
    m->lock();
    return [m = m] { m->unlock(); };
  }

 private:
  ShardedMap<K, std::mutex> table_;
};

}  // namespace zelb_chain::mining
