/*
 * Writes one record at a time, or none, under a single block's head key and checks the three
 * answers of ReadStoredHead: present, decoded, holds. The rows share one store and key, so each
 * sets or clears the record before reading.
 */
#include "zelb_chain/mining/tx/stored_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/mining/testing/chain_harness.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

// What the store holds under a block's hash, as the import queue, the
// block's storing and the synchronisation's storing all read it.
TEST(StoredHead, OnlyAHeadWhoseContentHashesToItsKeyHolds) {
  testutil::ChainHarness h;
  BlockHead real;
  real.Height = 7;
  real.Time = 1;
  // Must follow the field assignments, since the hash covers Time: the row that differs only there
  // must not hold.
  real.BuildBlockHash();
  BlockHead other = real;
  other.Time = 2;  // another content under the real hash
  struct Row {
    const char* name;
    std::optional<std::string> record;  // none: nothing stored
    bool present, decoded, holds;
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, false, false, false},
      {"the block's own head", *real.Proto(), true, true, true},
      {"its head with another next hash",
       [&] {
         // The next hash lies outside the hashed content, so changing it leaves holds true.
         BlockHead next = real;
         next.Nextblockhash = std::string(32, '\x05');
         return *next.Proto();
       }(),
       true, true, true},
      {"another content under its hash", *other.Proto(), true, true, false},
      {"bytes that decode to no head", std::string("\xff\xff\xff", 3), true, false, false},
  };
  const std::string key = std::string(cfg::DBKEY_BlockHead) + real.Hash;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.record) {
      ASSERT_TRUE(h.main_->Set(key, *r.record).has_value());
    } else {
      // Must succeed on an absent key too, as in the first row.
      ASSERT_TRUE(h.main_->Remove(key).has_value());
    }
    auto got = ReadStoredHead(*h.main_, real.Hash);
    // Undecodable bytes are no read error: the result has a value, with head empty.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->present, r.present);
    EXPECT_EQ(got->head.has_value(), r.decoded);
    EXPECT_EQ(got->holds, r.holds);
    if (got->holds) EXPECT_EQ(got->head->Height, real.Height);
  }
}

}  // namespace
}  // namespace zelb_chain::mining
