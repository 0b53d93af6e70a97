// The virtual-node centre on small areas of real engines over 127.0.0.1:
// each peer has a real identity, its node table, virtual nodes, routing,
// message centre, encrypted channel (the neighbour queries travel over it)
// and centre. The online check (216/217) is answered by a stand-in for the
// area's core handler: 6 for an own virtual id, 5 otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/message_center/multicast.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/message_center/testing/channel_node.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "rive2duraz/virtual_node/manager/vnode_center.h"
#include "utils/testing/temp_dir.h"

namespace rive2duraz::virtual_node::manager {
namespace vnode_center_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using message_center::Message;
namespace flood = message_center::flood;

const std::string kArea(32, 'v');

std::string Id(uint8_t first) {
  std::string id(32, '\0');
  id[0] = static_cast<char>(first);
  return id;
}

std::string Encode(const std::vector<Vnodeinfo>& list) {
  go_protos::VnodeinfoRepeated w;
  for (const Vnodeinfo& v : list) w.Vnodes.push_back(v.ToWire());
  return w.Marshal();
}

std::vector<Vnodeinfo> Decode(const std::string& bytes) {
  go_protos::VnodeinfoRepeated w;
  EXPECT_TRUE(protort::Unmarshal(bytes, w));
  std::vector<Vnodeinfo> out;
  for (const auto& v : w.Vnodes) out.push_back(VnodeinfoFromWire(v));
  return out;
}

// How a peer without a centre answers 602.
enum class Asked { kCentre, kSilent, kForgedRecords, kAnswerViaOther, kEchoOnly, kSelfOnly };

// The keys a peer is made from, ahead of its node.
struct Keys {
  explicit Keys(char seed) : id(seed), dh(id.dh) {}
  message_center::testing::Identity id;
  message_center::testing::DHKeystore dh;
};

struct Peer : Keys, message_center::testing::AreaNode {
  // With dir the peer broadcasts, and records the announcements it hears.
  Peer(char seed, const std::string& machine, Asked asked = Asked::kCentre,
       CenterTiming timing = {.onlineWait = 2s, .queryWait = 2s, .searchWait = 3s},
       const utils::testutil::TempDir* dir = nullptr)
      : Keys(seed), AreaNode(kArea, id.record.Id, machine) {
    EXPECT_TRUE(listening);
    nodes.NodeSelf()->Idinfo = id.record;
    engine.AddInterceptor(log);
    channel = message_center::Channel::New(*centre, routing, sends, dh);
    channel->Register();
    if (dir != nullptr) {
      cache = *message_center::OpenMessageCache(dir->Sub(machine));
      multicast = std::make_unique<message_center::Multicast>(routing, sends, centre->router(), *cache);
      multicast->Init(*centre);
      for (uint64_t id : {MSGID_multicast_vnode_offline_recv, MSGID_multicast_send_vnode_recv}) {
        centre->router().Register(
            id,
            [this, id](engine::Controller*, const engine::Packet&, Message& m) {
              std::lock_guard lock(gateMu);
              heard.emplace_back(id, m.Body->GetContent());
            },
            true);
      }
    }
    centre->router().Register(
        MSGID_checkVnodeAddrOnline,
        [this](engine::Controller*, const engine::Packet&, Message& m) {
          {
            std::unique_lock lock(gateMu);
            ++checks;
            gateCv.wait(lock, [this] { return !held; });
          }
          const bool own = vm.FindVnodeInSelf(m.Body->GetContent()) != nullptr;
          const char answer = static_cast<char>(own ? VNodeIdResult_online : VNodeIdResult_offline);
          (void)sends.SendP2pReplyMsg(m, 217, std::string(1, answer));
        },
        true);
    centre->router().Register(
        217,
        [](engine::Controller*, const engine::Packet&, Message& m) {
          (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
        },
        true);
    if (asked == Asked::kCentre) {
      vc = VnodeCenter::NewVnodeCenter({.router = &centre->router(),
                                        .sends = &sends,
                                        .multicast = multicast.get(),
                                        .nodes = &nodes,
                                        .vm = &vm,
                                        .stop = stop.get_token(),
                                        .timing = timing,
                                        .channel = channel.get()});
      return;
    }
    centre->router().Register(
        MSGID_vnode_getNearSuperIP,
        [this, asked](engine::Controller*, const engine::Packet&, Message& m) {
          auto vo = ParseFindVnodeVO(m.Body->GetContent());
          if (!vo) return;
          std::vector<Vnodeinfo> list{vo->Self, vo->Target};
          if (asked == Asked::kForgedRecords) {
            // Claims index 2 for the id of index 1, which this node would
            // confirm as online.
            Vnodeinfo forged = *own1;
            forged.Index = 2;
            list.push_back(forged);
            list.push_back(*own1);
            (void)sends.SendP2pReplyMsg(m, MSGID_vnode_getNearSuperIP_recv, Encode(list));
          } else if (asked == Asked::kEchoOnly) {
            (void)sends.SendP2pReplyMsg(m, MSGID_vnode_getNearSuperIP_recv, Encode(list));
          } else if (asked == Asked::kSelfOnly) {
            (void)sends.SendP2pReplyMsg(m, MSGID_vnode_getNearSuperIP_recv, Encode({vo->Self}));
          } else if (asked == Asked::kAnswerViaOther && other != nullptr) {
            // A node that was not asked answers in this node's place.
            list.push_back(*other->own1);
            (void)other->sends.SendP2pMsg(MSGID_vnode_getNearSuperIP_recv, m.Head.GetSender(), Encode(list));
          }
        },
        true);
  }

  ~Peer() {
    vc.reset();
    engine.Destroy(kArea);
    engine.Shutdown();
    // Pipe-error notices in flight hold the channel until they end.
    while (channel.use_count() > 1) std::this_thread::sleep_for(1ms);
  }

  std::vector<std::pair<uint64_t, std::string>> Heard() {
    std::lock_guard lock(gateMu);
    return heard;
  }
  int Checks() {
    std::lock_guard lock(gateMu);
    return checks;
  }
  void Hold(bool h) {
    {
      std::lock_guard lock(gateMu);
      held = h;
    }
    gateCv.notify_all();
  }
  bool IsClient(const Vnodeinfo& v) const {
    for (const Vnodeinfo& c : vm.GetClientVnodeinfo()) {
      if (c.Vid == v.Vid) return true;
    }
    return false;
  }

  std::mutex gateMu;
  std::condition_variable gateCv;
  int checks = 0;     // guarded by gateMu: online checks received
  bool held = false;  // guarded by gateMu: answers held back
  std::vector<std::pair<uint64_t, std::string>> heard;  // guarded by gateMu: (id, content)
  std::optional<Vnodeinfo> own1;
  Peer* other = nullptr;
  std::unique_ptr<utils::LevelDB> cache;
  std::unique_ptr<message_center::Multicast> multicast;
  std::shared_ptr<message_center::testing::PacketLog> log = std::make_shared<message_center::testing::PacketLog>();
  std::shared_ptr<message_center::Channel> channel;
  std::shared_ptr<VnodeCenter> vc;  // last: it ends before what it uses
};

// from dials to; each files the other as a logic node.
void Link(Peer& from, Peer& to) {
  ASSERT_TRUE(from.Dial(to));
  from.nodes.AddNode(*message_center::testing::SuperRecord(to.raw));
  to.nodes.AddNode(*message_center::testing::SuperRecord(from.raw));
}

TEST(VnodeCenterArea, RegistersItsSixIdsAndAnswersTheStateQueryWithTheCount) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1");
  Link(a, b);
  for (uint64_t id = MSGID_vnode_getstate; id <= MSGID_vnode_searchID_recv; ++id) {
    EXPECT_NE(a.centre->router().GetHandler(id), nullptr) << id;
    EXPECT_FALSE(a.centre->router().Register(id, [](engine::Controller*, const engine::Packet&, Message&) {}, true));
  }
  message_center::WaitResult r = a.sends.SendP2pMsgWaitRequest(MSGID_vnode_getstate, b.raw, "", 3s);
  ASSERT_TRUE(r.err) << r.err.error();
  EXPECT_EQ(r.reply, std::string(8, '\0'));

  b.vc->Close();  // answered whether open or not
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.vm.AddVnode());
  r = a.sends.SendP2pMsgWaitRequest(MSGID_vnode_getstate, b.raw, "", 3s);
  ASSERT_TRUE(r.err) << r.err.error();
  EXPECT_EQ(r.reply, std::string("\x03\0\0\0\0\0\0\0", 8));
}

TEST(VnodeCenterArea, NeighbourQueryToEveryLogicNodeTakesTheFirstReply) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1"), c('\x30', "machinC1"), d('\x40', "machinD1");
  std::vector<Peer*> asked{&b, &c, &d};
  for (Peer* p : asked) {
    Link(a, *p);
    p->own1 = p->vm.AddVnodeByIndex(1);
    ASSERT_TRUE(p->own1);
  }
  ASSERT_EQ(a.nodes.GetLogicNodes().size(), 3u);
  a.vc->Close();  // its own loops stay out of the way; the fetch is run here
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);

  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, {}}});

  // All three were asked, over the encrypted channel, and filed the asker ...
  for (Peer* p : asked) {
    EXPECT_TRUE(Eventually([&] { return p->IsClient(self); }));
    EXPECT_EQ(p->log->Count(message_center::version_p2pHE, MSGID_vnode_getNearSuperIP), 1u);
    EXPECT_EQ(p->log->Count(message_center::version_p2p, MSGID_vnode_getNearSuperIP), 0u);
  }
  std::this_thread::sleep_for(300ms);
  // ... but only the records of one reply were checked and offered.
  int answered = 0;
  for (Peer* p : asked) {
    if (p->Checks() > 0) {
      ++answered;
    } else {
      EXPECT_FALSE(a.vm.FindVnodeinfo(p->own1->Vid));
    }
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
}

TEST(VnodeCenterArea, NeighbourRepliesWithForgedRecordsOrFromNodesNotAskedAreRefused) {
  Peer a('\x10', "machinA1"), forger('\x20', "machinF1", Asked::kForgedRecords),
      relay('\x30', "machinR1", Asked::kAnswerViaOther), g('\x40', "machinG1", Asked::kSilent);
  for (Peer* p : {&forger, &relay, &g}) {
    Link(a, *p);
    p->own1 = p->vm.AddVnodeByIndex(1);
    ASSERT_TRUE(p->own1);
  }
  relay.other = &g;
  a.vc->Close();
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);

  // The forged record is never probed: only the genuine one is.
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, *forger.own1}});
  EXPECT_EQ(forger.Checks(), 1);
  auto learned = a.vm.FindVnodeinfo(forger.own1->Vid);
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->Index, 1u);

  // g was not asked: its answer fills no slot, the wait runs out.
  const auto start = std::chrono::steady_clock::now();
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, *relay.own1}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(g.Checks(), 0);
  EXPECT_FALSE(a.vm.FindVnodeinfo(g.own1->Vid));
}

TEST(VnodeCenterArea, ShortNeighbourRepliesOfferNothing) {
  // The echo's asker waits long, so that an answer taken for none shows
  // plainly beside a loaded machine's slow round trip.
  constexpr auto kPatientWait = 30s;
  Peer a('\x10', "machinA1"), patient('\x11', "machinP1", Asked::kCentre, {.onlineWait = 2s, .queryWait = kPatientWait}),
      echo('\x20', "machinE1", Asked::kEchoOnly), half('\x30', "machinH1", Asked::kSelfOnly);
  Link(patient, echo);
  Link(a, half);
  for (Peer* p : {&echo, &half}) {
    p->own1 = p->vm.AddVnodeByIndex(1);
    ASSERT_TRUE(p->own1);
  }
  a.vc->Close();
  patient.vc->Close();
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);
  const Vnodeinfo patientSelf = *patient.vm.AddVnodeByIndex(1);

  // Self and Target echoed and nothing else: answered, nothing to check.
  auto start = std::chrono::steady_clock::now();
  patient.vc->GetRemoteVnodeinfo({FindVnodeVO{patientSelf, *echo.own1}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatientWait / 3);
  EXPECT_EQ(echo.Checks(), 0);
  EXPECT_FALSE(patient.vm.FindVnodeinfo(echo.own1->Vid));

  // One record only: ignored, the wait runs out.
  start = std::chrono::steady_clock::now();
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, *half.own1}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(half.Checks(), 0);
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
}

TEST(VnodeCenterArea, TheOnlineCheckAsksTheOwnerAndTrustsOnlyItsYes) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1");
  Link(a, b);
  const Vnodeinfo own = *b.vm.AddVnodeByIndex(1);
  const Vnodeinfo notOwn = *BuildNodeinfo(2, b.raw);  // not opened: b answers 5
  EXPECT_FALSE(a.vc->CheckVnodeIsOnline(std::nullopt));
  EXPECT_FALSE(a.vc->CheckVnodeIsOnline(Vnodeinfo{b.raw, 1, ""}));
  EXPECT_FALSE(a.vc->CheckVnodeIsOnline(Vnodeinfo{"", 1, own.Vid}));
  EXPECT_EQ(b.Checks(), 0);  // nothing was sent for those
  EXPECT_TRUE(a.vc->CheckVnodeIsOnline(own));
  EXPECT_FALSE(a.vc->CheckVnodeIsOnline(notOwn));
  EXPECT_EQ(b.Checks(), 2);
}

TEST(VnodeCenterArea, UnansweredAndEmptyNeighbourQueriesOfferNothing) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1");
  a.vc->Close();
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);

  // No logic node: nothing is sent and the wait runs its full time.
  auto start = std::chrono::steady_clock::now();
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, {}}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);

  // A closed node answers without content: ignored, the wait runs out too.
  Link(a, b);
  b.own1 = b.vm.AddVnodeByIndex(1);
  b.vc->Close();
  start = std::chrono::steady_clock::now();
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, *b.own1}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(b.Checks(), 0);
  EXPECT_FALSE(b.IsClient(self));
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
}

TEST(VnodeCenterArea, AnAskerWhoseIdIsForgedIsNotAnsweredNorFiled) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1");
  Link(a, b);
  a.vc->Close();
  b.own1 = b.vm.AddVnodeByIndex(1);
  Vnodeinfo forged = *BuildNodeinfo(1, a.raw);
  forged.Vid[0] ^= 1;
  const auto start = std::chrono::steady_clock::now();
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{forged, *b.own1}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_FALSE(b.IsClient(forged));

  // A target that b does not have is not answered either.
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);
  a.vc->GetRemoteVnodeinfo({FindVnodeVO{self, *BuildNodeinfo(9, b.raw)}});
  EXPECT_FALSE(b.IsClient(self));
}

TEST(VnodeCenterArea, NodeEventsFileAndForgetTheirRecords) {
  Peer a('\x10', "machinA1");
  a.vc->Close();
  const Vnodeinfo own = *a.vm.AddVnodeByIndex(1);
  const Vnodeinfo theirs = *BuildNodeinfo(1, Id(0x20));
  a.vm.AddLogicVnodeinfo({theirs});
  ASSERT_TRUE(a.vm.FindVnodeinfo(theirs.Vid));
  a.vc->NoticeAddNode(Id(0x20));  // index 0: no neighbour set takes it
  EXPECT_FALSE(a.vm.FindVnodeinfo(Id(0x20)));
  a.vc->NoticeRemoveNode(Id(0x20));
  EXPECT_FALSE(a.vm.FindVnodeinfo(theirs.Vid));
  EXPECT_TRUE(a.vm.FindVnodeInSelf(own.Vid));
}

TEST(VnodeCenterArea, AnnouncesOpenAndClosedVirtualNodesOnlyWhileOpen) {
  utils::testutil::TempDir dir("vnode_center");
  Peer a('\x10', "machinA1", Asked::kCentre, {.onlineWait = 2s, .queryWait = 2s, .searchWait = 3s}, &dir);
  Peer x('\x20', "machinX1", Asked::kSilent, {}, &dir);
  Link(a, x);
  // Nothing to announce without virtual nodes above index 0.
  a.vc->BroadcastSelfVnodeInfo();
  a.vc->BroadcastCloseVnode(Vnodeinfo{"", 1, std::string(32, 'v')});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(x.Heard().empty());

  const Vnodeinfo v1 = *a.vm.AddVnodeByIndex(1);
  const Vnodeinfo v2 = *a.vm.AddVnodeByIndex(2);
  a.vc->TriggerLoopSendVnodeinfo();
  ASSERT_TRUE(Eventually([&] { return x.Heard().size() == 1; }));
  EXPECT_EQ(x.Heard()[0].first, MSGID_multicast_send_vnode_recv);
  std::vector<Vnodeinfo> got = Decode(x.Heard()[0].second);
  std::sort(got.begin(), got.end(), [](const Vnodeinfo& l, const Vnodeinfo& r) { return l.Index < r.Index; });
  EXPECT_EQ(got, (std::vector<Vnodeinfo>{v1, v2}));

  a.vm.DelVnodeByIndex(2);
  ASSERT_TRUE(Eventually([&] { return x.Heard().size() == 2; }));
  EXPECT_EQ(x.Heard()[1].first, MSGID_multicast_vnode_offline_recv);
  EXPECT_EQ(*ParseVnodeinfo(x.Heard()[1].second), v2);

  // Closed: the trigger and the closed record are taken and dropped.
  a.vc->Close();
  a.vc->TriggerLoopSendVnodeinfo();
  a.vm.DelVnodeByIndex(1);
  EXPECT_TRUE(Eventually([&] { return a.vm.GetCloseVnodeChan()->Size() == 0; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x.Heard().size(), 2u);
}

TEST(VnodeCenterArea, StoppingDuringAnOnlineCheckEndsWithinItsLimit) {
  Peer a('\x10', "machinA1", Asked::kCentre, {.onlineWait = 1s, .queryWait = 30s, .searchWait = 30s});
  Peer b('\x20', "machinB1"), c('\x30', "machinC1");
  Link(a, b);
  Link(a, c);
  a.vc->Close();
  b.Hold(true);
  c.Hold(true);
  a.vc->TriggerLoopGetVnodeinfo();
  ASSERT_TRUE(Eventually([&] { return b.Checks() + c.Checks() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  a.vc->Stop();
  // The check's 1 s limit, with a loaded machine's slack; not the 30 s ones.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(a.vc->RunningLoops(), 0);
  // The second logic node is not asked after the stop.
  EXPECT_EQ(b.Checks() + c.Checks(), 1);
  b.Hold(false);
  c.Hold(false);
}

// A node whose virtual node has four ring neighbours, two above and two
// below, and a searcher that knows it.
class RingSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Link(a_, b_);
    // An index whose id leaves room for two ids above and below in its last
    // byte, and lies above A's virtual node 1 (where A's ring search starts).
    const std::string a1Vid = BuildNodeinfo(1, a_.raw)->Vid;
    for (uint64_t i = 1; i < 50; ++i) {
      auto v = b_.vm.AddVnodeByIndex(i);
      ASSERT_TRUE(v);
      const auto last = static_cast<uint8_t>(v->Vid[31]);
      if (last >= 2 && last <= 253 && v->Vid > a1Vid) {
        found_ = *v;
        break;
      }
    }
    ASSERT_FALSE(found_.Vid.empty());
    const VnodePtr node = b_.vm.FindVnodeInSelf(found_.Vid);
    ASSERT_TRUE(node);
    auto near = [&](int delta, uint8_t owner) {
      VnodeinfoS v;
      v.Nid = Id(owner);
      v.Index = 1;
      v.Vid = found_.Vid;
      v.Vid[31] = static_cast<char>(static_cast<uint8_t>(v.Vid[31]) + delta);
      return v;
    };
    names_ = {{near(2, 0x61).Vid, 'A'}, {near(1, 0x62).Vid, 'B'}, {found_.Vid, 'C'},
              {near(-1, 0x64).Vid, 'D'}, {near(-2, 0x65).Vid, 'E'}};
    node->SetUpVnodeInfo(near(2, 0x61));
    node->SetUpVnodeInfo(near(1, 0x62));
    node->SetDownVnodeInfo(near(-1, 0x64));
    node->SetDownVnodeInfo(near(-2, 0x65));
    // A's ring search starts at its virtual node 1, whose ring leads to B.
    a_.vm.AddLogicVnodeinfo({found_});
    auto a1 = a_.vm.AddVnodeByIndex(1);
    ASSERT_TRUE(a1);
    ASSERT_GT(found_.Vid, a1->Vid);
    a_.vm.FindVnodeInSelf(a1->Vid)->SetUpVnodeInfo(VnodeinfoS(found_));
  }

  std::string Order(const std::string& bytes) {
    std::string out;
    for (const Vnodeinfo& v : Decode(bytes)) out += names_.count(v.Vid) ? names_[v.Vid] : '?';
    return out;
  }

  Peer a_{'\x10', "machinA1"};
  Peer b_{'\x20', "machinB1"};
  Vnodeinfo found_;
  std::map<std::string, char> names_;
};

TEST_F(RingSearch, RepliesFoundFirstThenOutwardsCutToTheCount) {
  struct Case {
    uint16_t count;
    std::string want;
  } cases[] = {{0, "CBDAE"}, {3, "CBD"}, {9, "CBDAE"}, {1, "C"}};
  for (const Case& c : cases) {
    auto r = a_.vc->SearchVnodeId(found_.Vid, "", "", true, c.count);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(Order(**r), c.want) << "count " << c.count;
  }
  // One content byte counts as no limit.
  auto r = a_.sends.SendVnodeSearchMsgWaitRequest(MSGID_vnode_searchID, a_.raw, found_.Vid, "", "", "\x03", 3s, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Order(r->value_or("")), "CBDAE");
}

TEST_F(RingSearch, WithoutOneByOneTheAnswerIsTheIdTheSearchEndedAt) {
  auto r = a_.vc->SearchVnodeId(found_.Vid, "", "", false, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), found_.Vid);
}

TEST_F(RingSearch, ASearchForADiscoveryIdGetsAnEmptyList) {
  // The discovery id is B's own: the search stays at B.
  auto r = b_.vc->SearchVnodeId(b_.raw, "", "", true, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Decode(r->value_or("")).empty());
}

TEST(VnodeCenterArea, AClosedCentreDropsBatchesButStillRunsTheIndexZeroFetch) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1"), c('\x30', "machinC1");
  Link(a, b);
  Link(a, c);
  a.vc->Close();
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);
  ASSERT_EQ(a.vm.GetFindVnodeChan()->TryPush({FindVnodeVO{self, {}}}), FindNearQueue::PushResult::kOk);
  EXPECT_TRUE(Eventually([&] { return a.vm.GetFindVnodeChan()->Size() == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.IsClient(self));
  EXPECT_FALSE(c.IsClient(self));

  a.vc->TriggerLoopGetVnodeinfo();
  EXPECT_TRUE(Eventually([&] { return b.Checks() == 1 && c.Checks() == 1; }));
}

TEST(VnodeCenterArea, TriggersWhileTheFetchIsBusyCauseOneFurtherPass) {
  Peer a('\x10', "machinA1"), b('\x20', "machinB1");
  Link(a, b);
  a.vc->Close();
  b.Hold(true);
  a.vc->TriggerLoopGetVnodeinfo();
  ASSERT_TRUE(Eventually([&] { return b.Checks() == 1; }));
  for (int i = 0; i < 3; ++i) a.vc->TriggerLoopGetVnodeinfo();
  b.Hold(false);
  EXPECT_TRUE(Eventually([&] { return b.Checks() == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(b.Checks(), 2);
}

TEST(VnodeCenterArea, StoppingReleasesThePendingQueryAndEndsEveryLoop) {
  Peer a('\x10', "machinA1", Asked::kCentre, {.onlineWait = 30s, .queryWait = 30s, .searchWait = 30s});
  Peer silent('\x20', "machinS1", Asked::kSilent);
  Link(a, silent);
  silent.own1 = silent.vm.AddVnodeByIndex(1);
  const Vnodeinfo self = *a.vm.AddVnodeByIndex(1);
  const std::string key = self.Vid + silent.own1->Vid;
  ASSERT_EQ(a.vm.GetFindVnodeChan()->TryPush({FindVnodeVO{self, *silent.own1}}), FindNearQueue::PushResult::kOk);
  ASSERT_TRUE(Eventually([&] { return flood::GlobalWaits().FindRequest(key); }));
  EXPECT_EQ(a.vc->RunningLoops(), 4);

  const auto start = std::chrono::steady_clock::now();
  a.vc->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // released, not the 30 s wait
  EXPECT_EQ(a.vc->RunningLoops(), 0);
  EXPECT_FALSE(flood::GlobalWaits().FindRequest(key));
}

TEST(VnodeCenterArea, TheAreasSignalEndsEveryLoopTheIndexZeroFetchToo) {
  Peer a('\x10', "machinA1");
  a.vc->StartSendVnodeInfoLoop();
  EXPECT_EQ(a.vc->RunningLoops(), 5);
  a.stop.request_stop();
  EXPECT_TRUE(Eventually([&] { return a.vc->RunningLoops() == 0; }));
  a.vc->TriggerLoopGetVnodeinfo();  // nobody takes it any more
  a.vc->StartSendVnodeInfoLoop();
  EXPECT_EQ(a.vc->RunningLoops(), 0);
}

}  // namespace
}  // namespace vnode_center_test
}  // namespace rive2duraz::virtual_node::manager
