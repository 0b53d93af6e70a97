/*
 * Drives the record tables, their wire forms and the save-node choice step by step, with a fake
 * clock and an in-memory network in place of real time and real peers. The save-node and cache
 * tests store records, move the clock by hand and look the records up again, so ages come out
 * exact to the millisecond. The proxy-side tests add app nodes, which makes the table search for
 * save nodes in `FakeNet` and push records into its list, and then compare that list and the save
 * counts. `CleanOnce` and `SendOnce` are called directly, so no test waits for a background loop.
 * Most steps build on the state left by the step before, so their order matters.
 */
#include "rive2duraz/proxy_rec/proxy_rec.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace rive2duraz::proxy_rec {
namespace {

using namespace std::chrono_literals;
using engine::testing::FakeClock;
using engine::testing::LogCapture;

// Ids as small big-endian numbers, as in the ring examples.
AddressNet Id(unsigned char n) { return std::string(1, static_cast<char>(n)); }

// Leaves `syncTime` at its default. Equality skips that field, so a record built here compares
// equal to one that a table has stamped.
ProxyInfo Rec(AddressNet node, AddressNet proxy, std::string machine, int64_t version) {
  return ProxyInfo{.NodeId = std::move(node), .ProxyId = std::move(proxy), .MachineId = std::move(machine),
                   .Version = version};
}

// ---- wire forms ----

TEST(ProxyWire, WorkedEncodingAndBack) {
  // Field 1 bytes 01 02, field 2 bytes 03, field 3 "m", field 4 varint 5.
  const std::string want("\x0a\x02\x01\x02\x12\x01\x03\x1a\x01m\x20\x05", 12);
  // The node id is built with an explicit length, so its size does not hang on the bytes in it.
  const ProxyInfo r = Rec(std::string("\x01\x02", 2), Id(3), "m", 5);
  EXPECT_EQ(r.Proto().value(), want);
  EXPECT_EQ(ParseProxyProto(want).value(), r);
  // A list of two, each element length-prefixed under field 1.
  auto list = ProxyesProto({r, Rec(Id(9), Id(8), "", -1)}).value();
  // Version -1 is sent as a 64-bit two's complement varint: nine ff bytes and a 01. With the tag
  // that makes 11 bytes, plus 3 for each id, 17 in all. The empty machine id takes no bytes.
  const std::string second("\x0a\x01\x09\x12\x01\x08\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 17);
  // The length bytes are 0x0c for the 12 bytes of the first record and 0x11 for the 17 of the
  // second.
  EXPECT_EQ(list, std::string("\x0a\x0c", 2) + want + "\x0a\x11" + second);
  auto back = ParseProxyesProto(list).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Version, -1);
  EXPECT_EQ(back[1].MachineId, "");
}

TEST(ProxyWire, AbsentAndBrokenInput) {
  // Two layers are told apart here: the outer result says whether parsing failed, the inner
  // optional whether there was a record. Absent input gives a good result holding nothing, while
  // broken input below gives a failed result.
  EXPECT_FALSE(ParseProxyProto(std::nullopt).value().has_value());
  EXPECT_TRUE(ParseProxyesProto(std::nullopt).value().empty());
  const std::string broken("\x0a\x05\x01", 3);  // length beyond the end
  EXPECT_FALSE(ParseProxyProto(broken).has_value());
  EXPECT_FALSE(ParseProxyesProto(broken).has_value());
  // An empty record leaves the ids out.
  EXPECT_EQ(ProxyInfo{}.Proto().value(), "");
}

TEST(ProxyLookUp, AnswersMergedByMachineAndVersion) {
  const AddressNet app = Id(1);
  std::map<std::string, ProxyInfo> merged;
  // The answer's own node id is not trusted: the asked one is kept.
  MergeAnswer(merged, app, {Rec(Id(9), Id(2), "m", 5), Rec(app, Id(2), "n", 3)});
  MergeAnswer(merged, app, {Rec(app, Id(3), "m", 7), Rec(app, Id(3), "n", 3)});
  // Version 6 comes after 7 and loses, so between different versions the order in which the
  // answers arrive does not matter.
  MergeAnswer(merged, app, {Rec(app, Id(4), "m", 6)});
  EXPECT_EQ(merged.at("m"), Rec(app, Id(3), "m", 7));  // 7 beats 5 and 6
  EXPECT_EQ(merged.at("n"), Rec(app, Id(2), "n", 3));  // equal: the first stays
  EXPECT_EQ(merged.size(), 2u);
}

// ---- save-node side ----

struct DataFixture : ::testing::Test {
  // `stop` and `clock` must stay above `data`: its initialiser uses both, and the table keeps a
  // reference to the clock. Members are destroyed in reverse order, so the table goes first.
  std::stop_source stop;
  FakeClock clock;
  std::unique_ptr<ProxyData> data = ProxyData::NewProxyData(stop.get_token(), clock);
  ~DataFixture() override { stop.request_stop(); }
};

// The clock runs through the whole test. Both records are stored at 0 s; m1 is offered version 4
// at 6 s, 5 at 12 s and 9 at 18 s. At the first cleaning m1 is therefore 0 s old and m2 18 s.
TEST_F(DataFixture, StoreRefreshAndVersions) {
  const AddressNet app = Id(1), proxy = Id(2);
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec(app, proxy, "m1", 5), Rec(app, proxy, "m2", 3)}, proxy, Id(7)));
  struct Case {
    const char* name;
    ProxyInfo rec;
    int64_t wantVersion;
  };
  // The cases share one table and depend on their order: the stored version goes 5, 5, 9.
  const Case cases[] = {
      {"lower version skipped", Rec(app, proxy, "m1", 4), 5},
      {"equal version refreshes", Rec(app, proxy, "m1", 5), 5},
      {"higher version taken", Rec(app, proxy, "m1", 9), 9},
  };
  for (const auto& c : cases) {
    clock.Advance(6s);
    ASSERT_TRUE(data->AddOrUpdateProxyRec({c.rec}, proxy, Id(7)));
    auto [exist, got] = data->GetNodeIdProxy2(app, "m1");
    ASSERT_TRUE(exist) << c.name;
    EXPECT_EQ(got.at(0).Version, c.wantVersion) << c.name;
  }
  // m1 was just refreshed; m2 never was (18 s): it goes.
  data->CleanOnce();
  EXPECT_TRUE(data->GetNodeIdProxy2(app, "m1").first);
  EXPECT_FALSE(data->GetNodeIdProxy2(app, "m2").first);
  // 10 s after the last refresh the record is gone, and with it the node.
  clock.Advance(9999ms);
  // At 9.999 s the record survives; one millisecond later it goes, so an age of exactly 10 s
  // already counts as expired.
  data->CleanOnce();
  EXPECT_TRUE(data->GetNodeIdProxy2(app, "m1").first);
  clock.Advance(1ms);
  data->CleanOnce();
  EXPECT_FALSE(data->GetNodeIdProxy2(app, "").first);
}

TEST_F(DataFixture, OnlyTheSendersOwnBindings) {
  const AddressNet app = Id(1), proxy = Id(2), other = Id(3);
  // A node announcing another proxy's binding is not believed.
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec(app, other, "m", 1)}, proxy, Id(7)));
  // The call returned true although nothing was stored: true does not mean that the records were
  // taken.
  EXPECT_FALSE(data->GetNodeIdProxy2(app, "").first);
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec(app, proxy, "m", 1)}, proxy, Id(7)));
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec(app, other, "m", 8)}, proxy, Id(7)));
  // Version 8 is higher than the stored 1 but names another proxy, so the sender check wins over
  // the version.
  EXPECT_EQ(data->GetNodeIdProxy2(app, "m").second.at(0).ProxyId, proxy);
  // Records without a node or proxy are skipped.
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec("", proxy, "x", 1), Rec(Id(4), "", "x", 1)}, proxy, Id(7)));
  EXPECT_FALSE(data->GetNodeIdProxy2(Id(4), "").first);
}

TEST_F(DataFixture, LookUps) {
  const AddressNet app = Id(1), proxy = Id(2);
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec(app, proxy, "m1", 5), Rec(app, proxy, "m2", 6)}, proxy, Id(7)));
  // The query's node and machine ids select the records; its proxy id can stay empty.
  auto all = data->GetNodeIdProxy(ProxyInfo{.NodeId = app, .ProxyId = {}, .MachineId = {}});
  EXPECT_TRUE(all.first);
  EXPECT_EQ(all.second.size(), 2u);
  auto one = data->GetNodeIdProxy(ProxyInfo{.NodeId = app, .ProxyId = {}, .MachineId = "m2"});
  ASSERT_TRUE(one.first);
  ASSERT_EQ(one.second.size(), 1u);
  EXPECT_EQ(one.second[0].Version, 6);
  EXPECT_FALSE(data->GetNodeIdProxy2(app, "m3").first);
  EXPECT_FALSE(data->GetNodeIdProxy2(Id(9), "").first);
  EXPECT_FALSE(data->GetNodeIdProxy2("", "").first);
}

// The clock does not move here, so the record goes because of its version and not its age. Until
// the first cleaning it can still be looked up.
TEST_F(DataFixture, CleaningDropsVersionZero) {
  ASSERT_TRUE(data->AddOrUpdateProxyRec({Rec(Id(1), Id(2), "m", 0)}, Id(2), Id(7)));
  EXPECT_TRUE(data->GetNodeIdProxy2(Id(1), "m").first);
  data->CleanOnce();
  EXPECT_FALSE(data->GetNodeIdProxy2(Id(1), "m").first);
}

TEST_F(DataFixture, StoppedTableRefuses) {
  LogCapture log;
  // The fixture's destructor requests the stop a second time, which has no further effect.
  stop.request_stop();
  EXPECT_FALSE(data->AddOrUpdateProxyRec({Rec(Id(1), Id(2), "m", 1)}, Id(2), Id(7)));
  EXPECT_EQ(log.Count("proxy data have stopped!!!!!!"), 1);
}

// ---- sender side ----

TEST(ProxyCacheTable, FreshStaleAndVersions) {
  // Time line: both entries are stored at 0 s and m1 is refreshed at 0.9 s. At 1.1 s m1 is 0.2 s
  // old and m2 1.1 s; at 1.9 s m1 reaches exactly 1 s.
  std::stop_source stop;
  FakeClock clock;
  ProxyCache cache(stop.get_token(), clock);
  const AddressNet app = Id(1);
  ASSERT_TRUE(cache.AddOrUpdateProxyRec({Rec(app, Id(2), "m1", 5), Rec(app, Id(2), "m2", 5)}));
  EXPECT_TRUE(cache.GetNodeIdProxy(app, "m1").first);
  EXPECT_EQ(cache.GetNodeIdProxy(app, "").second.size(), 2u);

  // An equal version refreshes, an older one does not.
  clock.Advance(900ms);
  ASSERT_TRUE(cache.AddOrUpdateProxyRec({Rec(app, Id(3), "m1", 5), Rec(app, Id(4), "m2", 4)}));
  clock.Advance(200ms);
  auto m1 = cache.GetNodeIdProxy(app, "m1");
  ASSERT_TRUE(m1.first);
  // An equal version also replaces the proxy here, 2 by 3, whereas `MergeAnswer` keeps the first
  // proxy on a tie.
  EXPECT_EQ(m1.second.at(0).ProxyId, Id(3));
  // m2 is 1.1 s old: the look-up for all machines reports nothing and drops it.
  EXPECT_FALSE(cache.GetNodeIdProxy(app, "").first);
  EXPECT_FALSE(cache.GetNodeIdProxy(app, "m2").first);
  // The look-up two lines up failed as a whole although m1 was still fresh. With m2 deleted, the
  // same question now gets m1.
  EXPECT_EQ(cache.GetNodeIdProxy(app, "").second.size(), 1u);
  // Exactly 1 s is stale.
  clock.Advance(800ms);
  EXPECT_FALSE(cache.GetNodeIdProxy(app, "m1").first);
  // For all machines, `first` can be true with an empty list, so a caller must check the list
  // before taking an element.
  EXPECT_TRUE(cache.GetNodeIdProxy(app, "").first);  // the node stays, empty
  EXPECT_TRUE(cache.GetNodeIdProxy(app, "").second.empty());
}

TEST(ProxyCacheTable, Refusals) {
  LogCapture log;
  std::stop_source stop;
  ProxyCache cache(stop.get_token());
  EXPECT_FALSE(cache.AddOrUpdateProxyRec({}));
  EXPECT_EQ(log.Count("input nodes is empty!!!!!!"), 1);
  // A record without a proxy does not make the call fail, but a look-up will not give it out.
  ASSERT_TRUE(cache.AddOrUpdateProxyRec({Rec(Id(1), "", "m", 1)}));
  EXPECT_FALSE(cache.GetNodeIdProxy(Id(1), "m").first);  // no proxy
  EXPECT_FALSE(cache.GetNodeIdProxy("", "m").first);
  stop.request_stop();
  EXPECT_FALSE(cache.AddOrUpdateProxyRec({Rec(Id(1), Id(2), "m", 1)}));
  EXPECT_EQ(log.Count("proxy cache have stopped!!!!!!"), 1);
}

// ---- proxy side ----

TEST(SaveNodeChoice, RingExamples) {
  struct Case {
    std::vector<unsigned char> save;
    unsigned char client, fresh;
    bool want;
  };
  // In these cases the ids above the client come first, going up, then those below it, going down.
  // For client 15 with 12 new, the order is 20, 30, 12, 10, so 12 takes the third place and 10
  // drops out. With 5 new it is 20, 30, 10, 5, and 5 stays outside.
  const Case cases[] = {
      {{10, 20, 30}, 15, 12, true},   // 20, 30, 12
      {{10, 20, 30}, 15, 5, false},   // 20, 30, 10 first
      {{10, 20, 30}, 40, 35, true},   // none above 40: the largest, 35
      {{10, 20, 30}, 40, 5, false},   // 30, 20, 10
      {{10, 20}, 15, 99, true},       // fewer than three
      {{10, 20}, 15, 20, false},      // already there
      {{10, 20, 30}, 15, 20, false},  // already there
  };
  for (const auto& c : cases) {
    std::set<AddressNet> save;
    for (auto s : c.save) save.insert(Id(s));
    EXPECT_EQ(checkNeedServerNode(Id(c.fresh), Id(c.client), save), c.want)
        << int(c.client) << " " << int(c.fresh);
  }
  EXPECT_FALSE(checkNeedServerNode("", Id(1), {Id(2)}));
  EXPECT_FALSE(checkNeedServerNode(Id(1), "", {Id(2)}));
  // An empty save set gives false, although a set of one or two ids has room for a new one.
  EXPECT_FALSE(checkNeedServerNode(Id(1), Id(3), {}));
}

// The network as the proxy side sees it: searches answer from a table,
// pushes are recorded.
struct FakeNet final : ProxyNet {
  utils::Result<std::vector<AddressNet>> SearchNearNodes(const AddressNet& id, uint16_t count) override {
    // The table's push loop may call in from its own thread while the test reads, so the calls and
    // `Take` share this lock.
    std::lock_guard lock(mu);
    ++searches;
    EXPECT_EQ(count, MAX_REC_PROXY_CNT);
    if (fail) return utils::Fail(failure);
    // An id without an entry gives an empty list and no error, which is a different case from
    // `fail`.
    return near[id];
  }
  void SendSyncProxy(const AddressNet& recv, std::string_view content) override {
    std::lock_guard lock(mu);
    // Decoded at once, because `content` is a view that need not outlive the call. The tests thus
    // compare records and not bytes.
    sent.emplace_back(recv, ParseProxyesProto(content).value());
  }
  std::vector<std::pair<AddressNet, std::vector<ProxyInfo>>> Take() {
    std::lock_guard lock(mu);
    // Empties the list as it returns it, so a test sees just the pushes made since the previous
    // `Take`.
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::map<AddressNet, std::vector<AddressNet>> near;
  bool fail = false;
  const utils::Error failure{"search failed"};
  int searches = 0;
  std::vector<std::pair<AddressNet, std::vector<ProxyInfo>>> sent;
};

// `net` and `stop` are declared before `detail`, which holds a reference to the network, so they
// outlive it. The two app nodes share save node 20, which lets the tests check counts above one.
struct DetailFixture : ::testing::Test {
  void SetUp() override {
    net.near[app] = {Id(10), Id(20), Id(30)};
    net.near[app2] = {Id(20), Id(40), Id(50)};
  }
  ~DetailFixture() override { stop.request_stop(); }
  const AddressNet app = Id(15), app2 = Id(45), self = Id(99);
  FakeNet net;
  std::stop_source stop;
  std::unique_ptr<ProxyDetailInfo> detail = ProxyDetailInfo::NewProxyDetail(stop.get_token(), &net);
};

TEST_F(DetailFixture, NewAppNodeGetsSaveNodesAndAPush) {
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m1", 100));
  auto rec = detail->Record(app).value();
  EXPECT_EQ(rec.SaveNodes, (std::set<AddressNet>{Id(10), Id(20), Id(30)}));
  EXPECT_EQ(rec.ProxyId, self);
  for (auto n : {10, 20, 30}) EXPECT_EQ(detail->SaveCount(Id(n)), 1u);
  EXPECT_TRUE(detail->CheckIsSaveAddr(Id(20)));
  EXPECT_FALSE(detail->CheckIsSaveAddr(Id(40)));
  auto sent = net.Take();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& [recv, list] : sent) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Rec(app, self, "m1", 100));
  }

  // A second machine: only it is pushed.
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m2", 7));
  sent = net.Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].second, (std::vector<ProxyInfo>{Rec(app, self, "m2", 7)}));
  // The same binding again: true, nothing sent, no new search.
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m1", 100));
  // An older version also returns true, but it neither lowers the stored 100 nor causes a push.
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m1", 99));
  EXPECT_TRUE(net.Take().empty());
  // The one search was for the first machine; m2 reused the app node's save nodes.
  EXPECT_EQ(net.searches, 1);
  // A newer binding is pushed.
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m1", 101));
  EXPECT_EQ(net.Take().size(), 3u);
  EXPECT_EQ(detail->Record(app)->MachineInfoes.at("m1"), 101);
}

TEST_F(DetailFixture, RefusedAdditions) {
  LogCapture log;
  EXPECT_FALSE(detail->AddProxyDetail("", self, "m", 1));
  EXPECT_FALSE(detail->AddProxyDetail(app, "", "m", 1));
  net.fail = true;
  EXPECT_FALSE(detail->AddProxyDetail(app, self, "m", 1));
  EXPECT_EQ(log.Count("get save node failed!!!! err:search failed"), 1);
  net.fail = false;
  // Here the search succeeds but finds nobody, which is refused too, with a different log line.
  net.near[app].clear();
  EXPECT_FALSE(detail->AddProxyDetail(app, self, "m", 1));
  EXPECT_EQ(log.Count("can not find save nodes!!!!"), 1);
  // Neither failure left a half-filled record behind.
  EXPECT_FALSE(detail->Record(app).has_value());
}

TEST_F(DetailFixture, RemovingMachinesByVersion) {
  LogCapture log;
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m1", 100));
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m2", 50));
  struct Case {
    const char* name;
    AddressNet addr;
    std::string machine;
    int64_t version;
    bool want;
    const char* line;
  };
  // The first four cases must leave m1 at version 100, since the last one removes it at exactly
  // that version.
  const Case cases[] = {
      {"unknown app node", Id(77), "m1", 100, false, "can not find any proxy info!!!!!"},
      {"unknown machine", app, "m9", 100, false, "can not find proxy info by machine id!!!!!"},
      {"late close of an older binding", app, "m1", 99, false,
       "the version of record is bigger then delete, ignore operation!!!!!"},
      {"equal version", app, "m1", 100, true, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail->RemoveProxyDetail(c.addr, c.machine, c.version), c.want) << c.name;
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1) << c.name;
    }
  }
  EXPECT_FALSE(detail->Record(app)->MachineInfoes.contains("m1"));
  EXPECT_EQ(detail->SaveCount(Id(10)), 1u);
  // The last machine takes the app node and its save-node counts with it.
  EXPECT_TRUE(detail->RemoveProxyDetail(app, "m2", 51));
  EXPECT_FALSE(detail->Record(app).has_value());
  EXPECT_FALSE(detail->CheckIsSaveAddr(Id(10)));
  EXPECT_EQ(detail->SaveCount(Id(20)), 0u);
}

TEST_F(DetailFixture, PeriodicPushAndWhiteNodes) {
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m1", 1));
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m2", 2));
  ASSERT_TRUE(detail->AddProxyDetail(app2, self, "x", 3));
  // The empty id is skipped without failing the call, whereas an empty list is refused.
  EXPECT_TRUE(detail->AddWhiteNodes({Id(20), "", Id(60)}));
  EXPECT_FALSE(detail->AddWhiteNodes({}));
  EXPECT_FALSE(detail->AddWhiteNode(""));
  EXPECT_TRUE(detail->CheckWhiteNode(Id(60)));
  EXPECT_EQ(detail->GetWhiteNode(), (std::vector<AddressNet>{Id(20), Id(60)}));
  // Throws away the pushes made by the three additions, so that the counts below come from
  // `SendOnce`.
  net.Take();
  detail->SendOnce();
  std::map<AddressNet, size_t> counts;
  for (const auto& [recv, list] : net.Take()) counts[recv] = list.size();
  // Save nodes get their app nodes' records; white nodes (20 among them) all.
  EXPECT_EQ(counts, (std::map<AddressNet, size_t>{
                        {Id(10), 2}, {Id(20), 3}, {Id(30), 2}, {Id(40), 1}, {Id(50), 1}, {Id(60), 3}}));
  // An immediate push reaches the white nodes too.
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m3", 1));
  std::set<AddressNet> receivers;
  for (const auto& [recv, list] : net.Take()) receivers.insert(recv);
  // 40 and 50 are not among the receivers, since they save only `app2`, which did not change.
  EXPECT_EQ(receivers, (std::set<AddressNet>{Id(10), Id(20), Id(30), Id(60)}));
  detail->RemoveWhiteNode(Id(60));
  EXPECT_FALSE(detail->CheckWhiteNode(Id(60)));
}

TEST_F(DetailFixture, SuperNodeOnline) {
  auto node = [](unsigned char id, bool super) {
    nodestore::Node n;
    n.Idinfo.Id = Id(id);
    n.SetIsSuper(super);
    return n;
  };
  net.near[app] = {Id(10), Id(20)};
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m", 1));
  detail->NodeOnlineDeal(node(30, false));  // not a super node
  EXPECT_EQ(detail->Record(app)->SaveNodes.size(), 2u);
  detail->NodeOnlineDeal(node(30, true));  // room for a third
  EXPECT_EQ(detail->Record(app)->SaveNodes, (std::set<AddressNet>{Id(10), Id(20), Id(30)}));
  EXPECT_EQ(detail->SaveCount(Id(30)), 1u);
  // Full: 5 does not belong among the nearest three, no search.
  detail->NodeOnlineDeal(node(5, true));
  // Still the search of the first addition: filling the free third place with 30 took none either.
  EXPECT_EQ(net.searches, 1);
  // 12 does: the set is searched anew.
  net.near[app] = {Id(12), Id(20), Id(30)};
  // From client 15 the order is now 20, 30, 12, so 12 pushes out 10. The network's answer is
  // changed beforehand because the table asks for the set again.
  detail->NodeOnlineDeal(node(12, true));
  EXPECT_EQ(net.searches, 2);
  EXPECT_EQ(detail->Record(app)->SaveNodes, (std::set<AddressNet>{Id(12), Id(20), Id(30)}));
  EXPECT_EQ(detail->SaveCount(Id(10)), 0u);
  EXPECT_EQ(detail->SaveCount(Id(12)), 1u);
  // 20 was in the old set and is in the new one, and its count is still 1: replacing a set must
  // lower the old ids as well as raise the new ones.
  EXPECT_EQ(detail->SaveCount(Id(20)), 1u);
}

TEST_F(DetailFixture, SaveNodeOffline) {
  ASSERT_TRUE(detail->AddProxyDetail(app, self, "m", 1));
  ASSERT_TRUE(detail->AddProxyDetail(app2, self, "m", 1));
  EXPECT_EQ(detail->SaveCount(Id(20)), 2u);
  // No save node: nothing changes, no search.
  detail->NodeOfflineDeal(Id(77));
  // Both searches come from the two additions above.
  EXPECT_EQ(net.searches, 2);
  // 20 saves both: each replacement search brings a new node in.
  net.near[app] = {Id(10), Id(30), Id(11)};
  net.near[app2] = {Id(40), Id(50), Id(41)};
  detail->NodeOfflineDeal(Id(20));
  EXPECT_FALSE(detail->CheckIsSaveAddr(Id(20)));
  EXPECT_EQ(detail->Record(app)->SaveNodes, (std::set<AddressNet>{Id(10), Id(11), Id(30)}));
  EXPECT_EQ(detail->Record(app2)->SaveNodes, (std::set<AddressNet>{Id(40), Id(41), Id(50)}));
  // 10 was already a save node of `app` and came back in the new answer, yet it is counted once.
  EXPECT_EQ(detail->SaveCount(Id(10)), 1u);
  EXPECT_EQ(detail->SaveCount(Id(41)), 1u);
  LogCapture log;
  detail->NodeOfflineDeal("");
  EXPECT_EQ(log.Count("the offline addr is empty!!!!!"), 1);
}

TEST(ProxyDetailTable, NeedsANetwork) {
  LogCapture log;
  std::stop_source stop;
  // The table keeps the network as a reference, so a null pointer has to be turned away before it
  // is built.
  EXPECT_EQ(ProxyDetailInfo::NewProxyDetail(stop.get_token(), nullptr), nullptr);
  EXPECT_EQ(log.Count("please input valid msgCenter!!!!"), 1);
}

}  // namespace
}  // namespace rive2duraz::proxy_rec
