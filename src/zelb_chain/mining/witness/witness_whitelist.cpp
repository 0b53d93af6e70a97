#include "zelb_chain/mining/witness/witness_whitelist.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "keystore/adapter/sign.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

// Holds the area weakly: the intake registered on the area holds the
// whitelist, which holds this.
class AreaNet final : public WhitelistNet {
 public:
  explicit AreaNet(std::shared_ptr<rive2duraz::Area> area) : area_(std::move(area)) {}
  Status SendMulticastMsg(uint64_t id, std::string_view content) override {
    auto a = area_.lock();
    if (!a) return std::unexpected(kErrWhitelistNoArea);
    return a->Messaging().SendMulticastMsg(id, content);
  }
  bool AddWhiteList(const std::string& addrNet) override {
    auto a = area_.lock();
    return a && a->AddWhiteList(addrNet);
  }
  bool DelWhiteList(const std::string& addrNet) override {
    auto a = area_.lock();
    return a && a->RemoveWhiteList(addrNet);
  }

 private:
  std::weak_ptr<rive2duraz::Area> area_;
};

std::vector<std::chrono::nanoseconds> TickerWaits() {
  std::vector<std::chrono::nanoseconds> waits(10, std::chrono::seconds(5));
  waits.push_back(std::chrono::seconds(30));
  return waits;
}

}  // namespace

std::shared_ptr<WhitelistNet> AreaWhitelistNet(std::shared_ptr<rive2duraz::Area> area) {
  return std::make_shared<AreaNet>(std::move(area));
}

struct WitnessWhitelist::TickerDone {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // guarded by mu
};

WitnessWhitelist::WitnessWhitelist(WhitelistLinks links)
    : links_(std::move(links)),
      timer_(utils::NewBackoffTimerChan(TickerWaits())),
      tickerDone_(std::make_shared<TickerDone>()) {}

WitnessWhitelist::~WitnessWhitelist() {
  stop_.request_stop();
  std::unique_lock lock(tickerDone_->mu);
  tickerDone_->cv.wait(lock, [&] { return !tickerDone_->running; });
}

std::optional<AddressCoin> WitnessWhitelist::Coinbase() const {
  if (!links_.Keystore) return std::nullopt;
  auto cb = links_.Keystore->GetCoinbase();
  if (!cb) return std::nullopt;
  return cb->Addr;
}

void WitnessWhitelist::AddWitnessAddrNets(const std::vector<AddressCoin>& addrs) {
  if (!links_.SyncBlockFinish || !links_.SyncBlockFinish()) return;
  auto listed = [&](const std::string& key) {
    return std::any_of(addrs.begin(), addrs.end(), [&](const AddressCoin& a) { return a.Bytes() == key; });
  };
  for (const auto& [key, net] : addrnetWhilelist.Entries()) {
    if (!listed(key)) delayRemoveWhitelist(key);
  }
  bool wasEmpty = true;
  for (const auto& [key, coin] : newWitnessAddrNetMap.Entries()) {
    wasEmpty = false;
    if (!listed(key)) delayRemoveWhitelist(key);
  }
  const auto self = Coinbase();
  int stored = 0;
  for (const auto& a : addrs) {
    if (self && a == *self) continue;
    newWitnessAddrNetMap.Store(a.Bytes(), std::make_shared<const AddressCoin>(a));
    ++stored;
  }
  if (wasEmpty && stored > 0) loopAddWitness();
}

void WitnessWhitelist::loopAddWitness() {
  go_protos::RepeatedBytes req;
  for (const auto& [key, coin] : newWitnessAddrNetMap.Entries()) {
    if (!addrnetWhilelist.Load(key)) req.Bss.push_back(coin->Bytes());
  }
  LookupWitnessAddrNet(&req);
}

std::optional<std::string> WitnessWhitelist::findWitnessAddrNet(const AddressCoin& addrCoin) const {
  auto v = addrnetWhilelist.Load(addrCoin.Bytes());
  if (!v) return std::nullopt;
  return *v;
}

void WitnessWhitelist::delayRemoveWhitelist(const std::string& key) {
  auto heights = links_.GroupHeights ? links_.GroupHeights() : std::nullopt;
  if (!heights) return;  // no schedule yet: nothing can fall due
  const auto [h, beforeLast] = *heights;
  delayRemoveWhitelistNetMap.LoadOrStore(key, std::make_shared<const uint64_t>(beforeLast));
  for (const auto& [k, height] : delayRemoveWhitelistNetMap.Entries()) {
    if (*height >= h) continue;
    if (auto net = addrnetWhilelist.Load(k)) {
      if (links_.Net) links_.Net->DelWhiteList(*net);
      addrnetWhilelist.Delete(k);
    }
    newWitnessAddrNetMap.Delete(k);
    // The delay entry stays: its height is that of the first removal.
  }
}

void WitnessWhitelist::LookupWitnessAddrNet(const go_protos::RepeatedBytes* lookupAddrs) {
  if (!lookupAddrs || lookupAddrs->Bss.empty()) return;
  const std::string bs = lookupAddrs->Marshal();
  if (!links_.Net) return;
  if (auto st = links_.Net->SendMulticastMsg(cfg::MSGID_multicast_find_witness, bs); !st) {
    Log().Error("multicase find witness whilt address net error:{}", st.error().message());
  }
}

void WitnessWhitelist::loopAddWitnessTicker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (timer_->Wait(stop).count() == 0 && stop.stop_requested()) return;
    if (links_.SyncBlockFinish && links_.SyncBlockFinish()) {
      loopAddWitness();
    } else {
      timer_->Reset();
    }
  }
}

void WitnessWhitelist::StartTicker() {
  {
    std::lock_guard lock(tickerDone_->mu);
    if (tickerDone_->running) return;
    tickerDone_->running = true;
  }
  utils::RunGuarded([this, done = tickerDone_, stop = stop_.get_token()] {
    struct End {
      std::shared_ptr<TickerDone> d;
      ~End() {
        std::lock_guard lock(d->mu);
        d->running = false;
        d->cv.notify_all();
      }
    } end{done};
    loopAddWitnessTicker(stop);
  });
}

std::string FindWitnessSignBytes(const AddressCoin& coin, std::string_view addrNet) {
  std::string out = coin.Bytes();
  out += addrNet;
  return out;
}

size_t WitnessWhitelist::OnFindWitnessReply(std::string_view content) {
  go_protos::RepeatedBytes rep;
  if (!rep.Unmarshal(content)) return 0;
  size_t taken = 0;
  for (size_t i = 0; i + 3 <= rep.Bss.size(); i += 3) {
    AddressCoin coin(rep.Bss[i]);
    const std::string& net = rep.Bss[i + 1];
    const std::string& sig = rep.Bss[i + 2];
    // Only addresses asked for, answered by the holder of the candidate's key.
    if (!newWitnessAddrNetMap.Load(coin.Bytes()) || net.empty()) continue;
    auto puk = links_.CandidatePuk ? links_.CandidatePuk(coin) : std::nullopt;
    if (!puk || !VerifyChainSign(*puk, FindWitnessSignBytes(coin, net), sig)) {
      Log().Warn("find witness reply refused: bad signature {}", coin.B58String());
      continue;
    }
    if (auto old = addrnetWhilelist.Load(coin.Bytes()); old && *old != net && links_.Net) {
      links_.Net->DelWhiteList(*old);
    }
    addrnetWhilelist.Store(coin.Bytes(), std::make_shared<const std::string>(net));
    if (links_.Net) links_.Net->AddWhiteList(net);
    ++taken;
  }
  return taken;
}

std::optional<std::string> FindWitnessAnswer(std::string_view request, keystore::adapter::KeystoreInterface& ks,
                                             std::string_view password, std::string_view selfAddrNet) {
  go_protos::RepeatedBytes req;
  if (!req.Unmarshal(request)) return std::nullopt;
  auto cb = ks.GetCoinbase();
  if (!cb || cb->Addr.empty()) return std::nullopt;
  if (std::find(req.Bss.begin(), req.Bss.end(), cb->Addr.Bytes()) == req.Bss.end()) return std::nullopt;
  auto keys = ks.GetKeyByAddr(cb->Addr, password);
  if (!keys || keys->prk.empty()) return std::nullopt;
  std::string sig = keystore::adapter::Sign(keys->prk, FindWitnessSignBytes(cb->Addr, selfAddrNet));
  if (sig.empty()) return std::nullopt;
  go_protos::RepeatedBytes rep;
  rep.Bss = {cb->Addr.Bytes(), std::string(selfAddrNet), std::move(sig)};
  return rep.Marshal();
}

void RegisterFindWitness(rive2duraz::Area& area, std::shared_ptr<WitnessWhitelist> wl,
                         std::shared_ptr<keystore::adapter::KeystoreInterface> ks, std::string password) {
  rive2duraz::Area* a = &area;
  (void)area.MessageCenter().router().Register(
      cfg::MSGID_multicast_find_witness,
      [a, ks, password](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                        rive2duraz::message_center::Message& m) {
        if (!m.Body || !ks || !m.Head.Sender || m.Head.Sender->empty()) return;
        auto answer = FindWitnessAnswer(m.Body->Content ? *m.Body->Content : std::string(), *ks, password,
                                        a->GetNetId());
        if (!answer) return;
        auto r = a->Messaging().SendP2pMsg(cfg::MSGID_multicast_find_witness_recv, *m.Head.Sender, *answer);
        if (!r.err) Log().Error("find witness answer error:{}", r.err.error().message());
      },
      false);
  (void)area.MessageCenter().router().Register(
      cfg::MSGID_multicast_find_witness_recv,
      [wl](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, rive2duraz::message_center::Message& m) {
        if (!m.Body || !m.Body->Content) return;
        wl->OnFindWitnessReply(*m.Body->Content);
      },
      false);
}

}  // namespace zelb_chain::mining
