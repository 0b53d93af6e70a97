/*
 * Checks the virtual node records against constants made outside this code: ids and their Base58
 * text, protobuf bytes and JSON text, followed by the limits of the refresh timeout. Formats are
 * compared with literals first and round trips come on top, since a round trip alone would still
 * pass if writer and reader shared the same mistake.
 */
#include "rive2duraz/virtual_node/vnodeinfo.h"

#include <gtest/gtest.h>

#include "protort/json_read.h"
#include "protort/message.h"
#include "rive2duraz/virtual_node/testing/fixtures.h"
#include "utils/hex.h"

namespace rive2duraz::virtual_node {
namespace {

using namespace std::chrono_literals;

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }

// Owners and ids from vnode_vectors.py (hashlib, independent of our code).
const std::string kOwnerA = "7584d538e4a9ffd57b6ec659c6a532aed49b754c2a465c56e006b26e7c68abc5";
// Starts with a zero byte, which Base58 shows as a leading '1'; converting the id as a plain
// number would lose that byte.
const std::string kOwnerB = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The three bytes of "abc": an owner need not be 32 bytes long, though a hashed id is.
const std::string kOwnerAbc = "616263";

// Indices 255 and 256 sit on either side of a byte boundary. They are hashed as ff 00 and 00 01,
// each followed by six zero bytes, which pins the byte order. 100000000 is the highest index
// allowed, and index 0 must give back the owner unchanged.
TEST(Vnodeinfo, VirtualIdsMatchTheIndependentVectors) {
  struct Case {
    std::string owner;
    uint64_t index;
    std::string vid;
    std::string b58;
  } cases[] = {
      {kOwnerA, 0, kOwnerA, "8ukBNEukC3ZvT5aBnMy5Q8kTePPDKb8qiwA1a1uBnJb6"},
      {kOwnerA, 1, "ec46263326e411088eda18f6c36c5220dacc07bf7ba16686c5ddd169a497d456",
       "GuKFuXwbjeqyibZuino7TSmybA4Qm1w4hdN97fmQVauT"},
      {kOwnerA, 2, "306507620801016a40e8ae901b868000c2434d8d9e4bc9474e54087bec93913f",
       "4FuvMaZehvz4PQYyGoABQyVx95WtaWph1QTdLmQPj5Dg"},
      {kOwnerA, 255, "e89635c3bcc345ce8dd50e498dc5870fcbd4ae5a11fbd14c5d1ff60cbe102d98",
       "GevS5Xuq2qmnzRY179znveQ3totxFNuzYuAthsHA5JLw"},
      {kOwnerA, 256, "50b209ca576e45ef817f67ab3f6ac468a753dc06f4ad554d64bb0db4c49c7b90",
       "6S15H5md9d1g5DZ3paLg21NcoJmTXHgoyh3wPkZBLHJX"},
      {kOwnerA, 100000000, "bbd100d17aef6a3d528b01036fc52efd635399f2423bfb0cfd810da5da2080f9",
       "DeA5p71YEJMXk1V5XBBLnaBDfzupdNFNdyXttyWAgaTi"},
      {kOwnerB, 0, kOwnerB, "1thX6LZfHDZZKUs92febYZhYRcXddmzfzF2NvTkPNE"},
      {kOwnerB, 1, "bda15dbc6bd544879757e875026530b29255192cb73b0b322c8d7938fc0814d0",
       "DmEmYJ6u5FmFX14XBErB8PuVFbyjG7x7BLc6xxKwJMBu"},
      {kOwnerB, 100000000, "2f9636bd175964d32da40cc98730de31f5ce0beceeaedeabeb9b596b1ff62269",
       "4Cm1gEERxFf4x9542s7QkStyyHUEPXw5xRGc9918tUYp"},
      {kOwnerAbc, 0, kOwnerAbc, "ZiCa"},
      {kOwnerAbc, 1, "8cff8e58da5331fe20cec40d1ced82859fd90000770faa079944d46ff6e3298b",
       "AVQ6P11RxMiT4pL43WkFQX2m5vDGeJouqCSbfwULUSUa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " index " + std::to_string(c.index));
    auto r = BuildNodeinfo(c.index, H(c.owner));
    // Has to stop the test on failure, since the lines below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Nid, H(c.owner));
    EXPECT_EQ(r->Index, c.index);
    EXPECT_EQ(utils::HexEncode(r->Vid), c.vid);
    EXPECT_EQ(B58String(r->Vid), c.b58);
    EXPECT_TRUE(r->Check());
  }
}

// The empty record is expected to pass, because index 0 gives back the owner and an empty owner
// equals an empty id. The 31-byte prefix must fail, so the comparison has to cover the length as
// well as the bytes.
TEST(Vnodeinfo, CheckEdges) {
  const std::string a = H(kOwnerA);
  const std::string vid1 = H("ec46263326e411088eda18f6c36c5220dacc07bf7ba16686c5ddd169a497d456");
  struct Case {
    const char* name;
    Vnodeinfo v;
    bool want;
  } cases[] = {
      {"index 0, own address", {a, 0, a}, true},
      {"index 0, another id", {a, 0, H(kOwnerB)}, false},
      {"index 0, id a prefix of the owner", {a, 0, a.substr(0, 31)}, false},
      {"index 1, right id", {a, 1, vid1}, true},
      {"index 2, the id of index 1", {a, 2, vid1}, false},
      {"index 1, other owner", {H(kOwnerB), 1, vid1}, false},
      {"empty record", {}, true},
      {"index 1 with empty id", {a, 1, ""}, false},
      {"highest index, right id", {a, 100000000, H("bbd100d17aef6a3d528b01036fc52efd635399f2423bfb0cfd810da5da2080f9")},
       true},
      {"above the highest, its own hash", {a, 100000001, *VnodeId(1, a)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.Check(), c.want) << c.name;
  // Above the highest index no id exists at all, so no Vid can pass.
  EXPECT_FALSE(BuildNodeinfo(100000001, a));
  EXPECT_FALSE(VnodeId(100000001, a));
  EXPECT_FALSE(BuildNodeinfo(UINT64_MAX, a));
  // The limit itself is still allowed; the first refused index is one above it.
  EXPECT_TRUE(BuildNodeinfo(100000000, a));
}

TEST(Vnodeinfo, Base58OfAnEmptyIdIsEmpty) { EXPECT_EQ(B58String(""), ""); }

TEST(Vnodeinfo, WireForms) {
  // Index 0 is left off the wire and reads back as 0.
  Vnodeinfo zero{"\x01", 0, "\x01"};
  // 0a 01 01 is field 1 with one byte and 1a 01 01 is field 3 with one byte; a written Index would
  // show as tag 10 between them.
  EXPECT_EQ(utils::HexEncode(zero.Proto()), "0a01011a0101");
  EXPECT_EQ(ParseVnodeinfo(zero.Proto()).value(), zero);

  // Both records of a request are written, an empty Target as 12 00.
  FindVnodeVO req{zero, {}};
  // 0a 06 wraps the six bytes of the record above.
  EXPECT_EQ(utils::HexEncode(req.Proto()), "0a060a01011a01011200");
  EXPECT_EQ(ParseFindVnodeVO(req.Proto()).value(), req);
  // The same with a real record, from vnode_vectors.py.
  FindVnodeVO real{*BuildNodeinfo(1, H(kOwnerA)), {}};
  // The length 46 is 70 in decimal: 34 bytes for Nid with its tag and length, 2 for Index 1 and 34
  // for Vid.
  EXPECT_EQ(utils::HexEncode(real.Proto()),
            "0a460a207584d538e4a9ffd57b6ec659c6a532aed49b754c2a465c56e006b26e7c68abc510011a20ec46263326e411088eda18"
            "f6c36c5220dacc07bf7ba16686c5ddd169a497d4561200");
  // A request without Target reads as an empty one.
  EXPECT_EQ(ParseFindVnodeVO(H("0a060a01011a0101")).value(), req);

  // Decoding errors come back as the decoder made them.
  auto bad = ParseVnodeinfo(H("1201"));  // Index with wire type 2
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "proto: wrong wireType = 2 for field Index");
  // The length byte promises five bytes and none follow.
  EXPECT_FALSE(ParseFindVnodeVO(H("0a05")));

  // A ring record made from a bare record has no host and zero ports.
  VnodeinfoS s(zero);
  EXPECT_EQ(s.Addr, "");
  EXPECT_EQ(s.TcpPort + s.QuicPort + s.WsPort, 0u);
  s.Addr = "10.0.0.1";
  s.QuicPort = 9;
  EXPECT_EQ(VnodeinfoSFromWire(s.ToWire()), s);
  // Info() leaves out the host and ports, so the result still equals the record that s was made
  // from.
  EXPECT_EQ(s.Info(), zero);
}

TEST(Vnodeinfo, JsonFormsMatchTheIndependentVectors) {
  // Texts from json_forms.py (base64 and json, independent of our code).
  const std::string a = H(kOwnerA);
  struct Case {
    const char* name;
    Vnodeinfo v;
    std::string json;
  } cases[] = {
      {"index 1 of A", *BuildNodeinfo(1, a),
       R"({"nid":"dYTVOOSp/9V7bsZZxqUyrtSbdUwqRlxW4Aaybnxoq8U=","index":1,)"
       R"("vid":"7EYmMybkEQiO2hj2w2xSINrMB797oWaGxd3RaaSX1FY="})"},
      {"index 0 of abc", {"abc", 0, "abc"}, R"({"nid":"YWJj","index":0,"vid":"YWJj"})"},
      {"highest index of A", *BuildNodeinfo(100000000, a),
       R"({"nid":"dYTVOOSp/9V7bsZZxqUyrtSbdUwqRlxW4Aaybnxoq8U=","index":100000000,)"
       R"("vid":"u9EA0Xrvaj1SiwEDb8Uu/WNTmfJCO/sM/YENpdoggPk="})"},
      {"empty record", {}, R"({"nid":"","index":0,"vid":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.Json(), c.json);
    EXPECT_EQ(ParseVnodeinfoJson(c.json).value(), c.v);
    // A ring record made from the bare record adds an empty host and zeros.
    std::string ring = c.json;
    // Goes in just before the closing brace, which is the last character.
    ring.insert(ring.size() - 1, R"(,"addr":"","tcpport":0,"quicport":0,"wsport":0)");
    EXPECT_EQ(VnodeinfoS(c.v).Json(), ring);
    EXPECT_EQ(ParseVnodeinfoSJson(ring).value(), VnodeinfoS(c.v));
  }

  // A host with a byte that is not UTF-8 and the three escaped characters.
  VnodeinfoS s(*BuildNodeinfo(2, a));
  // The hex escape ends at 's', which is no hex digit, so ff is a single byte. Writing replaces
  // it, so the text cannot give s back exactly.
  s.Addr = "h\xffst<&>.example";
  s.TcpPort = 19981;
  // The largest value has to come out digit for digit; a detour through a double would round it to
  // 18446744073709551616.
  s.WsPort = UINT64_MAX;
  const std::string want =
      R"({"nid":"dYTVOOSp/9V7bsZZxqUyrtSbdUwqRlxW4Aaybnxoq8U=","index":2,)"
      R"("vid":"MGUHYggBAWpA6K6QG4aAAMJDTY2eS8lHTlQIe+yTkT8=","addr":"h\ufffdst\u003c\u0026\u003e.example",)"
      R"("tcpport":19981,"quicport":0,"wsport":18446744073709551615})";
  EXPECT_EQ(s.Json(), want);
  VnodeinfoS back = s;
  back.Addr = "h\xef\xbf\xbdst<&>.example";  // the replacement character reads back
  EXPECT_EQ(ParseVnodeinfoSJson(want).value(), back);
}

TEST(Vnodeinfo, JsonReading) {
  // Keys match without regard to case, unknown keys are skipped, null and
  // absent members leave the field empty; the reader checks no ids.
  struct Good {
    // An index above the limit, even the largest 64-bit one, is read without complaint; Check is
    // what refuses it. For a repeated key the last value wins.
    const char* text;
    Vnodeinfo want;
  } good[] = {
      {R"({"NID":"YWJj","Index":7,"vId":"YWJj"})", {"abc", 7, "abc"}},
      {R"({"nid":null,"index":null,"vid":"YWJj","extra":[1,{"x":2}]})", {"", 0, "abc"}},
      {R"({})", {}},
      {R"({"index":100000001})", {"", 100000001, ""}},
      {R"({"index":18446744073709551615})", {"", UINT64_MAX, ""}},
      {R"({"index":1,"index":2})", {"", 2, ""}},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.text);
    auto r = ParseVnodeinfoJson(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }

  // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped to 0.
  // "YWJ" is one character short of a Base64 group of four, and "YW=j" has its padding before the
  // end.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"[]", "json: cannot unmarshal array into record Vnodeinfo"},
      {R"("nid")", "json: cannot unmarshal string into record Vnodeinfo"},
      {R"({"index":-1})", "json: cannot unmarshal number into field Vnodeinfo.index"},
      {R"({"index":1.5})", "json: cannot unmarshal number into field Vnodeinfo.index"},
      {R"({"index":18446744073709551616})", "json: cannot unmarshal number into field Vnodeinfo.index"},
      {R"({"index":"1"})", "json: cannot unmarshal string into field Vnodeinfo.index"},
      {R"({"nid":"YWJ"})", "json: illegal base64 data in field Vnodeinfo.nid"},
      {R"({"vid":"YW=j"})", "json: illegal base64 data in field Vnodeinfo.vid"},
      {R"({"vid":[97]})", "json: cannot unmarshal array into field Vnodeinfo.vid"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = ParseVnodeinfoJson(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An empty text, an unclosed object, a trailing comma and a second value after the first all
  // count as bad syntax. Here the error itself is compared, not just its message.
  for (const char* text : {"", "{", R"({"nid":"YWJj",})", "{} {}"}) {
    SCOPED_TRACE(text);
    auto r = ParseVnodeinfoJson(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), protort::kErrJsonSyntax);
  }

  // The ring record's own members.
  auto ring = ParseVnodeinfoSJson(R"({"ADDR":"10.0.0.1","tcpPort":1,"QuicPort":2,"wsport":3,"vid":"YWJj"})");
  ASSERT_TRUE(ring) << ring.error().message();
  EXPECT_EQ(ring->Addr, "10.0.0.1");
  // Each port gets its own decimal place, 1 + 20 + 300, so two swapped ports would change the sum.
  EXPECT_EQ(ring->TcpPort + ring->QuicPort * 10 + ring->WsPort * 100, 321u);
  EXPECT_EQ(ring->Vid, "abc");
  // Both record types share one reader, so the record name in the message must follow the type
  // being read.
  EXPECT_EQ(ParseVnodeinfoSJson(R"({"addr":5})").error().message(),
            "json: cannot unmarshal number into field VnodeinfoS.addr");
  EXPECT_EQ(ParseVnodeinfoSJson(R"({"wsport":-3})").error().message(),
            "json: cannot unmarshal number into field VnodeinfoS.wsport");
  EXPECT_EQ(ParseVnodeinfoSJson("[1]").error().message(), "json: cannot unmarshal array into record VnodeinfoS");
}

// An age of 59 s is under the limit of 60 s, and one more second reaches it exactly. FlashTime
// starts the age again from 0, after which one nanosecond short of the limit is still in time.
TEST(VnodeinfoTimeout, ExactlyTheLimitCountsAsExpired) {
  testing::FakeMonoClock clock;
  VnodeinfoTimeout t(testing::Info(5), clock.Now());
  clock.Advance(59s);
  EXPECT_FALSE(t.CheckTimeout(60s, clock.Now()));
  clock.Advance(1s);
  EXPECT_TRUE(t.CheckTimeout(60s, clock.Now()));
  t.FlashTime(clock.Now());
  EXPECT_FALSE(t.CheckTimeout(60s, clock.Now()));
  clock.Advance(60s - 1ns);
  EXPECT_FALSE(t.CheckTimeout(60s, clock.Now()));
  // The refresh time is not part of the encoded record.
  EXPECT_EQ(t.Proto(), testing::Info(5).Proto());
}

}  // namespace
}  // namespace rive2duraz::virtual_node
