#include "rive2duraz/nodestore/net_speed.h"

#include <gtest/gtest.h>

namespace rive2duraz::nodestore {
namespace {

using namespace std::chrono_literals;
using address::AddressNet;

AddressNet Addr(char c) { return AddressNet(std::string(32, c)); }

std::vector<AddressNet> Order(const std::vector<AddrNetSpeedInfo>& rows) {
  std::vector<AddressNet> out;
  for (const auto& r : rows) out.push_back(r.AddrNet);
  return out;
}

TEST(NetSpeed, EmptyRepeatsAndOrder) {
  EXPECT_TRUE(SortNetAddrForSpeed({}).empty());
  // Repeats collapse to their first appearance before sorting.
  auto rows = NewAddrNetSpeedASC({Addr('a'), Addr('b'), Addr('a')});
  ASSERT_EQ(rows.Len(), 2u);
  EXPECT_EQ(Order(rows.Rows()), (std::vector<AddressNet>{Addr('a'), Addr('b')}));
  // Unmeasured nodes first, in input order; then by ascending time.
  AddNodeAddrSpeed(Addr('A'), 30ms);
  AddNodeAddrSpeed(Addr('C'), 10ms);
  EXPECT_EQ(Order(SortNetAddrForSpeed({Addr('A'), Addr('B'), Addr('C'), Addr('D')})),
            (std::vector<AddressNet>{Addr('B'), Addr('D'), Addr('C'), Addr('A')}));
}

TEST(NetSpeed, ReplaceAndDelete) {
  AddNodeAddrSpeed(Addr('x'), 5ms);
  AddNodeAddrSpeed(Addr('x'), 7ms);
  EXPECT_EQ(SortNetAddrForSpeed({Addr('x')})[0].Speed, 7ms);
  DelNodeAddrSpeed(Addr('x'));
  EXPECT_EQ(SortNetAddrForSpeed({Addr('x')})[0].Speed, 0ns);
}

}  // namespace
}  // namespace rive2duraz::nodestore
