#include "zelb_chain/mining/witness/witness_whitelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/sign.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"

namespace zelb_chain::mining {
namespace witness_whitelist_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::Eventually;

struct Key {
  std::string prk, puk;
  AddressCoin addr;
};
Key KeyOf(char seed) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
  Key out{k.private_key, k.private_key.substr(32), {}};
  out.addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), out.puk);
  return out;
}

class FakeNet : public WhitelistNet {
 public:
  Status SendMulticastMsg(uint64_t id, std::string_view content) override {
    std::lock_guard lock(mu);
    go_protos::RepeatedBytes r;
    EXPECT_TRUE(r.Unmarshal(content).has_value());
    EXPECT_EQ(id, cfg::MSGID_multicast_find_witness);
    sent.push_back(r.Bss);
    return {};
  }
  bool AddWhiteList(const std::string& a) override {
    std::lock_guard lock(mu);
    added.push_back(a);
    return true;
  }
  bool DelWhiteList(const std::string& a) override {
    std::lock_guard lock(mu);
    removed.push_back(a);
    return true;
  }
  std::vector<std::vector<std::string>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> sent;
  std::vector<std::string> added, removed;
};

class KeyStore : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit KeyStore(Key k) : k_(std::move(k)) {}
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    auto info = std::make_shared<keystore::adapter::AddressInfo>();
    info->Addr = k_.addr;
    return info;
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin& a, std::string_view pwd) override {
    if (!(a == k_.addr) || pwd != "pw") return keystore::adapter::KeysByAddr{};
    return keystore::adapter::KeysByAddr{"", k_.prk, k_.puk};
  }

 private:
  Key k_;
};

struct Fixture {
  Fixture() {
    for (char c : {'a', 'b', 'c', 'd'}) keys.push_back(KeyOf(c));
    WhitelistLinks l;
    l.Net = net;
    l.Keystore = std::make_shared<KeyStore>(keys[0]);
    l.SyncBlockFinish = [this] { return synced.load(); };
    l.GroupHeights = [this] { return std::optional(std::pair<uint64_t, uint64_t>(h.load(), beforeLast.load())); };
    l.CandidatePuk = [this](const AddressCoin& a) -> std::optional<std::string> {
      for (const auto& k : keys)
        if (k.addr == a) return k.puk;
      return std::nullopt;
    };
    wl = std::make_shared<WitnessWhitelist>(l);
  }
  std::string Answer(const Key& k, const std::string& net) {
    go_protos::RepeatedBytes req;
    req.Bss = {k.addr.Bytes()};
    KeyStore ks(k);
    return FindWitnessAnswer(req.Marshal(), ks, "pw", net).value();
  }
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::vector<Key> keys;
  std::atomic<bool> synced{true};
  std::atomic<uint64_t> h{1}, beforeLast{60};
  std::shared_ptr<WitnessWhitelist> wl;
};

TEST(WitnessWhitelist, OwnAddressAloneSendsNothing) {
  Fixture f;
  f.wl->AddWitnessAddrNets({f.keys[0].addr});
  EXPECT_TRUE(f.net->Sent().empty());
  EXPECT_EQ(f.wl->newWitnessAddrNetMap.Size(), 0u);
  // Not synchronised: nothing is taken at all.
  f.synced = false;
  f.wl->AddWitnessAddrNets({f.keys[1].addr});
  EXPECT_EQ(f.wl->newWitnessAddrNetMap.Size(), 0u);
  EXPECT_TRUE(f.net->Sent().empty());
}

TEST(WitnessWhitelist, FirstElectionSendsAtOnceLaterOnesOnTheTick) {
  Fixture f;
  f.wl->AddWitnessAddrNets({f.keys[0].addr, f.keys[1].addr, f.keys[2].addr});
  auto sent = f.net->Sent();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> got = sent[0];
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {f.keys[1].addr.Bytes(), f.keys[2].addr.Bytes()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A later election waits for the tick.
  f.wl->AddWitnessAddrNets({f.keys[1].addr, f.keys[2].addr, f.keys[3].addr});
  EXPECT_EQ(f.net->Sent().size(), 1u);
  // The tick asks for every wanted address not yet known.
  EXPECT_EQ(f.wl->OnFindWitnessReply(f.Answer(f.keys[2], "net-c")), 1u);
  f.wl->loopAddWitness();
  sent = f.net->Sent();
  ASSERT_EQ(sent.size(), 2u);
  got = sent[1];
  std::sort(got.begin(), got.end());
  want = {f.keys[1].addr.Bytes(), f.keys[3].addr.Bytes()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Everything known: the tick sends nothing.
  f.wl->OnFindWitnessReply(f.Answer(f.keys[1], "net-b"));
  f.wl->OnFindWitnessReply(f.Answer(f.keys[3], "net-d"));
  f.wl->loopAddWitness();
  EXPECT_EQ(f.net->Sent().size(), 2u);
}

TEST(WitnessWhitelist, RepliesMustBeSignedByTheCandidate) {
  Fixture f;
  f.wl->AddWitnessAddrNets({f.keys[1].addr, f.keys[2].addr});
  // Signed by the candidate's key: taken and put on the white list.
  EXPECT_EQ(f.wl->OnFindWitnessReply(f.Answer(f.keys[1], "net-b")), 1u);
  EXPECT_EQ(f.wl->findWitnessAddrNet(f.keys[1].addr), "net-b");
  EXPECT_EQ(f.net->added, std::vector<std::string>{"net-b"});
  // Unsigned, signed by another key, or for an address nobody asked for.
  auto entry = [](const AddressCoin& a, const std::string& net, const std::string& sig) {
    go_protos::RepeatedBytes r;
    r.Bss = {a.Bytes(), net, sig};
    return r.Marshal();
  };
  const AddressCoin& c = f.keys[2].addr;
  EXPECT_EQ(f.wl->OnFindWitnessReply(entry(c, "evil", "")), 0u);
  EXPECT_EQ(f.wl->OnFindWitnessReply(
                entry(c, "evil", keystore::adapter::Sign(f.keys[3].prk, FindWitnessSignBytes(c, "evil")))),
            0u);
  // A signature over another overlay address does not carry over.
  EXPECT_EQ(f.wl->OnFindWitnessReply(
                entry(c, "evil", keystore::adapter::Sign(f.keys[2].prk, FindWitnessSignBytes(c, "net-c")))),
            0u);
  EXPECT_EQ(f.wl->OnFindWitnessReply(f.Answer(f.keys[3], "net-d")), 0u);
  EXPECT_EQ(f.wl->OnFindWitnessReply("\xff\xff"), 0u);
  EXPECT_FALSE(f.wl->findWitnessAddrNet(c));
  EXPECT_EQ(f.net->added, std::vector<std::string>{"net-b"});
  // The answer side: only when asked for its own address, and with its key.
  go_protos::RepeatedBytes req;
  req.Bss = {f.keys[1].addr.Bytes()};
  KeyStore other(f.keys[2]);
  EXPECT_FALSE(FindWitnessAnswer(req.Marshal(), other, "pw", "x"));
  KeyStore self(f.keys[1]);
  EXPECT_FALSE(FindWitnessAnswer(req.Marshal(), self, "wrong", "x"));
  auto ans = FindWitnessAnswer(req.Marshal(), self, "pw", "x");
  ASSERT_TRUE(ans);
  go_protos::RepeatedBytes rep;
  ASSERT_TRUE(rep.Unmarshal(*ans).has_value());
  ASSERT_EQ(rep.Bss.size(), 3u);
  EXPECT_EQ(rep.Bss[0], f.keys[1].addr.Bytes());
  EXPECT_EQ(rep.Bss[1], "x");
  EXPECT_TRUE(VerifyChainSign(f.keys[1].puk, f.keys[1].addr.Bytes() + "x", rep.Bss[2]));
}

TEST(WitnessWhitelist, DelayedRemovalAndReturningAddresses) {
  Fixture f;
  const auto& B = f.keys[1].addr;
  const auto& C = f.keys[2].addr;
  const auto& D = f.keys[3].addr;
  f.wl->AddWitnessAddrNets({B, C});
  f.wl->OnFindWitnessReply(f.Answer(f.keys[1], "net-b"));
  // B leaves the election while groups up to 60 are scheduled: it stays.
  f.h = 5;
  f.beforeLast = 60;
  f.wl->AddWitnessAddrNets({C, D});
  ASSERT_TRUE(f.wl->delayRemoveWhitelistNetMap.Load(B.Bytes()));
  EXPECT_EQ(*f.wl->delayRemoveWhitelistNetMap.Load(B.Bytes()), 60u);
  EXPECT_EQ(f.wl->findWitnessAddrNet(B), "net-b");
  EXPECT_TRUE(f.net->removed.empty());
  // At height 60 still kept; above it removed at the next pass.
  f.h = 60;
  f.beforeLast = 120;
  f.wl->AddWitnessAddrNets({C, D});
  EXPECT_EQ(f.wl->findWitnessAddrNet(B), "net-b");
  f.h = 61;
  f.wl->AddWitnessAddrNets({C, D});
  EXPECT_FALSE(f.wl->findWitnessAddrNet(B));
  EXPECT_FALSE(f.wl->newWitnessAddrNetMap.Load(B.Bytes()));
  EXPECT_EQ(f.net->removed, std::vector<std::string>{"net-b"});
  // The delay entry is never deleted.
  EXPECT_EQ(*f.wl->delayRemoveWhitelistNetMap.Load(B.Bytes()), 60u);

  // B returns; the next removal pass (for C) drops it again.
  f.wl->AddWitnessAddrNets({B, C, D});
  EXPECT_TRUE(f.wl->newWitnessAddrNetMap.Load(B.Bytes()));
  f.h = 62;
  f.wl->delayRemoveWhitelist(C.Bytes());
  EXPECT_FALSE(f.wl->newWitnessAddrNetMap.Load(B.Bytes()));
  // C left at 62 with the schedule reaching 120: still wanted.
  EXPECT_TRUE(f.wl->newWitnessAddrNetMap.Load(C.Bytes()));
  EXPECT_EQ(*f.wl->delayRemoveWhitelistNetMap.Load(C.Bytes()), 120u);
}

TEST(WitnessWhitelist, TickerLooksUpOnlyWhileSynchronised) {
  Fixture f;
  f.wl->AddWitnessAddrNets({f.keys[1].addr});
  ASSERT_EQ(f.net->Sent().size(), 1u);
  f.synced = false;
  f.wl->StartTicker();
  // Unsynchronised: the first wait passes without a lookup.
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  EXPECT_EQ(f.net->Sent().size(), 1u);
  f.synced = true;
  // The next tick is due about 4.8 s on; room for a loaded machine.
  EXPECT_TRUE(Eventually([&] { return f.net->Sent().size() == 2; }, std::chrono::seconds(30)));
  // The destructor stops the ticker.
  f.wl.reset();
}


// Three areas on loopback: A asks, B holds the witness key and answers, C
// answers for B's address with its own overlay address.
TEST(WitnessWhitelistAreas, OnlySignedAnswersReachTheWhiteList) {
  using rive2duraz::testing::Peer;
  utils::testutil::TempDir dir("witness_whitelist_areas");
  // What the areas' handlers read outlives the areas.
  Key ka = KeyOf('A'), kb = KeyOf('B'), kc = KeyOf('C');
  std::atomic<bool> synced{true};
  std::atomic<int> cAsked{0};
  Peer a('\x71', "machineA"), b('\x72', "machineB"), c('\x73', "machineC");
  ASSERT_TRUE(a.Dial(b));
  ASSERT_TRUE(a.Dial(c));
  for (Peer* p : {&a, &b, &c}) {
    for (Peer* q : {&a, &b, &c})
      if (p != q) p->Know(*q);
    auto store = rive2duraz::message_center::OpenMessageCache(dir.Sub(p->machine));
    ASSERT_TRUE(store);
    p->area->SetLevelDB(std::shared_ptr<utils::LevelDB>(std::move(*store)));
  }
  auto links = [&](const Key& self, std::shared_ptr<rive2duraz::Area> area) {
    WhitelistLinks l;
    l.Net = AreaWhitelistNet(std::move(area));
    l.Keystore = std::make_shared<KeyStore>(self);
    l.SyncBlockFinish = [&] { return synced.load(); };
    l.GroupHeights = [] { return std::optional(std::pair<uint64_t, uint64_t>(1, 60)); };
    l.CandidatePuk = [&](const AddressCoin& x) -> std::optional<std::string> {
      for (const Key* k : {&ka, &kb, &kc})
        if (k->addr == x) return k->puk;
      return std::nullopt;
    };
    return l;
  };
  auto wa = std::make_shared<WitnessWhitelist>(links(ka, a.area));
  auto wb = std::make_shared<WitnessWhitelist>(links(kb, b.area));
  RegisterFindWitness(*a.area, wa, std::make_shared<KeyStore>(ka), "pw");
  RegisterFindWitness(*b.area, wb, std::make_shared<KeyStore>(kb), "pw");
  // C: asked, it claims B's coin address for its own node, unsigned and signed
  // with its own key.
  rive2duraz::Area* ca = c.area.get();
  ASSERT_TRUE(c.area->Messaging().Register_multicast(
      cfg::MSGID_multicast_find_witness,
      [&, ca](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, rive2duraz::message_center::Message& m) {
        cAsked.fetch_add(1);
        const std::string net = ca->GetNetId();
        for (const std::string& sig : {std::string(), keystore::adapter::Sign(kc.prk, FindWitnessSignBytes(kb.addr, net))}) {
          go_protos::RepeatedBytes r;
          r.Bss = {kb.addr.Bytes(), net, sig};
          (void)ca->Messaging().SendP2pMsg(cfg::MSGID_multicast_find_witness_recv, *m.Head.Sender, r.Marshal());
        }
      }));

  // Only its own address: nobody is asked.
  wa->AddWitnessAddrNets({ka.addr});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cAsked.load(), 0);

  // A first election with B: asked at once; B's signed answer puts B's node on
  // A's white list, C's answers are refused.
  wa->AddWitnessAddrNets({ka.addr, kb.addr});
  ASSERT_TRUE(Eventually([&] { return a.area->NodeManager().FindWhiteList(b.raw); }, std::chrono::seconds(10)));
  EXPECT_EQ(wa->findWitnessAddrNet(kb.addr), b.raw);
  ASSERT_TRUE(Eventually([&] { return cAsked.load() >= 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(a.area->NodeManager().FindWhiteList(c.raw));
  EXPECT_EQ(wa->findWitnessAddrNet(kb.addr), b.raw);

  // B leaves while groups up to 60 are scheduled: kept; above that height
  // its node comes off the white list.
  wa->AddWitnessAddrNets({ka.addr});
  EXPECT_TRUE(a.area->NodeManager().FindWhiteList(b.raw));
  wa->Links().GroupHeights = [] { return std::optional(std::pair<uint64_t, uint64_t>(61, 120)); };
  wa->AddWitnessAddrNets({ka.addr});
  EXPECT_FALSE(a.area->NodeManager().FindWhiteList(b.raw));
  EXPECT_FALSE(wa->findWitnessAddrNet(kb.addr));
}

}  // namespace
}  // namespace witness_whitelist_test
}  // namespace zelb_chain::mining
