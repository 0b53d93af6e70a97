/*
 * Compares the builders with prepared call data, feeds the payload readers that data or bare
 * selectors, and runs the list queries against a small contract that maps each selector to a fixed
 * answer. Tests that handle chain addresses open a ChainStores first, because it puts the address
 * prefix in place. Failure cases expect empty lists or kind 0, since these calls report no errors.
 */
#include "zelb_chain/evm/precompiled/reward/reward.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/evm/precompiled/contracts_testing.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"

namespace zelb_chain::evm::precompiled::reward {
namespace {

using testing::Answer;
using testing::Dispatcher;
using testing::EvmAddr;
using testing::Sel;
using testing::Vec;

// Byte strings are compared as hex, so a mismatch prints digits instead of raw bytes.
std::string Hex(std::string_view b) { return utils::HexEncode(b); }
// Query results hold 20-byte machine addresses, so they are compared with this form and not with
// the chain form from EvmAddr.
std::string Addr20(uint8_t last) { return std::string(19, '\0') + static_cast<char>(last); }

// Selectors and event ids from testdata/abi_texts.py (pycryptodome).
TEST(RewardCalls, InterfaceParsedOnce) {
  // This check is fatal because a failed parse leaves the interface empty, and the at() lookups
  // below would then throw.
  ASSERT_TRUE(LoadRewardAbi());
  const abi::ABI& a = RewardAbi();
  // Equal addresses show that both calls return one shared object.
  EXPECT_EQ(&a, &RewardAbi());
  EXPECT_EQ(a.Methods.size(), 51u);
  EXPECT_EQ(a.Events.size(), 3u);
  EXPECT_EQ(a.Constructor.Type, abi::Constructor);
  EXPECT_TRUE(a.Constructor.Inputs.empty());
  EXPECT_FALSE(a.Constructor.IsPayable());
  testing::ExpectIds(a, "reward");
  EXPECT_EQ(LogRewardHistoryId(), "900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983");
  EXPECT_EQ(LogCommunityRewardPoolId(), "02cba861472fe08dca0820f37bb0d7194b85309abefa8ac3f04733b987ce8afc");
  EXPECT_TRUE(a.Methods.at("addCommunity").IsPayable());
  EXPECT_TRUE(a.Methods.at("getLightList").IsConstant());
}

// Call data against testdata/call_vectors.py.
TEST(RewardCalls, Builders) {
  storage::testing::ChainStores stores;  // the "IM" prefix
  EXPECT_EQ(Hex(BuildDistributeInput({EvmAddr(0x31), EvmAddr(0x32)}, 2, 1000)), Hex(Vec("distribute")));
  EXPECT_EQ(Hex(BuildDistributeInput({}, 0, 0)), Hex(Vec("distribute_empty")));
  // An address too short for the prefix and 20 bytes packs zeros.
  EXPECT_EQ(BuildDistributeInput({AddressCoin("IM")}, 0, 0).substr(4 + 128, 32), std::string(32, '\0'));
  // 300 does not fit the one-byte rate, so this vector pins the cut to 44.
  EXPECT_EQ(Hex(BuildAddCommunityInput(EvmAddr(0x33), 300, "c1")), Hex(Vec("addCommunity_300")));
  EXPECT_EQ(Hex(BuildAddVoteInput(EvmAddr(0x34))), Hex(Vec("addVote")));
  EXPECT_EQ(Hex(BuildAddLightInput("light one")), Hex(Vec("addLight")));
  EXPECT_EQ(Hex(BuildDelVote(7)), Hex(Vec("delVote_7")));
  // Without arguments the call data is the bare selector.
  EXPECT_EQ(Hex(BuildDelLight()), "9fe8326a");
  EXPECT_EQ(Hex(BuildDelCommunity()), "d8593433");
}

// Runs both readers over each payload and expects the same kind, address and direction from them;
// the amount exists in the check form alone. The payload on which they differ is tested after the
// table.
TEST(RewardCalls, Decoders) {
  storage::testing::ChainStores stores;
  const AddressCoin w = EvmAddr(0x33), c = EvmAddr(0x34);
  const BigInt vote(config::Mining_vote), light(config::Mining_light_min);
  // The rows of kind 0 cover a missing argument, an argument one byte short of its 32-byte word, a
  // three-byte selector, a method that is no vote, and an empty payload.
  struct Case {
    std::string payload;
    uint16_t kind;
    AddressCoin address;
    BigInt amount;
    bool add;
  } cases[] = {
      {Vec("addCommunity_300"), 1, w, vote, true},
      {Vec("addVote"), 2, c, 0, true},
      {Vec("addLight"), 3, {}, light, true},
      {Sel("c9fd650d"), 3, {}, light, true},  // reads no argument
      {Sel("d8593433"), 1, {}, vote, false},
      {Vec("delVote_7"), 2, {}, 7, false},
      {Sel("9fe8326a"), 3, {}, light, false},
      {Sel("5d7871ba"), 0, {}, 0, false},  // no arguments to read
      {Sel("6cea0e46") + std::string(31, '\0'), 0, {}, 0, false},
      {Sel("5d7871"), 0, {}, 0, false},
      {Vec("setRate_7"), 0, {}, 0, false},
      {"", 0, {}, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Hex(k.payload));
    PayloadForCheck f = UnpackPayloadForCheck(k.payload);
    EXPECT_EQ(f.kind, k.kind);
    EXPECT_EQ(f.address, k.address);
    EXPECT_EQ(f.amount, k.amount);
    EXPECT_EQ(f.add, k.add);
    PayloadV1 v = UnpackPayloadV1(k.payload);
    EXPECT_EQ(v.kind, k.kind);
    EXPECT_EQ(v.address, k.address);
    EXPECT_EQ(v.add, k.add);
  }
  // delVote without its argument: the check form cannot read the amount.
  EXPECT_EQ(UnpackPayloadForCheck(Sel("9351f4f2")).kind, 0);
  // For this id the reader looks at the selector alone, so the missing argument makes no
  // difference.
  EXPECT_EQ(UnpackPayloadV1(Sel("9351f4f2")).kind, 2);

  RewardCall rate = UnpackReward(Vec("setRate_7"));
  EXPECT_EQ(rate.methodId, "4afe2f80");
  EXPECT_EQ(rate.value, abi::AbiValue::U8(7));
  RewardCall del = UnpackReward(Vec("delVote_big"));
  EXPECT_EQ(del.methodId, "9351f4f2");
  // 3 is what the low 64 bits of the packed vote leave.
  EXPECT_EQ(del.value, abi::AbiValue::U64(3));
  // These are a method outside the two that are read, a known id without its argument, and a
  // payload too short to hold an id.
  for (const std::string& other : {Vec("addVote"), Sel("4afe2f80"), std::string("\x4a")}) {
    RewardCall none = UnpackReward(other);
    EXPECT_EQ(none.methodId, "");
    EXPECT_EQ(none.value, abi::AbiValue::I64(0));
  }
}

// Queries against a hand-assembled reward contract at 0x1 that answers
// fixed lists; entries with a zero address are left out.
TEST(RewardCalls, QueriesDropZeroAddresses) {
  storage::testing::ChainStores stores;
  // The first two selectors belong to getLightList and getLightListByC. Both return the same tuple
  // form, so one answer serves for both.
  testing::Deploy(stores.Stores(), RewardContract(), Dispatcher({
                                        {Sel("f817f07c"), Vec("lights_answer")},
                                        {Sel("f9244383"), Vec("lights_answer")},
                                        {Sel("473f781f"), Vec("communities_answer")},
                                    }));
  auto lights = GetLightList(stores.Stores(), {EvmAddr(0x41), EvmAddr(0x42)});
  // Two is what remains of the fixed answer once zero addresses are dropped; it does not follow
  // from the two addresses asked for. The check is fatal because the elements are indexed next.
  ASSERT_EQ(lights.size(), 2u);
  EXPECT_EQ(lights[0].Addr.Bytes(), Addr20(0x41));
  EXPECT_EQ(lights[0].C.Bytes(), Addr20(0x51));
  EXPECT_EQ(lights[0].Vote, 10);
  EXPECT_EQ(lights[0].Score, 20);
  EXPECT_EQ(lights[0].Cname, "c");
  EXPECT_EQ(lights[0].BlockHeight, 30);
  EXPECT_EQ(lights[0].Name, "l1");
  // The tuple has no component for Ratio, so it stays 0.
  EXPECT_EQ(lights[0].Ratio, 0u);
  EXPECT_EQ(lights[1].Addr.Bytes(), Addr20(0x42));
  EXPECT_EQ(lights[1].Name, "l2");
  EXPECT_EQ(GetLightListByC(stores.Stores(), EvmAddr(0x51)).size(), 2u);

  auto comms = GetCommunityListByWit(stores.Stores(), EvmAddr(0x62));
  ASSERT_EQ(comms.size(), 1u);
  EXPECT_EQ(comms[0].Addr.Bytes(), Addr20(0x61));
  EXPECT_EQ(comms[0].Wit.Bytes(), Addr20(0x62));
  EXPECT_EQ(comms[0].Vote, 5);
  EXPECT_EQ(comms[0].Name, "com");
  EXPECT_EQ(comms[0].Score, 6);
  EXPECT_EQ(comms[0].BlockHeight, 7);
  EXPECT_EQ(comms[0].Ratio, 0u);

  // An empty request must return before the run, as the deployed contract would otherwise answer
  // with two lights.
  EXPECT_TRUE(GetLightList(stores.Stores(), {}).empty());
}

TEST(RewardCalls, QueryFailuresGiveEmptyLists) {
  storage::testing::ChainStores stores;
  EXPECT_TRUE(GetLightList(stores.Stores(), {EvmAddr(0x41)}).empty());  // no code at 0x1
  // A revert, and an answer that does not decode.
  testing::Deploy(stores.Stores(), RewardContract(), Dispatcher({
                                        {Sel("f817f07c"), Vec("lights_answer"), "", true},
                                        {Sel("473f781f"), Sel("0000")},
                                    }));
  // The revert is paired with a well-formed list, so an empty result shows that the exit code
  // counts before the data.
  EXPECT_TRUE(GetLightList(stores.Stores(), {EvmAddr(0x41)}).empty());
  // Two bytes are too few for an encoded list, so decoding fails although the run succeeds.
  EXPECT_TRUE(GetCommunityListByWit(stores.Stores(), EvmAddr(0x62)).empty());
  EXPECT_TRUE(GetLightListByC(stores.Stores(), EvmAddr(0x62)).empty());  // unknown selector: reverts
}

}  // namespace
}  // namespace zelb_chain::evm::precompiled::reward
