/*
 * Asks neighbour nodes for chain heights and blocks, checks and stores a fetched block, and
 * answers balance and transaction queries from local stores. Requests go out through a ChainNet,
 * and the handlers that AreaChainNet registers match each reply to its waiting request. A height
 * round comes first: its peer list, cut down to the highest peers by Sort, feeds the batch,
 * last-block and unconfirmed queries. Request timings recorded along the way set the order in
 * which later queries try those peers. SyncBlockFlashDB writes a block after its hash and
 * transactions have been checked. The state functions at the end read through a ChainView and send
 * nothing.
 */
#include "zelb_chain/mining/pool/chain_query.h"

#include <algorithm>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/net_speed.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/stored_head.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/role_chain.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;
namespace address = rive2duraz::nodestore::address;

// Adapts an Area to the ChainNet interface, so that Neighbors does not depend on the Area
// directly. It shares ownership, which keeps the Area alive as long as the adapter is.
class QueryAreaNet final : public ChainNet {
 public:
  explicit QueryAreaNet(std::shared_ptr<rive2duraz::Area> area) : area_(std::move(area)) {}
  std::vector<AddressNet> GetLogicNodes() override { return area_->NodeManager().GetLogicNodes(); }
  std::vector<AddressNet> GetNodesClient() override { return area_->NodeManager().GetNodesClient(); }
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                std::string_view content,
                                                                std::chrono::nanoseconds timeout) override {
    return area_->Messaging().SendNeighborMsgWaitRequest(id, to, content, timeout);
  }

 private:
  std::shared_ptr<rive2duraz::Area> area_;
};

// A missing reply and an empty one count as the same thing: no answer.
bool QueryNoContent(const std::optional<std::string>& bs) { return !bs || bs->empty(); }

std::string QuerySeconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// Drops the fraction of a second, so the difference of two results can be one more than the whole
// seconds elapsed: from 0.9 to 2.1 gives 2, though 1.2 seconds passed.
int64_t QueryWholeSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<ChainNet> AreaChainNet(std::shared_ptr<rive2duraz::Area> area) {
  // A neighbour's answer comes back under the reply id and ends the wait of
  // its connection's group.
  for (uint64_t id : {cfg::MSGID_heightBlock_recv, cfg::MSGID_getBlockHeadVO_recv, cfg::MSGID_getUnconfirmedBlock_recv,
                      cfg::MSGID_getBlockLastCurrent_recv, cfg::MSGID_getBlockHeadVOMore_recv}) {
    // The handler captures a plain pointer, so it does not extend the Area's life; the returned
    // adapter is what holds it. The pointer must be taken here, before the shared pointer is moved
    // out at the end.
    rive2duraz::Area* a = area.get();
    (void)area->MessageCenter().router().Register(
        id,
        [a](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
            rive2duraz::message_center::Message& m) {
          // The wait is found by the session's group and the body's hash, so a message lacking
          // either has nothing to wake and is dropped.
          if (!m.Body || !p.Session) return;
          (void)rive2duraz::message_center::flood::GroupWaitRecv().ResponseBytes(
              rive2duraz::message_center::flood::ConnGroup(a->SessionEngine(), *p.Session), m.Body->GetHash(),
              m.Body->Content);
        },
        false);
  }
  return std::make_shared<QueryAreaNet>(std::move(area));
}

// Reorders Peers itself, highest first, and returns just those tied for the top height. Heights 5,
// 9, 7, 9 return the two nines, in the order in which they were added, because the sort is stable.
std::vector<std::shared_ptr<PeerBlockInfo>> PeerBlockInfoDESC::Sort() {
  if (Peers.empty()) return {};
  std::stable_sort(Peers.begin(), Peers.end(),
                   [](const auto& a, const auto& b) { return a->CurrentHeight > b->CurrentHeight; });
  std::vector<std::shared_ptr<PeerBlockInfo>> top;
  for (const auto& p : Peers) {
    if (p->CurrentHeight != Peers.front()->CurrentHeight) break;
    top.push_back(p);
  }
  return top;
}

Neighbors::Neighbors(std::shared_ptr<ChainNet> net, Options options)
    : net_(std::move(net)), options_(std::move(options)) {}

// Network time is the default; a Clock in the options replaces it, and then request timings follow
// that clock too.
std::chrono::system_clock::time_point Neighbors::now() const {
  return options_.Clock ? options_.Clock() : rive2duraz::ntp::GetNtpTime();
}

std::pair<PeerBlockInfoDESC, uint64_t> Neighbors::FindRemoteCurrentHeightWithTimeout(std::chrono::nanoseconds timeout) {
  std::vector<AddressNet> nodes = net_->GetLogicNodes();
  auto clients = net_->GetNodesClient();
  nodes.insert(nodes.end(), clients.begin(), clients.end());
  return FindRemoteCurrentHeightWithPeersAndTimeout(nodes, timeout);
}

// Asks the nodes one after another, so a round can last about the timeout times the number of
// nodes. A peer is kept if its height is at least the highest so far: answers 5, 9, 7, 9 keep 5, 9
// and 9 and return 9. Lower early peers therefore stay in the list until Sort trims them. A
// highest of 0 with no peers means nobody gave a usable answer.
std::pair<PeerBlockInfoDESC, uint64_t> Neighbors::FindRemoteCurrentHeightWithPeersAndTimeout(
    const std::vector<AddressNet>& nodes, std::chrono::nanoseconds timeout) {
  PeerBlockInfoDESC peers;
  uint64_t highest = 0;
  for (const auto& node : nodes) {
    Log().Info("FindRemoteCurrentHeight to:{}", address::B58String(node));
    auto r = net_->SendNeighborMsgWaitRequest(cfg::MSGID_heightBlock, node, options_.StartBlockHash, timeout);
    if (!r) {
      Log().Info("FindRemoteCurrentHeight error:{}", r.error().message());
      continue;
    }
    // A reply too short to hold a height is no reply.
    if (QueryNoContent(*r) || (*r)->size() < 16) {
      Log().Info("FindRemoteCurrentHeight bs is nil");
      continue;
    }
    // The height is the second group of eight bytes; the size check above guarantees that all of
    // them are there.
    uint64_t h = utils::BytesToUint64(std::string_view(**r).substr(8, 8));
    if (h < highest) {
      Log().Info("FindRemoteCurrentHeight height low");
      continue;
    }
    peers.Peers.push_back(std::make_shared<PeerBlockInfo>(PeerBlockInfo{.Addr = node, .CurrentHeight = h}));
    Log().Info("FindRemoteCurrentHeight height:{}", h);
    highest = h;
  }
  return {std::move(peers), highest};
}

// Sends one block request and records how long the node took, which is what speedOrder later ranks
// by. A failed send returns its error without recording a speed; an empty answer is recorded and
// then becomes a timeout error. Callers thus receive either non-empty bytes or an error.
Result<std::string> Neighbors::request(uint64_t id, const AddressNet& node, std::string_view content) {
  const auto start = now();
  auto r = net_->SendNeighborMsgWaitRequest(id, node, content, options_.RequestTimeout);
  if (!r) {
    Log().Info("getBlockHeadVO error:{}", r.error().message());
    return utils::Fail(r.error());
  }
  const auto end = now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  if (!QueryNoContent(*r)) {
    rive2duraz::nodestore::AddNodeAddrSpeed(node, elapsed);
    return std::move(**r);
  }
  // An empty answer after 2 seconds is recorded as 11 seconds, one after 12 seconds as its real
  // 12. The choice compares whole clock seconds, not the exact elapsed time.
  Log().Error("Receive {} message timeout {}", address::B58String(node), QuerySeconds(elapsed));
  // An empty answer ranks the neighbour behind those that answered fast.
  rive2duraz::nodestore::AddNodeAddrSpeed(
      node, QueryWholeSeconds(end) - QueryWholeSeconds(start) >= 10 ? elapsed : std::chrono::nanoseconds(std::chrono::seconds(11)));
  return utils::Fail(cfg::ERROR_chain_sync_block_timeout);
}

Result<std::string> Neighbors::getBlockHeadVO(const AddressNet& node, std::string_view hash) {
  return request(cfg::MSGID_getBlockHeadVO, node, hash);
}

Result<std::string> Neighbors::getBlockHeadVOMore(const AddressNet& node, std::string_view req) {
  return request(cfg::MSGID_getBlockHeadVOMore, node, req);
}

// Picks the peers tied for the top height and passes them through the speed sort. With null peers
// no address is offered to it. The caller's list is left reordered by Sort.
std::vector<AddressNet> Neighbors::speedOrder(PeerBlockInfoDESC* peers) {
  std::vector<AddressNet> top;
  if (peers) {
    for (const auto& p : peers->Sort()) top.push_back(p->Addr);
  }
  std::vector<AddressNet> out;
  for (const auto& s : rive2duraz::nodestore::SortNetAddrForSpeed(top)) out.push_back(s.AddrNet);
  return out;
}

// Tries logic nodes, then clients, and ignores the peer list. The first block that names a
// successor wins at once. Otherwise the last block parsed without one is returned, then the last
// error. An empty optional comes back just when there were no nodes to ask.
Result<std::optional<BlockHeadVO>> Neighbors::FindBlockForNeighbor(std::string_view hash, PeerBlockInfoDESC*) {
  std::vector<AddressNet> nodes = net_->GetLogicNodes();
  auto clients = net_->GetNodesClient();
  nodes.insert(nodes.end(), clients.begin(), clients.end());
  std::optional<BlockHeadVO> fallback;
  std::optional<Error> last;
  for (const auto& node : nodes) {
    auto bs = getBlockHeadVO(node, hash);
    if (!bs) {
      Log().Info("Send query message to node from:{} error:{}", address::B58String(node), bs.error().message());
      last = bs.error();
      continue;
    }
    last.reset();
    auto vo = ParseBlockHeadVOProto(&*bs, true);
    if (!vo || !*vo) {
      // A parse that succeeds but yields no block is reported as a sync failure, so this node
      // still leaves an error behind.
      Error e = vo ? cfg::ERROR_chain_sysn_block_fail : vo.error();
      Log().Info("Send query message to node from:{} error:{}", address::B58String(node), e.message());
      last = e;
      continue;
    }
    // A block without a next hash may simply be the tip as that node sees it. It is kept as a
    // fallback while the others are asked, since one of them may already know the successor.
    if (!(*vo)->BH.Nextblockhash.empty()) return std::move(*vo);
    Log().Info("this block next block hash is nil");
    fallback = std::move(*vo);
  }
  if (fallback) return fallback;
  if (last) return utils::Fail(*last);
  return std::optional<BlockHeadVO>{};
}

// Same preference as the single-block query, but over the top peers in speed order, and judged by
// the last block of each batch.
Result<std::vector<BlockHeadVO>> Neighbors::FindBlockForNeighborMore(std::string_view req, PeerBlockInfoDESC* peers) {
  std::optional<std::vector<BlockHeadVO>> fallback;
  std::optional<Error> last;
  for (const auto& node : speedOrder(peers)) {
    Log().Info("Send query message to node {} {}", address::B58String(node), utils::HexEncode(req));
    auto bs = getBlockHeadVOMore(node, req);
    if (!bs) {
      Log().Info("Send query message to node from:{} error:{}", address::B58String(node), bs.error().message());
      last = bs.error();
      continue;
    }
    last.reset();
    auto batch = ParseBlockHeadVOProtoMore(*bs, true);
    if (!batch) {
      Log().Info("Send query message to node from:{} error:{}", address::B58String(node), batch.error().message());
      last = batch.error();
      continue;
    }
    // An empty batch is an answer, not an error, and the reset above has already cleared any
    // earlier failure. One node failing and the next sending an empty batch ends in an empty list;
    // the reverse order ends in the error.
    if (batch->empty()) continue;
    if (!batch->back().BH.Nextblockhash.empty()) return std::move(*batch);
    Log().Info("this block next block hash is nil");
    fallback = std::move(*batch);
  }
  if (fallback) return std::move(*fallback);
  if (last) return utils::Fail(*last);
  return std::vector<BlockHeadVO>{};
}

// Returns the first head that parses. Failures just move on to the next peer and are not reported,
// so an empty optional covers both no peers and no usable answer. These requests bypass request(),
// so they record no speed.
Result<std::optional<BlockHead>> Neighbors::FindLastBlockForNeighbor(PeerBlockInfoDESC* peers) {
  for (const auto& node : speedOrder(peers)) {
    auto r = net_->SendNeighborMsgWaitRequest(cfg::MSGID_getBlockLastCurrent, node, {}, options_.RequestTimeout);
    if (!r) {
      Log().Info("FindLastBlockForNeighbor error:{}", r.error().message());
      continue;
    }
    if (QueryNoContent(*r)) continue;
    auto head = ParseBlockHeadProto(&**r);
    if (!head) continue;
    return std::optional<BlockHead>(std::move(*head));
  }
  return std::optional<BlockHead>{};
}

Result<std::vector<BlockHeadVO>> Neighbors::GetUnconfirmedBlockForNeighbor(uint64_t height, PeerBlockInfoDESC* peers) {
  Log().Info("Synchronize unacknowledged chunks from neighbor nodes");
  const std::string content = utils::Uint64ToBytes(height);
  std::vector<std::shared_ptr<PeerBlockInfo>> top;
  if (peers) top = peers->Sort();
  for (const auto& p : top) {
    Log().Info("Synchronize unacknowledged from:{} height:{}", address::B58String(p->Addr), height);
    auto r = net_->SendNeighborMsgWaitRequest(cfg::MSGID_getUnconfirmedBlock, p->Addr, content,
                                              options_.RequestTimeout);
    if (!r) continue;
    if (QueryNoContent(*r)) {
      Log().Info("Failed to get unconfirmed block from neighbor node, sending shared file message, maybe timeout");
      continue;
    }
    Log().Info("Synchronize unacknowledged ok");
    break;
  }
  // The reply has no fixed layout: it yields no block.
  Log().Warn("Get unacknowledged block BS error");
  return std::vector<BlockHeadVO>{};
}

// Every check on the neighbour's block comes before the first write, so a refused block leaves the
// store untouched. The returned block carries the neighbour's next hash, which can differ from the
// one stored.
Result<BlockHeadVO> Neighbors::SyncBlockFlashDB(const db::Stores& stores, std::string_view hash,
                                                PeerBlockInfoDESC* peers) {
  auto found = FindBlockForNeighbor(hash, peers);
  if (!found) return utils::Fail(found.error());
  if (!*found) return utils::Fail(cfg::ERROR_chain_sysn_block_fail);
  BlockHeadVO bhvo = std::move(**found);
  // A neighbour's block is stored under the hash asked for only when it is
  // that block: its hash is computed here, never taken from the record.
  BlockHead check = bhvo.BH;
  // Cleared on a copy, so that the hash sent with the record cannot survive into the comparison.
  check.Hash.clear();
  check.BuildBlockHash();
  if (check.Hash != hash) return utils::Fail(cfg::ERROR_chain_sysn_block_fail);
  bhvo.BH.Hash = check.Hash;
  // The bodies must be the head's transactions, all of them and in its
  // order; their ids were rebuilt from what was sent.
  if (bhvo.Txs.size() != bhvo.BH.Tx.size()) return utils::Fail(cfg::ERROR_chain_sysn_block_fail);
  // Compared position by position: a head listing a, b with bodies b, a is refused, as is a null
  // body.
  for (size_t i = 0; i < bhvo.Txs.size(); ++i) {
    if (!bhvo.Txs[i] || bhvo.Txs[i]->GetHash() != bhvo.BH.Tx[i]) return utils::Fail(cfg::ERROR_chain_sysn_block_fail);
  }

  db::leveldb::LevelDB* main = stores.main;
  if (!main) return utils::Fail(db::kErrStoreNotOpen);
  std::string key(cfg::DBKEY_BlockHead);
  key += hash;
  BlockHead toStore = bhvo.BH;
  // A stored head keeps its content; only its next-block hash may change.
  // One whose content has another hash is a neighbour's forgery, and the
  // block asked for replaces it.
  if (auto stored = ReadStoredHead(*main, hash); stored && stored->holds) {
    BlockHead& old = *stored->head;
    // A neighbour that knows no successor must not erase a link already stored, so an empty next
    // hash keeps the old one. This has to be worked out before the stored head is moved from.
    std::string next = bhvo.BH.Nextblockhash.empty() ? old.Nextblockhash : bhvo.BH.Nextblockhash;
    toStore = std::move(old);
    toStore.Nextblockhash = std::move(next);
  }
  // Serialised ahead of the writes, so a head that cannot be encoded fails before any body is
  // stored.
  auto bs = toStore.Proto();
  if (!bs) return utils::Fail(bs.error());
  // The bodies first: a stored head always has its transactions.
  for (const auto& tx : bhvo.Txs) {
    auto txbs = tx->Proto();
    if (!txbs) return utils::Fail(txbs.error());
    std::string tk(cfg::DBKEY_Block_tx);
    tk += tx->GetHash();
    // A failure here returns before the head is written. Bodies already stored remain, and a
    // repeated sync writes them again under the same keys.
    if (auto st = main->Set(tk, *txbs); !st) return utils::Fail(st.error());
  }
  if (auto st = main->Set(key, *bs); !st) return utils::Fail(st.error());
  return bhvo;
}

// ---- state side ----

std::tuple<uint64_t, uint64_t, uint64_t> GetNotspendByAddrOther(const ChainView& chain, const AddressCoin& a) {
  // Without a ledger or state store all three values are zero, which looks the same as an empty
  // address.
  if (!chain.Ledger || !chain.Stores.state) return {0, 0, 0};
  uint64_t s = db::GetNotSpendBalance(chain.Stores, a.Bytes()).second;
  uint64_t f = db::GetAddrFrozenValue(chain.Stores, a.Bytes());
  // The vote-reward amount lowers the first value and is also part of the second, whereas the
  // frozen value f goes into the second alone. With f at 20 and c at 10 the second value is 30.
  uint64_t c = db::GetCommunityVoteRewardFrozen(chain.Stores, a.Bytes());
  // Coin an open buy order locks stays in the balance until it is dealt.
  return {SpendableOf(SpendableOf(s, c), CoinLocked(chain.Stores, a)), f + c, 0};
}

// With rewardsFrozen set this equals the first value of GetNotspendByAddrOther; without it, frozen
// vote rewards count as spendable.
uint64_t GetSpendableByAddrOther(const ChainView& chain, const AddressCoin& a, bool rewardsFrozen) {
  if (!chain.Ledger || !chain.Stores.state) return 0;
  uint64_t s = db::GetNotSpendBalance(chain.Stores, a.Bytes()).second;
  uint64_t c = rewardsFrozen ? db::GetCommunityVoteRewardFrozen(chain.Stores, a.Bytes()) : 0;
  return SpendableOf(SpendableOf(s, c), CoinLocked(chain.Stores, a));
}

// State 2 means a block hash is on record, 3 that there is none and the lock height has passed, 1
// anything else. A transaction that cannot be loaded gives a default TxState.
TxState FindTx(const ChainView& chain, std::string_view id) {
  if (!chain.LoadTxBase) return {};
  auto tx = chain.LoadTxBase(id);
  if (!tx || !*tx) return {};
  auto bh = chain.Stores.state ? db::GetTxToBlockHash(chain.Stores, id) : Result<std::optional<std::string>>(std::nullopt);
  // When the block lookup itself fails, the transaction may still be in a block, so it stays at 1
  // and is not declared expired. A missing state store counts as a lookup that found nothing.
  if (bh) {
    if (*bh && !(*bh)->empty()) return {*tx, 2, **bh};
    uint64_t current = chain.CurrentBlock ? chain.CurrentBlock() : 0;
    // The lock height itself is still in time: with lock height 100, current block 100 gives 1 and
    // 101 gives 3. Without a CurrentBlock callback the height is 0 and nothing expires.
    if ((*tx)->GetLockHeight() < current) return {*tx, 3, {}};
  }
  return {*tx, 1, {}};
}

int GetAddrState(const ChainView& chain, const AddressCoin& a) { return AddrRole(chain.Stores, chain.FindWitness, a); }

}  // namespace zelb_chain::mining
