#include "zelbim/bean/codecs.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbim/bean/envelopes.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::bean {
namespace {

TEST(CodecsTest, AreaVersion) {
  struct Case {
    std::string_view text;
    uint32_t want;
  };
  const Case cases[] = {
      {"1.2.3.4", 0x01020304}, {"1.x.3.4", 0x01000304}, {"", 0},           {"7", 7},
      {"1.2.3.4.5", 0x02030405}, {"256.1", 0x0001},     {"-1.0", 0xff00}, {"+3.1", 0x0301},
      {"1..2", 0x010002},      {"99999999999999999999.1", 0x0001},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeAreaVersion(c.text), c.want) << c.text;
  EXPECT_EQ(DecodeAreaVersion(0x01020304), "1.2.3.4");
  EXPECT_EQ(DecodeAreaVersion(0xffffffff), "255.255.255.255");
  EXPECT_EQ(DecodeAreaVersion(0), "0.0.0.0");
}

TEST(CodecsTest, IntegersAndCrc) {
  EXPECT_EQ(BytesToInt64(std::string(7, '\xff')), 0);
  EXPECT_EQ(BytesToInt64(Int64ToBytes(-2)), -2);
  EXPECT_EQ(Int64ToBytes(1), std::string("\x01\0\0\0\0\0\0\0", 8));
  // The published CRC-64/XZ check value.
  EXPECT_EQ(Crc64("123456789"), 0x995dc9bbdf1939faull);
  EXPECT_EQ(Crc64(""), 0u);
}

TEST(EnvelopesTest, AbsentEmptyAndBrokenInput) {
  tools::ClearShowMethods();
  tools::AddShowMethod("*");
  rive2duraz::engine::testing::LogCapture log;
  auto nil = ParseNewUserMessageBase(std::nullopt);
  ASSERT_FALSE(nil.err);
  EXPECT_EQ(nil.err.error(), kErrAddrDataNil);
  EXPECT_EQ(nil.err.error().message(), " AddrData is nil");
  EXPECT_EQ(log.Count("ffffffffffff AddrData is nil"), 1) << log.Text();
  tools::ClearShowMethods();

  EXPECT_TRUE(ParseNewUserMessageBase(std::string_view()).err);

  // Field 5 (From) is read, then a body whose length runs past the end.
  auto broken = ParseNewUserMessageBase(std::string_view("\x2a\x01z\x22\x09xy", 7));
  EXPECT_FALSE(broken.err);
  EXPECT_EQ(broken.base.GetFrom(), "z");

  auto lnil = ParseNewUserMessageListBase(std::nullopt);
  ASSERT_FALSE(lnil);
  EXPECT_EQ(lnil.error(), kErrNewAddressDataListNil);
  EXPECT_EQ(lnil.error().message(), " NewAddressDataList is nil");
  go_protos::NewUserMessageListBase l;
  l.LocalVersion = 4;
  l.Type = "2";
  auto back = ParseNewUserMessageListBase(l.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LocalVersion, 4);
  EXPECT_EQ(back->Type, "2");
  EXPECT_FALSE(ParseNewUserMessageListBase(std::string_view("\x1a\x05", 2)));
}

}  // namespace
}  // namespace zelbim::bean
