/*
 * Pins down the exact bytes and error texts of the hex readers, padding, gzip output and the two
 * fixed-size value types. Expected bytes are mostly written as hex through H, while Gunzip undoes
 * ZipBytes so that the round trip can be compared. The value tests go from lenient input (last
 * bytes kept, short input padded) to strict parsing, where the order of checks decides which
 * message appears. FixedRand replaces the random source, making the result of Generate
 * predictable.
 */
#include "zelb_chain/evm/common/types.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "utils/hex.h"
#include "zelb_chain/evm/common/bytes.h"

namespace zelb_chain::evm::common {
namespace {

// The decoded result is dereferenced unchecked, so the argument must be valid hex with an even
// number of digits.
std::string H(std::string_view hex) { return *utils::HexDecode(hex); }

TEST(EvmBytesTest, HexReaders) {
  struct Case {
    const char* in;
    std::string from_hex;
    std::string hex2bytes;
  };
  // FromHex puts a zero before an odd count of digits, so "abc" reads as 0a bc, while Hex2Bytes
  // drops the unpaired last digit and gives ab. Both skip a prefix and keep the pairs before the
  // first bad one, as "12zz34" shows. With "0x0x12", FromHex gets past both prefixes, but
  // Hex2Bytes gets past one and stops at the second x.
  const std::vector<Case> cases = {
      {"0x1", H("01"), ""},
      {"1", H("01"), ""},
      {"abc", H("0abc"), H("ab")},
      {"0xabc", H("0abc"), H("ab")},
      {"0x", "", ""},
      {"", "", ""},
      {"12345", H("012345"), H("1234")},
      {"12zz34", H("12"), H("12")},
      {"0x12zz34", H("12"), H("12")},
      {"0X0g12", "", ""},
      {"0x0x12", H("12"), ""},
      {"ABcd", H("abcd"), H("abcd")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::HexEncode(FromHex(c.in)), utils::HexEncode(c.from_hex)) << "FromHex " << c.in;
    EXPECT_EQ(utils::HexEncode(Hex2Bytes(c.in)), utils::HexEncode(c.hex2bytes)) << "Hex2Bytes " << c.in;
  }
  EXPECT_EQ(Bytes2Hex(H("00ff1a")), "00ff1a");
  EXPECT_EQ(LeftPadBytes(H("0102"), 4), H("00000102"));
  EXPECT_EQ(LeftPadBytes(H("010203"), 2), H("010203"));
  EXPECT_EQ(RightPadBytes(H("0102"), 4), H("01020000"));
  EXPECT_EQ(RightPadBytes(H("010203"), 2), H("010203"));
}

std::string Gunzip(std::string_view z) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip wrapper, so a bare zlib
  // stream would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced. The buffer
    // is reused from its start on the next round.
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(EvmBytesTest, ZipBytesInflatesBack) {
  std::mt19937 rng(7);
  std::string mib(1 << 20, '\0');
  // Of every 97 bytes, 50 follow a repeating letter pattern that compresses well and 47 come from
  // the generator, which does not. The fixed seed keeps the data the same on each run, and 1 MiB
  // makes Gunzip go through its 64 KiB buffer many times.
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i % 97 < 50 ? 'a' + i % 7 : rng());
  for (const std::string& in : {std::string(), mib}) {
    auto z = ZipBytes(in);
    ASSERT_TRUE(z);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>((*z)[0]), 0x1f);  // a gzip member, not a bare zlib stream
    EXPECT_EQ(static_cast<uint8_t>((*z)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*z), in);
  }
}

TEST(EvmTypesTest, LastBytesRuleAndForms) {
  EXPECT_EQ(HexToAddress("0x5").Bytes(), std::string(19, '\0') + "\x05");
  EXPECT_EQ(HexToAddress("0x1").Bytes(), std::string(19, '\0') + "\x01");
  // 8 digits and 40 digits make 24 bytes; the four leading ee bytes are dropped.
  EXPECT_EQ(HexToAddress("0x" + std::string(8, 'e') + "0102030405060708090a0b0c0d0e0f1011121314").Bytes(),
            H("0102030405060708090a0b0c0d0e0f1011121314"));
  // Starting from ff shows that SetBytes writes 3 bytes and leaves the other 29 alone, which are
  // the 58 f digits.
  Hash ff;
  ff.raw().fill(0xff);
  ff.SetBytes(H("010203"));
  EXPECT_EQ(ff.HexString(), std::string(58, 'f') + "010203");
  Hash seq;
  for (int i = 0; i < 32; ++i) seq.raw()[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(seq.TerminalString(), "000102..1d1e1f");
  // Of these 41 bytes the last 32 are kept, so the 9 ends up in byte 31.
  EXPECT_EQ(BytesToHash(std::string(40, '\x07') + "\x09").raw()[31], 9);
  EXPECT_EQ(Hash().HexString(), std::string(64, '0'));
  EXPECT_EQ(Hash().Hex(), "0x" + std::string(64, '0'));
  EXPECT_EQ(BytesToHash(H("0100")).Big(), BigInt(256));
  const Address a = HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(a.Hash().HexString(), std::string(24, '0') + "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(a.MarshalText(), "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(std::get<std::basic_string<uint8_t>>(a.Value()).size(), 20u);
}

TEST(EvmTypesTest, Eip55PublishedExamples) {
  // The letter case is lost when the text is read into bytes, so equality shows that Hex() works
  // it out again. The list covers mixed-case, all-capital and all-lower-case results.
  for (const char* text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                           "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
                           "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26"}) {
    EXPECT_EQ(HexToAddress(text).Hex(), text);
    EXPECT_EQ(HexToAddress(text).String(), text);
  }
}

TEST(EvmTypesTest, FormatVerbs) {
  Hash h;
  h.raw()[31] = 0xab;
  const std::string d64 = std::string(62, '0') + "ab";
  EXPECT_EQ(h.Format('x'), d64);
  EXPECT_EQ(h.Format('x', true), "0x" + d64);
  EXPECT_EQ(h.Format('X', true), "0X" + std::string(62, '0') + "AB");
  EXPECT_EQ(h.Format('v'), "0x" + d64);
  EXPECT_EQ(h.Format('s'), "0x" + d64);
  EXPECT_EQ(h.Format('q'), "\"0x" + d64 + "\"");
  // 31 zero bytes, then 0xab as 171, which also shows that bytes are printed unsigned.
  EXPECT_EQ(h.Format('d'), "[" + [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "0 ";
    return s;
  }() + "171]");
  EXPECT_EQ(h.Format('z'), "%!z(hash=" + d64 + ")");
  const Address a = HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(a.Format('x'), "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(a.Format('X'), "5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED");
  EXPECT_EQ(a.Format('v'), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  EXPECT_EQ(a.Format('q'), "\"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\"");
  EXPECT_EQ(a.Format('y'), "%!y(address=5aaeb6053f3e94c9b9a09f33669435e7ef1beaed)");
  EXPECT_EQ(HexToAddress("0x0102").Format('d'), "[0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 2]");
}

TEST(EvmTypesTest, UnmarshalTextErrorsInOrder) {
  struct Case {
    std::string in;
    std::string want;  // empty: accepted
  };
  // Each input gets past the checks before the one it names: 63 ones and a g have the right length
  // of 64, so the bad digit is what gets reported. The last case shows that a capital X and
  // capital digits are accepted.
  const std::vector<Case> cases = {
      {"", "hex string has length 0, want 64 for Hash"},
      {"12", "hex string without 0x prefix"},
      {"0x" + std::string(63, '1'), "hex string of odd length"},
      {"0x" + std::string(62, '1'), "hex string has length 62, want 64 for Hash"},
      {"0x" + std::string(63, '1') + "g", "invalid hex string"},
      {"0xg1", "hex string has length 2, want 64 for Hash"},
      {"0X" + std::string(64, 'A'), ""},
  };
  for (const auto& c : cases) {
    Hash h;
    auto st = h.UnmarshalText(c.in);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.in;
  }
  Hash h;
  EXPECT_EQ(h.UnmarshalText("12").error(), kErrMissingPrefix);
  Address a;
  EXPECT_EQ(a.UnmarshalText("0x1234").error().message(), "hex string has length 4, want 40 for Address");
  ASSERT_TRUE(a.UnmarshalText("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
  EXPECT_EQ(a.Hex(), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
}

TEST(EvmTypesTest, JsonDatabaseAndQueryForms) {
  Hash h;
  EXPECT_EQ(h.UnmarshalJSON("12").error().message(), "json: cannot unmarshal non-string into value of type Hash");
  // The message gains the JSON wording, yet the cause can still be found with Is().
  auto wrapped = h.UnmarshalJSON("\"12\"");
  EXPECT_TRUE(wrapped.error().Is(kErrMissingPrefix));
  EXPECT_EQ(wrapped.error().message(), "json: cannot unmarshal hex string without 0x prefix into value of type Hash");
  // A length error comes through without the JSON wording, since it already names the type.
  EXPECT_EQ(h.UnmarshalJSON("\"0x12\"").error().message(), "hex string has length 2, want 64 for Hash");
  ASSERT_TRUE(h.UnmarshalJSON("\"0x" + std::string(62, '0') + "07\""));
  EXPECT_EQ(h.raw()[31], 7);

  EXPECT_EQ(h.Scan(std::basic_string<uint8_t>(31, 1)).error().message(),
            "can't scan []byte of len 31 into Hash, want 32");
  // The refusal names the kind, not the length: text is never taken as raw bytes.
  EXPECT_EQ(h.Scan(std::string("x")).error().message(), "can't scan string into Hash");
  EXPECT_EQ(h.Scan(int64_t{5}).error().message(), "can't scan int64 into Hash");
  ASSERT_TRUE(h.Scan(std::basic_string<uint8_t>(32, 2)));
  EXPECT_EQ(h.raw()[0], 2);
  EXPECT_EQ(std::get<std::basic_string<uint8_t>>(h.Value()), std::basic_string<uint8_t>(32, 2));
  Address a;
  EXPECT_EQ(a.Scan(std::basic_string<uint8_t>(21, 1)).error().message(),
            "can't scan []byte of len 21 into Address, want 20");
  EXPECT_EQ(a.Scan(DbNull{}).error().message(), "can't scan <nil> into Address");

  EXPECT_TRUE(Hash::ImplementsGraphQLType("Bytes32"));
  EXPECT_FALSE(Hash::ImplementsGraphQLType("Address"));
  EXPECT_TRUE(Address::ImplementsGraphQLType("Address"));
  EXPECT_FALSE(Address::ImplementsGraphQLType("Bytes32"));
  EXPECT_EQ(h.UnmarshalGraphQL(int32_t{1}).error().message(), "unexpected type int32 for Hash");
  EXPECT_EQ(a.UnmarshalGraphQL(true).error().message(), "unexpected type bool for Address");
  ASSERT_TRUE(a.UnmarshalGraphQL(std::string("0x" + std::string(40, 'f'))));
  EXPECT_EQ(a.Bytes(), std::string(20, '\xff'));
}

// Intn fixes m at 29, so bytes 31 and 30 are drawn. Uint32 returns 0x1234ab01 and then 0x1234ab02;
// the higher bits are there to show that just the low byte, 01 and then 02, reaches the hash.
class FixedRand : public RandSource {
 public:
  int Intn(int) override { return 29; }
  uint32_t Uint32() override { return 0x1234ab00 + next_++; }

 private:
  uint32_t next_ = 1;
};

TEST(EvmTypesTest, GenerateKeepsLeadingBytes) {
  Hash h;
  h.raw().fill(0xee);
  FixedRand r;
  h.Generate(r);
  EXPECT_EQ(h.HexString(), std::string(60, 'e').append("0201"));  // byte 31 drawn first, then 30; 0..29 kept
}

}  // namespace
}  // namespace zelb_chain::evm::common
