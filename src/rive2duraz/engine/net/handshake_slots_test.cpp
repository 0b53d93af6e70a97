/*
 * Tests the address keys, the slot accounting and the gate around it. The accounting runs as
 * tables of scripted steps, each replayed on a fresh HandshakeSlots, with labels standing for the
 * ids it hands out. The gate tests count callback runs and watch size() while holds are dropped in
 * a chosen order. Hosts there are plain letters, since the counting treats a host as an opaque
 * string.
 */
#include "rive2duraz/engine/net/handshake_slots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace rive2duraz::engine {
namespace {

namespace slots_ip = boost::asio::ip;

TEST(HandshakeHostTest, GroupsIPv4ByAddressAndIPv6BySlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:8000::", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
      // An IPv6 block never meets an IPv4 host, whatever the bytes.
      {"::", "0.0.0.0", false},
      {"::a00:1", "10.0.0.1", false},
      {"0a00:0001::", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const bool same = HandshakeHost(slots_ip::make_address(c.a)) == HandshakeHost(slots_ip::make_address(c.b));
    EXPECT_EQ(same, c.same);
  }
}

// A script of admissions and releases. Each admitted step is named by its
// label; `evicts` names the earlier step whose handshake must make room.
struct SlotStep {
  enum Kind { kAdmit, kRelease } kind;
  const char* label;       // kAdmit: the new handshake's name; kRelease: whose to free
  const char* host;        // kAdmit only
  bool admitted;           // kAdmit only
  const char* evicts;      // kAdmit only: nullptr for none
  // Checked after refused and ignored steps too, where it must equal the size before.
  size_t size_after;
};

// Each script isolates one rule. In the fourth, with 3 slots and 2 per host, a3 replaces a1
// although a slot is free, because A is at its cap. Later b2 finds the table full with A holding 2
// and B holding 1, so it takes a3's slot. Releasing a1 then changes nothing, while releasing b1
// makes room for a5 without an eviction.
TEST(HandshakeSlotsTest, EvictsTheOldestHandshakeOfTheBusiestHostOnlyWhenFull) {
  struct Case {
    const char* name;
    // Written as {total, per_host}: {4, 3} means four slots in all and at most three for one host.
    HandshakeSlots::Limits limits;
    std::vector<SlotStep> steps;
  };
  const Case cases[] = {
      {"a new host takes the oldest slot of the busiest host, until it is the busiest itself",
       {4, 3},
       {{SlotStep::kAdmit, "a1", "A", true, nullptr, 1},
        {SlotStep::kAdmit, "b1", "B", true, nullptr, 2},
        {SlotStep::kAdmit, "a2", "A", true, nullptr, 3},
        {SlotStep::kAdmit, "a3", "A", true, nullptr, 4},
        {SlotStep::kAdmit, "c1", "C", true, "a1", 4},
        {SlotStep::kAdmit, "c2", "C", true, "a2", 4},
        // A 1, B 1, C 2: C is the busiest now.
        {SlotStep::kAdmit, "c3", "C", false, nullptr, 4},
        {SlotStep::kAdmit, "d1", "D", true, "c1", 4}}},
      {"between hosts holding as many, the older handshake goes",
       {4, 4},
       {{SlotStep::kAdmit, "b1", "B", true, nullptr, 1},
        {SlotStep::kAdmit, "a1", "A", true, nullptr, 2},
        {SlotStep::kAdmit, "a2", "A", true, nullptr, 3},
        {SlotStep::kAdmit, "b2", "B", true, nullptr, 4},
        {SlotStep::kAdmit, "c1", "C", true, "b1", 4},
        {SlotStep::kAdmit, "c2", "C", true, "a1", 4}}},
      {"a host of the busiest kind cannot trade places when full",
       {2, 2},
       {{SlotStep::kAdmit, "a1", "A", true, nullptr, 1},
        {SlotStep::kAdmit, "b1", "B", true, nullptr, 2},
        {SlotStep::kAdmit, "a2", "A", false, nullptr, 2},
        {SlotStep::kAdmit, "b2", "B", false, nullptr, 2}}},
      {"a host at its cap takes the place of its own oldest, while slots are free or not",
       {3, 2},
       {{SlotStep::kAdmit, "a1", "A", true, nullptr, 1},
        {SlotStep::kAdmit, "a2", "A", true, nullptr, 2},
        {SlotStep::kAdmit, "a3", "A", true, "a1", 2},
        {SlotStep::kAdmit, "b1", "B", true, nullptr, 3},
        {SlotStep::kAdmit, "a4", "A", true, "a2", 3},
        // Full: a host below its cap still takes the busiest one's oldest.
        {SlotStep::kAdmit, "b2", "B", true, "a3", 3},
        {SlotStep::kRelease, "a1", nullptr, false, nullptr, 3},
        {SlotStep::kRelease, "b1", nullptr, false, nullptr, 2},
        {SlotStep::kAdmit, "a5", "A", true, nullptr, 3},
        {SlotStep::kAdmit, "a6", "A", true, "a4", 3}}},
      {"a released slot is taken without eviction; freeing an evicted one changes nothing",
       {2, 2},
       {{SlotStep::kAdmit, "a1", "A", true, nullptr, 1},
        {SlotStep::kAdmit, "a2", "A", true, nullptr, 2},
        {SlotStep::kAdmit, "b1", "B", true, "a1", 2},
        {SlotStep::kRelease, "a1", nullptr, false, nullptr, 2},
        {SlotStep::kRelease, "b1", nullptr, false, nullptr, 1},
        {SlotStep::kRelease, "b1", nullptr, false, nullptr, 1},
        {SlotStep::kAdmit, "c1", "C", true, nullptr, 2},
        // A 1 and C 1: the new host takes A's, the older.
        {SlotStep::kAdmit, "d1", "D", true, "a2", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeSlots slots(c.limits);
    // Labels of evicted handshakes stay here, so that a later step can release an id that is no
    // longer counted.
    std::map<std::string, HandshakeSlots::Id> ids;
    for (const SlotStep& s : c.steps) {
      SCOPED_TRACE(s.label);
      if (s.kind == SlotStep::kRelease) {
        // at() throws for a label that was never admitted, so a mistake in a script fails the test
        // instead of releasing id 0.
        slots.Release(ids.at(s.label));
      } else {
        auto got = slots.Admit(s.host);
        // Ends the test on a mismatch, as the later steps build on the state this one leaves.
        ASSERT_EQ(got.has_value(), s.admitted);
        if (got) {
          ids[s.label] = got->id;
          if (s.evicts == nullptr) {
            EXPECT_FALSE(got->evicted);
          } else {
            // Compares ids, not just whether something was evicted: taking the wrong handshake of
            // the right host fails too.
            EXPECT_EQ(got->evicted, std::optional(ids.at(s.evicts)));
          }
        }
      }
      EXPECT_EQ(slots.size(), s.size_after);
    }
  }
}

// The text form must give the same key as the parsed address, with or without a port, or one
// client would be counted under two hosts.
TEST(HandshakeHostTest, RemoteTextsCountUnderTheirAddress) {
  const auto v4 = HandshakeHost(slots_ip::make_address("127.0.0.1"));
  EXPECT_EQ(HandshakeHostOf("127.0.0.1:40001"), v4);
  EXPECT_EQ(HandshakeHostOf("127.0.0.1"), v4);
  EXPECT_NE(HandshakeHostOf("127.0.0.2:40001"), v4);
  EXPECT_EQ(HandshakeHostOf("[::ffff:127.0.0.1]:9"), v4);
  // The two addresses differ only in their last 8 bytes, so this checks both the bracket handling
  // and the cut to the /64.
  EXPECT_EQ(HandshakeHostOf("[2001:db8:1:2::5]:9"), HandshakeHost(slots_ip::make_address("2001:db8:1:2::7")));
  // Text that does not parse comes back unchanged as its own key.
  EXPECT_EQ(HandshakeHostOf("pipe"), "pipe");
}

// Follows two slots through two evictions. a3 replaces a1, then b1 replaces a2, which leaves a3
// and b1 counted. Dropping the holds of a1 and a2 must therefore not lower the size, while
// dropping b1 brings it to 1.
TEST(HandshakeGateTest, HoldsSlotsAndEndsTheEvictedHandshakeOnce) {
  HandshakeGate gate({2, 2});
  // Shared by the callbacks of all of A's handshakes, so a callback that ran twice would show as a
  // count too high.
  int a_ended = 0;
  auto a1 = gate.Enter("A", [&] { ++a_ended; });
  auto a2 = gate.Enter("A", [&] { ++a_ended; });
  ASSERT_TRUE(a1 && a2);
  // A's share is full: its next handshake ends its oldest.
  auto a3 = gate.Enter("A", [&] { ++a_ended; });
  ASSERT_TRUE(a3);
  EXPECT_EQ(a_ended, 1);
  a1.reset();  // the evicted one's hold frees nothing more
  EXPECT_EQ(gate.size(), 2u);
  // A new host takes A's oldest slot and ends its handshake.
  auto b1 = gate.Enter("B", [] {});
  ASSERT_TRUE(b1);
  // a2 goes, not a3: it is the older of the two that A still holds.
  EXPECT_EQ(a_ended, 2);
  EXPECT_EQ(gate.size(), 2u);
  a2.reset();
  EXPECT_EQ(gate.size(), 2u);
  b1.reset();
  EXPECT_EQ(gate.size(), 1u);
  // The temporary hold dies at the end of this statement, so the slot is free again before the
  // next size check.
  EXPECT_TRUE(gate.Enter("C", [] {}));  // taken and dropped at once
  EXPECT_EQ(gate.size(), 1u);
  // Still 2: a slot freed by its own holder does not run the callback, and a3 was never evicted.
  EXPECT_EQ(a_ended, 2);
}

// The hold shares ownership of the gate's state, so the mutex and maps that ~Slot uses are still
// there after the gate is destroyed.
TEST(HandshakeGateTest, AHoldOutlivesItsGate) {
  HandshakeGate::Hold held;
  {
    HandshakeGate gate({1, 1});
    held = gate.Enter("A", [] {});
    ASSERT_TRUE(held);
  }
  // There is no value to check; the test is that this release runs without touching freed memory.
  held.reset();
}

}  // namespace
}  // namespace rive2duraz::engine
