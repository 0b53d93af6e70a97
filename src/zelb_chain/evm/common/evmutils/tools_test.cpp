/*
 * Checks the hashes, byte conversions and chain addresses against fixed rows, then round-trips
 * random addresses and races threads on the default prefix. The prefix is process-wide state, so
 * the address tests set it themselves before converting and do not rely on what an earlier test
 * left.
 */
#include "zelb_chain/evm/common/evmutils/tools.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "utils/hex.h"
#include "zelb_chain/config/reward.h"
#include "zelb_chain/evm/common/evmutils/int_big.h"

namespace zelb_chain::evm::common::evmutils {
namespace {

// Dereferences the decoder's result unchecked, so it is only for literals known to be valid hex.
std::string H(std::string_view hex) { return *utils::HexDecode(hex); }
std::string Hex(std::string_view b) { return utils::HexEncode(b); }
// A 20-byte address whose last byte is 1.
const std::string kOne = std::string(19, '\0') + "\x01";

// Rows from testdata/tools_vectors.py.
TEST(EvmToolsTest, Hashes) {
  EXPECT_EQ(Hex(Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(ZeroHash.Bytes()), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Keccak256Hash("abc").HexString(), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Where the input is split, and empty parts, must not change the digest.
  EXPECT_EQ(Keccak256ByDatas({"ab", "c"}), Keccak256("abc"));
  EXPECT_EQ(Keccak256ByDatas({"", "abc", ""}), Keccak256("abc"));
  EXPECT_EQ(Keccak256ByDatas({}), Keccak256(""));
  // Parts across the 136-byte block edge.
  const std::string long_text(300, 'q');
  // The first part stops one byte short of a block; the second, of 165 bytes, completes it and
  // runs on into the next ones.
  EXPECT_EQ(Keccak256ByDatas({std::string_view(long_text).substr(0, 135), std::string_view(long_text).substr(135)}),
            Keccak256(long_text));
  struct Case {
    const char* name;
    const char* want;
  };
  // "eth." differs from "eth" because its empty last label is folded in first, and "Eth" differs
  // because case is kept.
  for (const Case& c : std::vector<Case>{
           {"", "0000000000000000000000000000000000000000000000000000000000000000"},
           {"eth", "93cdeb708b7545dc668eb9280176169d1c33cfd8ed6f04690a0bcc88a93fc4ae"},
           {"eth.", "adff4237deaf10f9fbde78eb0d29e3525021a8628f3ba21f462183d45c5aa6ca"},
           {"a..b", "b80d4b864be023e45d8251fec7a9ef634c7f57759854947cebd921296a84a1a0"},
           {"Eth", "6ba873bdbd069ff645012a07b40b4fa3f387c8802cbcc4b04c86f5a4d78da5db"},
       }) {
    EXPECT_EQ(NameHash(c.name).HexString(), c.want) << c.name;
  }
}

TEST(EvmToolsTest, WordAndByteConversions) {
  EXPECT_EQ(EVMIntToHashBytes(Int()), std::string(32, '\0'));
  EXPECT_EQ(EVMIntToHashBytes(Int::FromUint64(1)), std::string(31, '\0') + "\x01");
  EXPECT_EQ(EVMIntToHashBytes(Int::Max()), std::string(32, '\xff'));
  EXPECT_EQ(BytesDataToEVMIntHash(H("010203")), Int::FromUint64(0x010203));
  std::string forty(40, '\0');
  // Byte 31 is the last of the first 32 and so the lowest of the word; the 9 at byte 39 must be
  // ignored.
  forty[31] = 5;
  forty[39] = 9;
  EXPECT_EQ(BytesDataToEVMIntHash(forty), Int::FromUint64(5));
  EXPECT_EQ(LeftPaddingSlice(H("0102"), 4), H("00000102"));
  const std::string src = H("0102030405060708090a");
  EXPECT_EQ(GetDataFrom(src, 8, 4), H("090a0000"));
  EXPECT_EQ(GetDataFrom(src, 10, 4), std::string(4, '\0'));
  EXPECT_EQ(GetDataFrom(src, 99, 4), std::string(4, '\0'));
  EXPECT_EQ(GetDataFrom(src, 3, 0), "");
  EXPECT_EQ(GetDataFrom(H("010203"), 1, 4), H("02030000"));
  EXPECT_EQ(GetDataFrom(H("010203"), 3, 2), H("0000"));
  EXPECT_EQ(GetDataFrom(H("010203"), 9, 2), H("0000"));
  // offset + size wraps past 2^64: no overflow, only what src holds.
  EXPECT_EQ(GetDataFrom(H("010203"), 1, 3), H("020300"));
  // 2^64 - 1 plus 2 wraps to 1, which a check on the sum would take to lie inside the three bytes.
  EXPECT_EQ(GetDataFrom(H("010203"), ~uint64_t{0}, 2), H("0000"));
  // 21 bytes in all: the leading 0x77 lies above the low 160 bits and must be dropped.
  Int wide = Int::FromString("0x77" + std::string(38, '1') + "ab");
  EXPECT_EQ(Hex(BigToAddress(wide).Bytes()), std::string(38, '1') + "ab");
  EXPECT_EQ(Hex(BigToAddress(Int::FromUint64(5)).Bytes()), std::string(38, '0') + "05");
  EXPECT_EQ(ZeroAddress.Bytes(), std::string(20, '\0'));
  EXPECT_EQ(BlankHash, std::string(32, '\0'));
}

TEST(EvmToolsTest, ChainAddressRows) {
  config::SetChainAddrPre("IM");
  // Read from the left: 494d is "IM", then come the 20 address bytes, the checksum 1caa03eb and
  // the prefix length 02.
  EXPECT_EQ(Hex(AddressToAddressCoin(kOne).Bytes()), "494d00000000000000000000000000000000000000011caa03eb02");
  config::SetChainAddrPre("");
  EXPECT_EQ(Hex(AddressToAddressCoin(kOne).Bytes()), "494d00000000000000000000000000000000000000011caa03eb02");
  // The conversion has stored the default, not merely used it for its own result.
  EXPECT_EQ(config::ChainAddrPre(), "IM");
  config::SetChainAddrPre("ABCDE");
  const auto five = AddressToAddressCoin(kOne);
  EXPECT_EQ(Hex(five.Bytes()), "414243444500000000000000000000000000000000000000018f9a9d4505");
  // 5 prefix bytes, 20 of address, 4 of checksum and 1 of length.
  EXPECT_EQ(five.Bytes().size(), 30u);
  EXPECT_EQ(AddressCoinToAddress(five).Bytes(), kOne);
  // Only the configured prefix's length positions the 20 bytes.
  EXPECT_EQ(AddressCoinToAddress(std::string("zzzzz") + kOne).Bytes(), kOne);
  // One byte short of the 5 + 20 that this prefix needs, so the result is the zero address.
  EXPECT_EQ(AddressCoinToAddress(std::string(24, '\x01')).Bytes(), std::string(20, '\0'));
  EXPECT_EQ(AddressCoinToAddress(std::string_view()).Bytes(), std::string(20, '\0'));

  config::SetChainAddrPre("IM");
  // A fixed seed, so a failing address comes up again on the next run.
  std::mt19937_64 rng(83);
  for (int i = 0; i < 1000; ++i) {
    std::string h(20, '\0');
    for (auto& ch : h) ch = static_cast<char>(rng());
    ASSERT_EQ(AddressCoinToAddress(AddressToAddressCoin(h)).Bytes(), h) << Hex(h);
  }
}

// Every thread that races the first conversion sees "IM", and the default
// is written once (TSan checks the publication).
TEST(EvmToolsTest, DefaultPrefixRace) {
  for (int round = 0; round < 20; ++round) {
    // Emptied again while no other thread runs, so each round races for the default anew.
    config::SetChainAddrPre("");
    // Sized before the threads start: each writes its own element, so the vector itself needs no
    // lock.
    std::vector<std::string> got(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      // t is captured by value, because the loop changes it while earlier threads may still be
      // running.
      threads.emplace_back([&got, t] {
        // Odd threads reach the default through a conversion, even ones ask for it directly, so
        // both ways in race each other.
        got[t] = t % 2 ? AddressToAddressCoin(kOne).Bytes() : std::string(config::ChainAddrPreOrDefault());
      });
    }
    // Joining makes the threads' writes visible here before got is read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; ++t) {
      EXPECT_EQ(t % 2 ? Hex(got[t]) : got[t],
                t % 2 ? "494d00000000000000000000000000000000000000011caa03eb02" : "IM");
    }
    EXPECT_EQ(config::ChainAddrPre(), "IM");
  }
}

}  // namespace
}  // namespace zelb_chain::evm::common::evmutils
