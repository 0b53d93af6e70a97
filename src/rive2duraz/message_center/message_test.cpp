/*
 * Checks the hashing and wire encoding of messages and the lookup of cached broadcasts, against
 * fixed hex vectors and against the generated records' own encoding. The helpers build messages
 * with fixed head fields, so a hash depends on the content, the counter values and the fake clock.
 * Hash tests run a request through BuildHash and feed its identity into BuildReplyHash. Wire tests
 * pass encoded halves to ParserMessageProto and then decode the body with a separate
 * ParserContentProto call. The cache test changes a process-wide generation counter and puts it
 * back at the end.
 */
#include "rive2duraz/message_center/message.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/message_center/message_cache.h"
#include "utils/hex.h"

namespace rive2duraz::message_center {
namespace {

using engine::testing::FakeClock;

// Expected values come from message_vectors.py.
constexpr std::string_view kRequestHash = "b89b27421fd0943bf2294b4c2154814d1c64d19ede8f6fd27f033a4ac28c0d2d";
constexpr std::string_view kReplyHash = "a7a0bfc3aded92d784c7ff427b600e526ec13a3e9b340f0c1bfacab7f2f47c55";
// Belongs to the 32-byte hash 00 to 1f under generation 7, the inputs used by
// KeyBytesMatchIndependentVector.
constexpr std::string_view kCacheKey =
    "00080000000000000bba000800000000000000070020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// These fields are part of the hashed record, so changing one breaks the fixed hash vectors. The
// two super ids stay unset, which the CheckHead assertions rely on.
go_protos::MessageHead VectorHead() {
  go_protos::MessageHead h;
  h.RecvId = std::string(32, '\x11');
  h.Sender = std::string(32, '\x22');
  h.Accurate = true;
  h.SenderMachineID = "m1";
  return h;
}

// With sendRand left at 0, BuildHash draws a counter value itself and the hash cannot be
// predicted. A comparison with a fixed vector therefore passes a nonzero value, such as 5.
Message Request(std::string content, uint64_t sendRand = 0) {
  Message m;
  m.Head = VectorHead();
  m.Body.emplace();
  m.Body->MessageId = 706;
  m.Body->Content = std::move(content);
  m.Body->SendRand = sendRand;
  return m;
}

TEST(MessageHash, RequestAndReplyMatchIndependentVectors) {
  FakeClock clock;  // 1700000000
  Message req = Request("hi", 5);
  req.BuildHash(clock);
  EXPECT_EQ(utils::HexEncode(req.Body->GetHash()), kRequestHash);
  EXPECT_EQ(req.Body->CreateTime, 1700000000u);
  EXPECT_EQ(req.Body->RecvRand, 0u);

  // The reply is built 100 seconds later so that the copied CreateTime (1700000000) and the new
  // ReplyTime (1700000100) can be told apart.
  clock.Advance(std::chrono::seconds(100));
  Message rep;
  rep.Head = VectorHead();
  rep.Body.emplace();
  rep.Body->MessageId = 706;
  rep.Body->Content = "ok";
  // A preset nonzero value keeps the reply hash reproducible; left at zero it would be drawn from
  // the counter.
  rep.Body->RecvRand = 9;
  rep.BuildReplyHash(req.Body->CreateTime, req.Body->GetHash(), req.Body->SendRand, clock);
  EXPECT_EQ(utils::HexEncode(rep.Body->GetReplyHash()), kReplyHash);
  EXPECT_EQ(rep.Body->GetHash(), req.Body->GetHash());
  EXPECT_EQ(rep.Body->CreateTime, req.Body->CreateTime);
  EXPECT_EQ(rep.Body->SendRand, 5u);
  EXPECT_EQ(rep.Body->ReplyTime, 1700000100u);

  // A second call changes nothing.
  const go_protos::MessageBody before = *rep.Body;
  // The clock and all arguments now differ from the first call, so an overwritten field would show
  // in the comparison.
  clock.Advance(std::chrono::seconds(5));
  rep.BuildReplyHash(1, "other", 77, clock);
  EXPECT_EQ(*rep.Body, before);
}

// Head, content and second are equal for both twins, so the drawn SendRand is what has to separate
// their hashes.
TEST(MessageHash, SameSecondTwinsDifferAndGivenHashIsKept) {
  FakeClock clock;
  Message a = Request("same");
  Message b = Request("same");
  a.BuildHash(clock);
  b.BuildHash(clock);
  EXPECT_NE(a.Body->SendRand, b.Body->SendRand);
  EXPECT_NE(a.Body->GetHash(), b.Body->GetHash());
  EXPECT_EQ(a.Body->GetHash().size(), 32u);

  // A message that carries a hash keeps its whole identity.
  Message given = Request("x");
  given.Body->Hash = std::string(32, 'h');
  given.Body->CreateTime = 12;
  given.Body->SendRand = 3;
  given.Body->RecvRand = 4;
  clock.Advance(std::chrono::seconds(1));
  given.BuildHash(clock);
  EXPECT_EQ(given.Body->GetHash(), std::string(32, 'h'));
  EXPECT_EQ(given.Body->CreateTime, 12u);
  EXPECT_EQ(given.Body->SendRand, 3u);
  EXPECT_EQ(given.Body->RecvRand, 4u);

  // A fresh reply draws its own counter value, and its hash is not the request's.
  Message rep = Request("r");
  rep.BuildReplyHash(a.Body->CreateTime, a.Body->GetHash(), a.Body->SendRand, clock);
  // Both values come from one rising counter and the reply draws later than b did, so its value
  // must be greater.
  EXPECT_GT(rep.Body->RecvRand, b.Body->SendRand);
  EXPECT_NE(rep.Body->GetReplyHash(), a.Body->GetHash());
}

// The hashed encoding is written from the parts in place; it must be the
// record {Head, Body, DataPlus}'s own encoding, lengths of several bytes
// included.
TEST(MessageWire, TheHashedEncodingIsTheWholeRecords) {
  struct Case {
    const char* what;
    Message m;
  };
  Message bodyless;
  bodyless.Head = VectorHead();
  // A protobuf length holds 7 bits per byte: 70000 takes three bytes, while the 200 and 300 used
  // below take two.
  Message big = Request(std::string(70000, 'c'), 3);
  big.Head.RecvProxyId = std::string(200, 'p');
  Message plus = Request("x");
  plus.DataPlus = std::string(300, 'd');
  Message emptyPlus = Request("x");
  emptyPlus.DataPlus = "";
  Case cases[] = {
      {"empty", Message{}},
      {"no body", bodyless},
      {"short", Request("hi", 5)},
      {"long content and head", big},
      {"data plus", plus},
      {"empty data plus", emptyPlus},
  };
  for (Case& c : cases) {
    go_protos::Message whole;
    whole.Head = c.m.Head;
    // An absent body must encode like a default one, and an empty DataPlus like an absent one, so
    // the reference record is built that way.
    whole.Body = c.m.Body ? *c.m.Body : go_protos::MessageBody{};
    if (c.m.DataPlus && !c.m.DataPlus->empty()) whole.DataPlus = *c.m.DataPlus;
    EXPECT_EQ(utils::HexEncode(c.m.Proto()), utils::HexEncode(whole.Marshal())) << c.what;
  }
}

TEST(MessageWire, EmptyRecordAndRoundTrips) {
  Message empty;
  // Head (tag 0a) and Body (tag 12) are written with length 00 even when empty, while DataPlus is
  // left out.
  EXPECT_EQ(utils::HexEncode(empty.Proto()), "0a001200");
  EXPECT_EQ(HeadProto(empty.Head), "");

  // Empty ids count as absent: they are not encoded.
  go_protos::MessageHead h;
  h.RecvId = "";
  h.Sender = "";
  EXPECT_EQ(HeadProto(h), "");

  Message m = Request("payload", 8);
  m.BuildHash();
  m.Head.SearchVnodeEndId = std::string(32, '\x33');
  m.SelfVnodeId = std::string(32, '\x44');
  auto parsed = ParserMessageProto(HeadProto(m.Head), BodyProto(*m.Body), version_p2p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->msgid, version_p2p);
  EXPECT_EQ(parsed->Head, m.Head);
  // The first step decodes just the head; Body appears once ParserContentProto has run.
  EXPECT_FALSE(parsed->Body);
  EXPECT_TRUE(parsed->SelfVnodeId.empty());  // local only
  ASSERT_TRUE(parsed->ParserContentProto());
  EXPECT_EQ(*parsed->Body, *m.Body);
  EXPECT_EQ(parsed->DataPlus, BodyProto(*m.Body));  // kept for forwarding
}

TEST(MessageWire, ParsingEdgeCases) {
  // Empty extra data: a body of zeros without hashes or content.
  auto m = ParserMessageProto("", "", version_neighbor);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->ParserContentProto());
  ASSERT_TRUE(m->Body);
  EXPECT_EQ(m->Body->MessageId, 0u);
  EXPECT_FALSE(m->Body->Hash);
  EXPECT_FALSE(m->Body->Content);

  // An explicitly empty id on the wire (field 1, length 0) is dropped.
  auto e = ParserMessageProto(std::string("\x0a\x00", 2), "", version_p2p);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Head.RecvId);

  struct Case {
    std::string name;
    std::string head;
    std::string body;
    bool headOk;
    bool bodyOk;
  };
  // In the truncated head, the length says 5 bytes but one follows. In the bad varint, all ten
  // bytes after the tag carry the continuation bit, so the number has no end. The truncated body
  // announces 32 bytes and has one.
  const Case cases[] = {
      {"truncated head", std::string("\x0a\x05\x01", 3), "", false, true},
      {"bad head varint", std::string("\x38\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11), "", false, true},
      {"truncated body", "", std::string("\x22\x20\x01", 3), true, false},
      {"wrong wire type", "", std::string("\x0a\x00", 2), true, false},
  };
  for (const Case& c : cases) {
    auto p = ParserMessageProto(c.head, c.body, version_p2p);
    EXPECT_EQ(p.has_value(), c.headOk) << c.name;
    if (!p) continue;
    auto st = p->ParserContentProto();
    EXPECT_EQ(st.has_value(), c.bodyOk) << c.name;
    if (!st) {
      EXPECT_FALSE(p->Body) << c.name << ": unchanged on error";
    }
  }

  EXPECT_FALSE(CheckHead(VectorHead()));
  // Setting both super ids on the same head is enough to make CheckHead accept it.
  go_protos::MessageHead full = VectorHead();
  full.RecvSuperId = "s";
  full.SenderSuperId = "t";
  EXPECT_TRUE(CheckHead(full));
}

TEST(MessageCache, KeyBytesMatchIndependentVector) {
  std::string hash;
  for (int i = 0; i < 32; ++i) hash.push_back(static_cast<char>(i));
  auto key = MessageCacheKey(hash, 7);
  ASSERT_TRUE(key);
  EXPECT_EQ(utils::HexEncode(*key), kCacheKey);
  EXPECT_FALSE(MessageCacheKey("", 7));
}

TEST(MessageCache, FindsCurrentAndPreviousGenerationOnly) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("msgcache_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = OpenMessageCache(dir.string());
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(dir / "p2pmessage"));

  // This is a reference to shared state, so the old value is saved for tests that run later in the
  // process.
  auto& gen = CurBroadcastAddValue();
  const uint64_t saved = gen.load();
  gen = 1;
  go_protos::MessageMulticast rec;
  rec.Head = "head";
  rec.Body = "body";
  ASSERT_TRUE(AddMessageCache("h1", rec, **db));
  auto found = FindMessageCacheByHash("h1", **db);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, rec.Marshal());
  EXPECT_EQ(FindMessageCacheByHash("absent", **db).error(), utils::kErrNotFound);

  gen = 2;  // still found one generation later
  EXPECT_TRUE(FindMessageCacheByHash("h1", **db));
  gen = 3;  // gone after two
  auto gone = FindMessageCacheByHash("h1", **db);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), utils::kErrNotFound);
  // The stored key is the documented one.
  std::string raw;
  // Reads the database directly under the generation 1 key: ageing hides a record from the lookup
  // but does not delete it.
  ASSERT_TRUE((*db)->GetDB()->Get(leveldb::ReadOptions(), *MessageCacheKey("h1", 1), &raw).ok());
  EXPECT_EQ(raw, rec.Marshal());

  gen = saved;
  // The database is closed before its directory is deleted.
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rive2duraz::message_center
