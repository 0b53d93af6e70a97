/*
 * Builds a block when a local witness's slot comes due, gathers countersignatures from the other
 * witnesses, then multicasts and imports it. Producer runs under the chain's work-mode lock from
 * the choice of the previous block up to the import, which takes over giving the lock back.
 * BlockSigner is the answering half: it checks a proposed head against the local schedule and
 * returns one signature. Requests and replies travel under two message ids, so a node needs both
 * handlers registered to ask and to answer. The last witness of a group also extends the schedule
 * with the groups that follow.
 */
#include "zelb_chain/mining/production/block_production.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <unordered_map>

#include "keystore/adapter/sign.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "utils/hex.h"
#include "zelb_chain/db/db.h"
#include "utils/pool_timer.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/protos/go_protos/blocksign.pb.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

// The configured block interval in nanoseconds, the unit of Now(). Slot times are kept in seconds
// and must be scaled before they are compared with it.
int64_t ProductionBlockNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(cfg::Settings().Mining_block_time).count(); }

// Accepts a field held either as a plain string or as an optional one, so callers need not know
// which the message type uses. An absent optional reads as empty bytes.
template <class F>
std::string SignFieldBytes(const F& f) {
  if constexpr (std::is_same_v<F, std::string>) {
    return f;
  } else {
    return f.value_or(std::string());
  }
}

// Gives the work-mode lock back unless the import took it over.
struct ProductionHeldLock {
  WorkModeLock& lock;
  bool held = true;
  ~ProductionHeldLock() {
    if (held) lock.BackLock();
  }
};

// Holds the area weakly, so this object does not keep it alive. The area is locked anew in each
// call: once it is gone, queries return empty values and sends fail with kErrProductionNoArea.
class ProductionAreaNet final : public ProductionNet {
 public:
  explicit ProductionAreaNet(std::shared_ptr<rive2duraz::Area> area) : area_(std::move(area)) {}
  AddressNet Self() override {
    auto a = area_.lock();
    return a ? a->GetNetId() : AddressNet();
  }
  std::vector<AddressNet> GetWhiltListNodes() override {
    auto a = area_.lock();
    return a ? a->NodeManager().GetWhiltListNodes() : std::vector<AddressNet>{};
  }
  std::vector<AddressNet> GetLogicNodes() override {
    auto a = area_.lock();
    return a ? a->NodeManager().GetLogicNodes() : std::vector<AddressNet>{};
  }
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                std::string_view content,
                                                                std::chrono::nanoseconds timeout) override {
    auto a = area_.lock();
    if (!a) return std::unexpected(kErrProductionNoArea);
    return a->Messaging().SendNeighborMsgWaitRequest(id, to, content, timeout);
  }
  Status SendMulticastMsg(uint64_t id, std::string_view content) override {
    auto a = area_.lock();
    if (!a) return std::unexpected(kErrProductionNoArea);
    return a->Messaging().SendMulticastMsg(id, content);
  }

 private:
  std::weak_ptr<rive2duraz::Area> area_;
};

const WitnessBigGroup& ProductionEmptyBigGroup() {
  static const WitnessBigGroup empty;
  return empty;
}

}  // namespace

// The reply handler keeps a raw pointer to the area, taken before the shared pointer is moved
// away, so the area must outlive the handler's registration.
std::shared_ptr<ProductionNet> AreaProductionNet(std::shared_ptr<rive2duraz::Area> area) {
  // A countersignature comes back under the reply id and ends the wait of
  // its connection's group.
  rive2duraz::Area* a = area.get();
  (void)area->MessageCenter().router().Register(
      cfg::MSGID_multicast_blockhead_sign_recv,
      [a](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p, rive2duraz::message_center::Message& m) {
        // Without a body there is no hash to match a waiting request, and without a session no
        // connection group to look in, so such a reply is dropped.
        if (!m.Body || !p.Session) return;
        (void)rive2duraz::message_center::flood::GroupWaitRecv().ResponseBytes(
            rive2duraz::message_center::flood::ConnGroup(a->SessionEngine(), *p.Session), m.Body->GetHash(),
            m.Body->Content);
      },
      false);
  return std::make_shared<ProductionAreaNet>(std::move(area));
}

std::function<uint64_t(const std::vector<AddressNet>&, std::chrono::nanoseconds)> NeighborsRemoteHeight(
    std::shared_ptr<Neighbors> n) {
  // A null neighbours object yields height 0, which the lag test in SupplementBuildGroup reads as
  // not being behind.
  return [n](const std::vector<AddressNet>& nodes, std::chrono::nanoseconds timeout) -> uint64_t {
    return n ? n->FindRemoteCurrentHeightWithPeersAndTimeout(nodes, timeout).second : 0;
  };
}

// ---- tasks

int64_t Producer::Now() const { return chain_ ? chain_->NowNanos() : 0; }

void Producer::Started(MiningTaskKind, Witness& slot, std::chrono::nanoseconds wait) {
  // Records when the wait began and how long it lasts, both in nanoseconds. Without a chain Now()
  // gives 0.
  slot.createTime = Now();
  slot.sleepTime = wait.count();
}

void Producer::Run(MiningTaskKind kind, WitnessChain&, Witness& slot) {
  if (kind == MiningTaskKind::SyncBuildBlock) {
    (void)BuildBlock(slot);
  } else {
    (void)SupplementBuildGroup(slot);
  }
}

// Arms the slot's timer. The callback keeps the producer and the slot as raw pointers; the shared
// life object tells it whether the slot still exists, but nothing does so for the producer, which
// must outlive the timer.
void SyncBuildBlock(Producer& p, Witness& slot, std::chrono::nanoseconds delay) {
  // Cleared before the timer is armed, so a stop from an earlier round does not cancel this one.
  slot.StopMining.store(false);
  p.Started(MiningTaskKind::SyncBuildBlock, slot, delay);
  Witness* w = &slot;
  Producer* pp = &p;
  auto timer = utils::PoolTimer::After(delay, [pp, w, life = slot.LifeOf()] {
    // The shared lock stays held through BuildBlock, so whoever takes this mutex exclusively to
    // end the slot waits for a running build. The alive flag is tested before the slot is touched,
    // because w may dangle once it is false.
    std::shared_lock lock(life->mu);
    if (!life->alive.load() || w->StopMining.load()) return;
    (void)pp->BuildBlock(*w);
  });
  slot.KeepTimer(true, std::move(timer));
}

// ---- building

Status Producer::BuildBlock(Witness& slot) {
  Chain* chain = chain_;
  if (!chain || !options_.Keystore) return std::unexpected(kErrNotOwnSlot);
  auto cb = options_.Keystore->GetCoinbase();
  // Only the slot whose address is the current coinbase is built here; another witness's slot is
  // refused before any lock is taken.
  if (!cb || !(cb->Addr == slot.Addr)) return std::unexpected(kErrNotOwnSlot);
  if (!chain->SyncBlockFinish()) return std::unexpected(kErrNotSynced);
  const uint64_t groupHeight = slot.Group ? slot.Group->Height : 0;
  const int64_t late = 2 * ProductionBlockNanos();
  // CreateBlockTime is in seconds and is scaled to nanoseconds. With a 10 second interval, a build
  // starting more than 20 seconds after its slot time is given up.
  if (Now() - slot.CreateBlockTime * 1'000'000'000 > late) {
    Log().Info("出块时间太晚了group:{}", groupHeight);
    return std::unexpected(kErrBuildTooLate);
  }
  WorkModeLock& lock = chain->WorkMode();
  lock.GetLock();
  // Declared right after the lock is taken, so the early returns below all give it back.
  ProductionHeldLock held{lock};
  // Packing, the reward and the import each read the preceding blocks.
  BlockTxsScope loads;
  const auto t0 = std::chrono::steady_clock::now();

  auto links = chain->Options().Production;
  // A hook set in the chain's options replaces the built-in search for the previous block and the
  // blocks not yet confirmed.
  std::optional<UnconfirmedBlocks> u =
      links.FindUnconfirmedBlock ? links.FindUnconfirmedBlock(slot) : FindUnconfirmedBlock(slot);
  if (!u || !u->Prev) {
    Log().Warn("no previous block group:{}", groupHeight);
    return std::unexpected(kErrNoPrevBlock);
  }
  Block* prev = u->Prev;
  const uint64_t height = prev->Height + 1;
  Log().Info("=== build block === group:{} height:{}", groupHeight, height);

  std::shared_ptr<Tx_reward> reward;
  std::vector<Vout> labelled;
  const auto& prevBig = prev->Witness ? prev->Witness->WitnessBigGroup : nullptr;
  // The groups are compared by pointer. A reward is made only when the previous block belongs to a
  // different big group, so the first block of a new group pays for the one before it. A previous
  // block without a witness counts as an empty group.
  if (prevBig != slot.WitnessBigGroup) {
    const RewardSigner signer{.Keystore = options_.Keystore.get(), .Password = options_.Password, .Stores = chain->Stores()};
    auto r = CountRewardToWitnessGroup(prevBig ? *prevBig : ProductionEmptyBigGroup(), signer, height, prev, options_.Roles);
    if (!r) return std::unexpected(r.error());
    reward = std::move(r->Tx);
    labelled = std::move(r->Labelled);
  }

  BlockHeadVO bhvo;
  bhvo.FromBroadcast = true;
  bhvo.StaretBlockHash = cfg::Settings().StartBlockHash;
  std::vector<std::string> ids;
  // Transactions and ids are appended in step: reward first, then order book swaps, then the
  // packed ones. The head's id list and the merkle root follow this order, so both lists must be
  // extended together.
  if (reward) {
    bhvo.Txs.push_back(reward);
    ids.push_back(reward->Hash);
  }
  if (OrderBook* book = chain->GetOrderBook()) {
    auto [txs, swapIds] = book->SwapTxPackage();
    bhvo.Txs.insert(bhvo.Txs.end(), txs.begin(), txs.end());
    ids.insert(ids.end(), swapIds.begin(), swapIds.end());
  }
  std::vector<PackBlock> packs;
  packs.reserve(u->Blocks.size());
  for (Block* b : u->Blocks) {
    // The loader captures a raw block pointer and reads the transactions only when called, so the
    // list must not be used after the blocks are gone.
    packs.push_back(PackBlock{.LoadTxs = [b] { return b->LoadTxList(); }, .isCount = b->isCount.load()});
  }
  PackResult pr = chain->GetTransactionManager().Package(reward, height, packs, slot.CreateBlockTime);
  // The packing's lists are this build's own: moved, not copied.
  bhvo.Txs.insert(bhvo.Txs.end(), std::make_move_iterator(pr.txs.begin()), std::make_move_iterator(pr.txs.end()));
  ids.insert(ids.end(), std::make_move_iterator(pr.ids.begin()), std::make_move_iterator(pr.ids.end()));

  cb = options_.Keystore->GetCoinbase();
  if (!cb) return std::unexpected(kErrNotOwnSlot);
  const int64_t t = Now() / 1'000'000'000;
  // Rounded up to whole seconds, so an interval below one second still gives 1. An interval of 1.5
  // seconds gives 2, hence 2 * 2 - 1 = 3 tries below, at t, t + 1 and t + 2.
  const int64_t blockSecs = (ProductionBlockNanos() + 999'999'999) / 1'000'000'000;
  bool found = false;
  // Only the time differs between the tries: the ids go into the head once
  // and the root is built once.
  BlockHead& h = bhvo.BH;
  h = BlockHead{};
  h.Height = height;
  h.GroupHeight = groupHeight;
  h.GroupHeightGrowth = 0;
  h.Previousblockhash = prev->Id;
  // The count is read before the next line moves the ids away.
  h.NTx = ids.size();
  h.Tx = std::move(ids);
  h.Witness = cb->Addr;
  h.BuildMerkleRoot();
  for (int64_t i = 0; i < blockSecs * 2 - 1; ++i) {
    h.Time = t + i;
    // Signature and hash of the previous try are cleared, so that both are built afresh for the
    // new time.
    h.Sign.clear();
    h.Hash.clear();
    if (auto s = h.BuildSignAndHash(cb->Addr, *options_.Keystore); !s) {
      Log().Error("build block sign error:{}", s.error().message());
      return std::unexpected(s.error());
    }
    auto exists = h.CheckHashExist(chain->Stores());
    // A failed lookup counts like a hash already in use: the next second is tried. A signing
    // error, by contrast, ends the build at once.
    if (exists && !*exists) {
      found = true;
      break;
    }
  }
  if (!found) {
    Log().Info("Block out failed, all hash have collisions");
    return std::unexpected(kErrHashCollisions);
  }
  // Tested again because waiting for the lock, packing and signing may have used up the time left
  // at the first test.
  if (Now() - slot.CreateBlockTime * 1'000'000'000 > late) {
    Log().Info("出块时间太晚了group:{} height:{}", groupHeight, height);
    return std::unexpected(kErrBuildTooLate);
  }
  // The node's own check runs before other witnesses are asked, so a block it would refuse itself
  // is never sent out.
  if (!lock.CheckBlockSign(bhvo, *chain)) {
    Log().Info("自己出块，自己签名失败");
    return std::unexpected(kErrSelfSignRefused);
  }
  static const std::vector<ElectedWitness> kNoWitnesses;
  // A slot without a big group passes an empty list, which needs no countersignatures.
  if (auto s = WitnessSignMulticastBlock(bhvo, slot.WitnessBigGroup ? slot.WitnessBigGroup->Witnesses : kNoWitnesses);
      !s) {
    Log().Warn("先请求其他见证人签名 failed, block is illegal group:{} block:{}", groupHeight, height);
    return s;
  }
  Log().Info("+++ build block Success hash:{} group:{} height:{} preHash:{} {}", utils::HexEncode(bhvo.BH.Hash),
             groupHeight, height, utils::HexEncode(prev->Id),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Stored under the hash as rebuilt after countersigning, and before the import starts. It must
  // come before bhvo is moved from below.
  if (reward) chain->Parts()->RewardOutputs.Store(bhvo.BH.Hash, std::make_shared<const std::vector<Vout>>(std::move(labelled)));
  // The import gives the lock back.
  held.held = false;
  return UniformityMulticastBlock(std::move(bhvo));
}

// ---- countersignatures

Status Producer::WitnessSignMulticastBlock(BlockHeadVO& bhvo, const std::vector<ElectedWitness>& witnesses) {
  // With no countersignature needed (one witness) nobody is asked, so the
  // block is not encoded for them.
  std::string request;
  if (witnesses.size() * 2 / 3 > 0) {
    auto bs = bhvo.Proto();
    if (!bs) return std::unexpected(bs.error());
    request = std::move(*bs);
  }
  auto s = UniformityBroadcastsSign(bhvo, request, cfg::MSGID_multicast_blockhead_sign, options_.SignTimeout, witnesses);
  if (!s) {
    Log().Info("签名失败，group：{}，height：{},err:{}", bhvo.BH.GroupHeight, bhvo.BH.Height, s.error().message());
    return s;
  }
  BlockHead& h = bhvo.BH;
  // The countersignatures are now in the head, so the producer signs and hashes it again. The
  // block is published under this hash, not the one the witnesses were sent.
  h.Hash.clear();
  return h.BuildSignAndHash(h.Witness, *options_.Keystore);
}

// Asks the whitelisted nodes in parallel and succeeds once enough distinct witnesses have signed.
// The signatures are added to the head in place, also when too few arrive and an error is
// returned.
Status Producer::UniformityBroadcastsSign(BlockHeadVO& bhvo, const std::string& request, uint64_t msgId,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<ElectedWitness>& witnesses) {
  const size_t n = witnesses.size();
  // Integer division: 1 witness needs 0 signatures, 2 need 1, 3 need 2, 4 need 2 and 5 need 3.
  // With 0 nobody is asked and the final test passes. With no network and a need above 0, that
  // test fails.
  const size_t need = n * 2 / 3;
  auto net = options_.Net;
  std::vector<AddressNet> asked;
  if (net && need > 0) {
    const AddressNet self = net->Self();
    for (auto& node : net->GetWhiltListNodes()) {
      // The node itself and repeated entries are skipped, so a node is asked at most once.
      if (node == self || std::find(asked.begin(), asked.end(), node) != asked.end()) continue;
      asked.push_back(std::move(node));
    }
  }
  // Room for every outcome, so that no task waits once collection stops.
  using Outcome = std::optional<std::string>;
  auto outcomes = std::make_shared<utils::BoundedQueue<Outcome>>(asked.size() + 1);
  auto content = std::make_shared<const std::string>(request);
  for (const auto& node : asked) {
    // The task owns shared copies of all it uses, so it may finish after this function has
    // returned.
    utils::RunGuarded([net, outcomes, content, node, msgId, timeout] {
      // One outcome per task on every way out.
      struct Deliver {
        utils::BoundedQueue<Outcome>& q;
        Outcome out;
        ~Deliver() { q.TryPush(std::move(out)); }
      } d{*outcomes, std::nullopt};
      auto r = net->SendNeighborMsgWaitRequest(msgId, node, *content, timeout);
      if (r && *r) d.out = std::move(**r);
    });
  }
  std::unordered_map<std::string, std::string> puks;
  // Maps witness address to public key. Replies are checked against these keys, not against the
  // key a reply carries.
  for (const auto& w : witnesses) puks.emplace(w.Addr().Bytes(), w.Puk());
  std::unordered_map<std::string, std::string> signs;
  BlockHead& h = bhvo.BH;
  for (size_t i = 0; i < asked.size() && signs.size() < need; ++i) {
    // Each task ends within its own timeout; the margin covers scheduling.
    auto got = outcomes->PopFor(timeout + std::chrono::seconds(5));
    // The outer optional is empty when nothing arrived in time, which ends collection. An empty
    // inner one means that a single node failed or gave no answer, and the loop goes on.
    if (!got) break;
    if (!*got) continue;
    go_protos::BlockSign bs;
    if (auto r = bs.Unmarshal(**got); !r) {
      Log().Error("签名解析失败：{}", r.error().message());
      continue;
    }
    const std::string addr = SignFieldBytes(bs.Witness);
    auto it = puks.find(addr);
    // Any asked node may answer, but only a signature under a witness address of this group
    // counts.
    if (it == puks.end()) continue;
    const std::string sign = SignFieldBytes(bs.Sign);
    if (!h.CheckExtSignOne(it->second, sign)) {
      Log().Info("签名验证不通过的验证人地址{}", AddressCoin(addr).B58String());
      continue;
    }
    // Keyed by address, so two replies from one witness count once towards the need.
    signs[addr] = sign;
  }
  // Signatures are added in the order of the witness list, not of arrival, so the same set of
  // signers gives the same order in the head.
  for (const auto& w : witnesses) {
    auto it = signs.find(w.Addr().Bytes());
    if (it == signs.end()) {
      Log().Info("未签名见证人地址: {}", w.Addr().B58String());
      continue;
    }
    if (!h.IsExistSign(it->second)) h.ExtSign.push_back(it->second);
  }
  Log().Info("签名的总量{}，排序后的量{},见证人总数{},应该签名成功数量{}", signs.size(), h.ExtSign.size(), n, need);
  // The distinct signatures in the head decide, not the replies: two witnesses with identical
  // signature bytes would count once.
  if (h.ExtSign.size() < need) return std::unexpected(cfg::ERROR_wait_msg_timeout);
  return {};
}

// ---- publishing

// Without a network nobody hears the block: it is not encoded.
void Producer::MulticastBlock(const BlockHeadVO& bhvo) {
  if (!options_.Net) return;
  auto bs = bhvo.Proto();
  if (!bs) return;
  (void)options_.Net->SendMulticastMsg(cfg::MSGID_multicast_blockhead, *bs);
}

Status Producer::UniformityMulticastBlock(BlockHeadVO bhvo) {
  if (auto net = options_.Net) {
    // The copy is taken before bhvo is moved into the import, so the sending task and the import
    // share no data. The returned status is the import's alone; a failed multicast is not
    // reported.
    auto copy = std::make_shared<const BlockHeadVO>(bhvo);
    utils::RunGuarded([net, copy] {
      auto bs = copy->Proto();
      if (!bs) return;
      (void)net->SendMulticastMsg(cfg::MSGID_multicast_blockhead, *bs);
    });
  }
  return chain_->AddBlockSelf(std::move(bhvo));
}

// ---- the following groups

bool Producer::SupplementBuildGroup(Witness& slot) {
  Chain* chain = chain_;
  WitnessSmallGroup* g = slot.Group;
  // Only the last witness of a group that has no successor yet goes on, so the other slots of the
  // group return here without taking the lock.
  if (!chain || !g || g->NextGroup || g->Witness.empty()) return false;
  if (!(g->Witness.back()->Addr == slot.Addr)) return false;
  if (!chain->SyncBlockFinish()) {
    Log().Warn("chain is not SyncBlockFinish");
    return false;
  }
  WorkModeLock& lock = chain->WorkMode();
  lock.GetLock();
  ProductionHeldLock held{lock};
  if (options_.RemoteHeight) {
    std::vector<AddressNet> nodes = options_.Net ? options_.Net->GetLogicNodes() : std::vector<AddressNet>{};
    const uint64_t remote = options_.RemoteHeight(nodes, std::chrono::seconds(1));
    const uint64_t current = chain->GetCurrentBlock();
    // The unsigned difference is read as signed: remote 10 and current 12 give -2, not a huge lag.
    // Being 3 blocks behind is still accepted, 4 is not.
    if (static_cast<int64_t>(remote - current) > 3) {
      Log().Warn("节点导入区块滞后,停止构建新组/定时任务:{},{}", remote, current);
      return false;
    }
  }
  auto links = chain->Options().Production;
  auto u = links.FindUnconfirmedBlock ? links.FindUnconfirmedBlock(slot) : FindUnconfirmedBlock(slot);
  // The group of the previous block is built and counted before the schedule is extended. If there
  // is no such block, this step is skipped and the schedule is still extended.
  if (u && u->Prev && u->Prev->Witness && u->Prev->Witness->Group) {
    WitnessSmallGroup* pg = u->Prev->Witness->Group;
    pg->BuildGroup(&u->Prev->Id);
    chain->CountBlock(pg);
  }
  WitnessChain& wc = *chain->WitnessChain;
  {
    // The build lock covers only the backup step and is released before the supplemental groups
    // are built.
    std::lock_guard build(wc.BuildGroupLock());
    wc.AdditionalWitnessBackup();
  }
  wc.BuildWitnessGroupSupplemental();
  (void)wc.BuildMiningTime();
  return true;
}

// ---- the witness side of 10230

Result<std::string> BlockSigner::HandleBlockSignRequest(std::string_view request) {
  const std::string bytes(request);
  auto parsed = ParseBlockHeadVOProto(&bytes, true);
  if (!parsed || !*parsed) return std::unexpected(kErrSignBadRecord);
  const BlockHeadVO& bhvo = **parsed;
  const BlockHead& bh = bhvo.BH;
  WitnessChain* wc = o_.Schedule ? o_.Schedule() : nullptr;
  if (!wc) return std::unexpected(kErrSignUnknownProducer);
  if (!o_.Keystore) return std::unexpected(kErrSignNoKey);
  auto cb = o_.Keystore->GetCoinbase();
  if (!cb || cb->Addr.empty()) return std::unexpected(kErrSignNoKey);
  // What the checks need of the schedule, copied while imports are held off.
  std::string puk;
  bool member = false;
  {
    WorkModeLock* lock = o_.WorkMode ? o_.WorkMode() : nullptr;
    // A missing work-mode lock is accepted only when the options allow it explicitly.
    if (!lock && !o_.WithoutLock) return std::unexpected(kErrSignNoLock);
    // The wait is bounded: while a build or import holds the lock too long, the request is refused
    // as busy.
    if (lock && !lock->TryGetLockFor(o_.LockWait)) return std::unexpected(kErrSignBusy);
    struct Back {
      WorkModeLock* l;
      ~Back() {
        if (l) l->BackLock();
      }
    } back{lock};
    auto [slot, beyond] = wc->FindWitnessForBlockOnly(bhvo);
    if (!slot || !(slot->Addr == bh.Witness) || !slot->WitnessBigGroup) {
      return std::unexpected(kErrSignUnknownProducer);
    }
    // Copied out because the slot pointer must not be used once the lock is given back. The
    // signature check below then runs without holding up imports.
    puk = slot->Puk;
    const auto& members = slot->WitnessBigGroup->Witnesses;
    member = std::any_of(members.begin(), members.end(), [&](const ElectedWitness& e) { return e.Addr() == cb->Addr; });
  }
  // The request carries the head as it will be countersigned: without
  // countersignatures, signed by the slot's key, hashing to its hash.
  if (!bh.ExtSign.empty() || !bh.CheckBlockHead(puk)) return std::unexpected(kErrSignBadHead);
  if (!member) return std::unexpected(kErrSignNotInGroup);
  // The key is fetched before the block is recorded, so a missing key does not use up the slot.
  auto keys = o_.Keystore->GetKeyByAddr(cb->Addr, o_.Password);
  if (!keys || keys->prk.empty()) return std::unexpected(kErrSignNoKey);
  {
    // One block per slot and height: a second would let a producer gather
    // signatures for two competing blocks.
    utils::MutexLock lock(mu_);
    const auto key = std::make_pair(bh.GroupHeight, bh.Height);
    auto it = signed_.find(key);
    // Once hash A is recorded for group 7 and height 100, a repeated request for A is signed
    // again, while hash B for the same pair is refused.
    if (it != signed_.end() && it->second != bh.Hash) return std::unexpected(kErrSignOtherBlock);
    if (it == signed_.end()) {
      // Recorded before signing, so two concurrent requests for different blocks cannot both pass.
      // The limit is at least 1 even when KeepSigned is 0.
      signed_.emplace(key, bh.Hash);
      while (signed_.size() > std::max<size_t>(o_.KeepSigned, 1)) signed_.erase(signed_.begin());
    }
  }
  std::string sig = keystore::adapter::Sign(keys->prk, bh.Serialize());
  if (sig.empty()) return std::unexpected(kErrSignNoKey);
  go_protos::BlockSign rep;
  rep.Sign = std::move(sig);
  rep.Witness = cb->Addr.Bytes();
  rep.Puk = cb->Puk;
  return rep.Marshal();
}

// The handler shares ownership of the signer but holds the area by raw pointer, so the area must
// outlive the registration.
void RegisterBlockSign(rive2duraz::Area& area, std::shared_ptr<BlockSigner> signer) {
  rive2duraz::Area* a = &area;
  (void)area.MessageCenter().router().Register(
      cfg::MSGID_multicast_blockhead_sign,
      [a, signer](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                  rive2duraz::message_center::Message& m) {
        if (!m.Body || !m.Body->Content) {
          Log().Info("block sign request without content");
          return;
        }
        auto reply = signer->HandleBlockSignRequest(*m.Body->Content);
        // A refusal is only logged and no reply is sent, so the asking side learns nothing of the
        // reason.
        if (!reply) {
          Log().Info("block sign refused: {}", reply.error().message());
          return;
        }
        auto st = a->Sends().SendNeighborReplyMsg(m, cfg::MSGID_multicast_blockhead_sign_recv, *reply, p.Session);
        if (!st) Log().Warn("block sign reply failed: {}", st.error().message());
      },
      false);
}

}  // namespace zelb_chain::mining
