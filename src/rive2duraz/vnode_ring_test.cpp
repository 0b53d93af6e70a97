// The merge of candidate records into the ring of an own virtual node, in
// normal and head/tail mode, on an area without transports: a candidate
// with an address needs a dial, which then fails at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "rive2duraz/virtual_node/vnode.h"

namespace rive2duraz {
namespace {

using virtual_node::VnodeinfoS;

// base + delta as 32-byte big-endian numbers (no wrap for small deltas
// away from the ends).
std::string Offset(const std::string& base, int64_t delta) {
  std::string s = base;
  int64_t carry = delta;
  for (int i = 31; i >= 0 && carry != 0; --i) {
    int64_t v = static_cast<uint8_t>(s[i]) + carry;
    carry = v >> 8;  // arithmetic shift keeps the borrow negative
    s[i] = static_cast<char>(v & 0xff);
  }
  return s;
}

class VnodeRing : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x41'), "pwd");
    g = std::make_unique<global::Global>("vnode_ring");
    area = Area::NewAreaByGlobal(std::string(32, 'V'), keys, "pwd", *g, AreaOptions{.confDir = "/nonexistent"}).value();
    vnode = area->Vm().GetVnodeDiscover();
    self = vnode->GetSelfVnodeinfo().Vid;
    // Far from both ends of the id line.
    self[0] = '\x80';
    own = std::make_shared<virtual_node::Vnode>(virtual_node::Vnodeinfo{area->NodeManager().SelfId(), 7, self},
                                                nullptr, area->Stop(), nullptr, nullptr, virtual_node::Timing{});
  }
  void TearDown() override {
    config::GreaterThanSelfMaxConn = config::GreaterThanSelfMaxConn_default;
    own.reset();
    area->DestroyByGlobal(g.get());
  }

  VnodeinfoS Record(int64_t delta, std::string addr = "") {
    VnodeinfoS v;
    v.Vid = Offset(self, delta);
    v.Nid = std::string(31, '\x20') + static_cast<char>(delta & 0x7f);
    v.Index = 1;
    v.Addr = std::move(addr);
    v.TcpPort = 1;
    v.QuicPort = 2;
    v.WsPort = 3;
    return v;
  }
  void Fill(int64_t from, int64_t to, int64_t step) {
    for (int64_t d = from; step > 0 ? d <= to : d >= to; d += step) {
      if (d > 0) {
        own->SetUpVnodeInfo(Record(d));
      } else {
        own->SetDownVnodeInfo(Record(d));
      }
    }
  }
  bool Has(int64_t delta) const {
    const std::string vid = Offset(self, delta);
    for (auto&& side : {own->GetUpVnodeInfo(), own->GetDownVnodeInfo()}) {
      for (const auto& v : side) {
        if (v.Vid == vid) return true;
      }
    }
    return false;
  }
  void Offer(const VnodeinfoS& v) {
    Area::DroppedVnodes* d = &dm;
    std::vector<VnodeinfoS> list{v};
    if (own->GetHeadTail()) {
      area->recvVnodeHeadTailHandler(list, *own, *d);
    } else {
      area->recvVnodeHandler(list, *own, *d);
    }
  }

  std::shared_ptr<nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  virtual_node::VnodePtr vnode;
  std::string self;
  std::shared_ptr<virtual_node::Vnode> own;
  Area::DroppedVnodes dm;
};

TEST_F(VnodeRing, OwnIdOrOneAlreadyHeldChangesNothing) {
  Fill(-3, -1, 1);
  VnodeinfoS same = Record(0);
  Offer(same);
  Offer(Record(-2));
  EXPECT_EQ(own->GetDownVnodeInfo().size(), 3u);
  EXPECT_TRUE(own->GetUpVnodeInfo().empty());
  EXPECT_TRUE(dm.Take().empty());
}

TEST_F(VnodeRing, TwentyDownRecords) {
  // Down records self-10 .. self-200; the 20th nearest is self-200.
  Fill(-200, -10, 10);
  Offer(Record(-205));  // below the 20th nearest: not filed
  EXPECT_FALSE(Has(-205));
  EXPECT_EQ(own->GetDownVnodeInfo().size(), 20u);
  EXPECT_TRUE(dm.Take().empty());

  Offer(Record(-15));  // between the nearest and the farthest
  EXPECT_TRUE(Has(-15));
  EXPECT_FALSE(Has(-200));
  EXPECT_EQ(own->GetDownVnodeInfo().size(), 20u);
  auto dropped = dm.Take();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped.begin()->second.Vid, Offset(self, -200));
  EXPECT_EQ(dropped.begin()->first, Record(-200).Nid);
}

TEST_F(VnodeRing, OverfullSidesAreTrimmedToM) {
  config::GreaterThanSelfMaxConn = 4;
  Fill(10, 70, 10);    // 7 up
  Fill(-60, -10, 10);  // 6 down
  Offer(Record(-5));
  EXPECT_EQ(own->GetUpVnodeInfo().size(), 4u);
  EXPECT_EQ(own->GetDownVnodeInfo().size(), 4u);
  for (int64_t d : {10, 20, 30, 40, -5, -10, -20, -30}) EXPECT_TRUE(Has(d)) << d;
  // 70, 60, 50 above; -60 and -50 by the admission, then -40 by the trim.
  EXPECT_EQ(dm.Take().size(), 6u);
}

TEST_F(VnodeRing, DialsDecideWhetherAnAddressedCandidateIsFiled) {
  struct Case {
    const char* name;
    int16_t mask;
    bool headTail;
    bool filed;
  };
  // Every dial fails here: normal mode files after a failed TCP attempt
  // unless the area is WebSocket-only; head/tail mode files nothing.
  const Case cases[] = {
      {"normal, all transports", 255, false, true},
      {"normal, QUIC and TCP", 3, false, true},
      {"normal, WebSocket only", 4, false, false},
      {"head/tail, all transports", 255, true, false},
      {"head/tail, WebSocket only", 4, true, false},
  };
  int64_t d = 1;
  for (const auto& c : cases) {
    area->SetConnLimitType(c.mask);
    own->SetHeadTail(c.headTail);
    Offer(Record(d, "127.0.0.1"));
    EXPECT_EQ(Has(d), c.filed) << c.name;
    ++d;
  }
  // Without an address no dial is needed, whatever the mask.
  area->SetConnLimitType(4);
  own->SetHeadTail(false);
  Offer(Record(100));
  EXPECT_TRUE(Has(100));
}

TEST_F(VnodeRing, ConvergedAndShortOnOneSideSwitchesToHeadTail) {
  config::GreaterThanSelfMaxConn = 4;
  Fill(10, 30, 10);  // 3 up, no down
  Offer(Record(40));
  EXPECT_FALSE(own->GetHeadTail());  // not converged yet
  own->SetAutonomyFinish();
  Offer(Record(50));
  EXPECT_TRUE(own->GetHeadTail());
}

TEST_F(VnodeRing, HeadTailTable) {
  // M = 20, 4 down and 36 up: W = 18; up S[0] = self+360 .. S[17] =
  // self+190, S[18] = self+180 .. S[35] = self+10.
  Fill(-40, -10, 10);
  Fill(10, 360, 10);
  own->SetHeadTail(true);
  Offer(Record(185));  // between S[18] and S[17]: not filed, nobody goes
  EXPECT_FALSE(Has(185));
  EXPECT_TRUE(dm.Take().empty());
  Offer(Record(5));  // nearer than every up neighbour: displaces S[18]
  EXPECT_TRUE(Has(5));
  EXPECT_FALSE(Has(180));
  auto dropped = dm.Take();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped.begin()->second.Vid, Offset(self, 180));
  EXPECT_EQ(own->GetUpVnodeInfo().size(), 36u);  // no trimming in this mode

  // Once both sides hold M/2, the next candidate only ends the mode.
  Fill(-100, -50, 10);
  Offer(Record(-3));
  EXPECT_FALSE(own->GetHeadTail());
  EXPECT_FALSE(Has(-3));
}

}  // namespace
}  // namespace rive2duraz
