/*
 * Plays a sending and a receiving double ratchet session against each other in memory and checks
 * sealed bytes against known answers, plaintext after in-order, late and replayed delivery, and
 * the error text of refused messages. Pipes builds both sessions from one set of fixed keys and
 * repeatable random sources, so a message sealed by one Pipes object opens in another.
 * ExpectFailUnchanged compares a Snapshot of state and skipped-key store taken before and after a
 * refusal. The order of calls within a test matters, because a successful decryption moves the
 * receiving chain or takes a key out of the store.
 */
#include "rive2duraz/message_center/security_signal/doubleratchet/session_he.h"

#include <gtest/gtest.h>

#include "rive2duraz/message_center/security_signal/doubleratchet/test_keys.h"
#include "utils/hex.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {
namespace {

namespace dh = keystore::adapter::crypto::dh;

// Known answers come from ratchet_vectors.py (python3-cryptography).

Option Random(RandomSource r) { return WithCrypto(CryptoWith(std::move(r))); }

// Everything a decryption may change, as text, with the stored keys.
std::string Snapshot(const SessionHE& session) {
  const State& s = session.state();
  // Keys go in as raw bytes and may contain digit characters, so a slash closes each counter;
  // without it a change in a counter could be hidden by the key bytes that follow it.
  std::string out = Raw(s.DHr) + Raw(s.DHs.PublicKey) + Raw(s.DHs.PrivateKey) + Raw(s.RootCh.CK) + Raw(s.SendCh.CK) +
                    std::to_string(s.SendCh.N) + "/" + Raw(s.RecvCh.CK) + std::to_string(s.RecvCh.N) + "/" +
                    std::to_string(s.PN) + "/" + Raw(s.HKr) + Raw(s.NHKr) + Raw(s.HKs) + Raw(s.NHKs) + "/" +
                    std::to_string(s.KeysCount) + "/";
  // The result needs a name: a range-for over the dereferenced temporary would walk a map that is
  // already destroyed.
  const auto all = s.MkSkipped->All();
  for (const auto& [hk, byNumber] : *all) {
    out += Raw(hk);
    for (const auto& [nr, mk] : byNumber) out += std::to_string(nr) + ":" + Raw(mk);
  }
  return out;
}

size_t StoredKeys(const SessionHE& session) {
  // Adds up the keys under all header keys, since after a ratchet step the store can hold keys of
  // more than one chain.
  size_t n = 0;
  const auto all = session.state().MkSkipped->All();
  for (const auto& [hk, byNumber] : *all) n += byNumber.size();
  return n;
}

// A send pipe and its receive pipe over the vector keys.
struct Pipes {
  Key sk = Pattern(0x80), hka = Pattern(0xA0), nhkb = Pattern(0xC0);
  // Members are initialised in the order they are declared, so the keys and the pair must stay
  // above the two sessions that use them.
  KeyPair pair = *dh::GenerateKeyPair(Raw(Pattern(0xE0)));
  // This side brings its own pair, so the 0x55 source is first drawn on when a reply makes it take
  // a ratchet step.
  SessionHE send = *NewHE(sk, hka, nhkb, pair, {Random(Fixed(0x55))});
  // This side knows just the public half of the pair and makes a pair of its own while it is being
  // built, so the 0x77 source is used at once.
  SessionHE recv = *NewHEWithRemoteKey(sk, hka, nhkb, pair.PublicKey, {Random(Fixed(0x77))});

  // The text counts from 0 again in each call while the chain number runs on: after Send(1), the
  // messages of Send(2) read "msg 0" and "msg 1" but are numbers 1 and 2 in the chain.
  std::vector<MessageHE> Send(size_t n, std::string_view ad = {}) {
    std::vector<MessageHE> out;
    for (size_t i = 0; i < n; ++i) out.push_back(*send.RatchetEncrypt("msg " + std::to_string(i), ad));
    return out;
  }
};

// Seals the plaintext and checks both parts against the known answers.
MessageHE ExpectSealed(SessionHE& s, const std::string& plaintext, std::string_view ad, std::string_view wantHeader,
                       std::string_view wantBody) {
  auto m = s.RatchetEncrypt(plaintext, ad);
  EXPECT_TRUE(m) << m.error();
  // An ASSERT macro returns without a value and can't be used in a function that returns one, so a
  // failed seal is reported above and an empty message is handed back.
  if (!m) return {};
  EXPECT_EQ(utils::HexEncode(m->Header), wantHeader) << plaintext;
  EXPECT_EQ(utils::HexEncode(m->Ciphertext), wantBody) << plaintext;
  EXPECT_EQ(m->Header.size(), kEncryptedHeaderSize);
  EXPECT_EQ(m->Ciphertext.size(), plaintext.size() + kSealOverhead);
  return *m;
}

// Decrypts with empty associated data, so the message must have been sealed with none. A failed
// ASSERT leaves this helper but not the calling test, which goes on with its next line.
void ExpectPlain(SessionHE& s, const MessageHE& m, const std::string& want) {
  auto got = s.RatchetDecrypt(m, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, want);
}

void ExpectFailUnchanged(SessionHE& s, const MessageHE& m, const std::string& wantError) {
  // Taken before the attempt, so that a counter, a chain key or a stored key changed by the
  // refused message shows up as a difference afterwards.
  const std::string before = Snapshot(s);
  auto got = s.RatchetDecrypt(m, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), wantError);
  EXPECT_EQ(Snapshot(s), before);
}

TEST(SessionHE, SendPipeKnownAnswersAndReceiveInAndOutOfOrder) {
  Pipes p;
  const char* want[][2] = {
      {"e7ae9cee8a96b4d1dc468a2ff72707303488fc57c82f18ffca86fb9ec8167bc5884616c3f68fbcfedb54603e474a091d7efaf552a41"
       "2f0fda7a8fd0349ea748ed7535f1b4a09bf2d3c14464d9ae88fde16e2061bc00482a4",
       "5b78c408b558fa6a1968fea45320902c63ad9f34ee7d234442351e321b1146b5e39729a0db1f9df989e903e645754986c011"},
      {"e7ae9cee8a96b4d1dc468a2ff72707303588fc57c82f18ffca86fb9ec8167bc5884616c3f68fbcfedb54603e474a091d7efaf552a41"
       "2f0fdb130bfe6f61e4b82f3f8525f0f935d91d8986bdd36566e13ba230a3b463fe7ca",
       "7fcb09bf8e0c2c454fa70a6fad81ab8c51b7b53da71e1a1b1d78909544a1e3b2694faca148b2b489554a30648c66bb4a7ef9"},
      {"e7ae9cee8a96b4d1dc468a2ff72707303688fc57c82f18ffca86fb9ec8167bc5884616c3f68fbcfedb54603e474a091d7efaf552a41"
       "2f0fd320474da2a474fe760de9099a4a0add0602df56ca92301e09234dda86dafd496",
       "eb9b4a767c4e09a3bf4b1284085a0ce34b8eb541b71889693dec6ba7ae442d4d34cee7accfa9739aa1ccd7e2b4fa64a1660a"},
  };
  std::vector<MessageHE> sent;
  // The number in the header goes up by one per message, and so both the sealed header and the
  // body differ from row to row although the header key stays the same.
  for (int i = 0; i < 3; ++i)
    sent.push_back(ExpectSealed(p.send, "m" + std::to_string(i), "ctx", want[i][0], want[i][1]));
  EXPECT_EQ(p.send.state().SendCh.N, 3u);
  EXPECT_EQ(p.send.state().PN, 0u);

  // In order: no ratchet step, nothing skipped.
  for (int i = 0; i < 3; ++i) {
    auto got = p.recv.RatchetDecrypt(sent[i], "ctx");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "m" + std::to_string(i));
  }
  EXPECT_EQ(p.recv.state().RecvCh.N, 3u);
  // HKr still equals the first shared header key because nothing in this direction has caused a
  // ratchet step yet.
  EXPECT_EQ(p.recv.state().HKr, p.hka);
  EXPECT_EQ(StoredKeys(p.recv), 0u);

  // Out of order on a fresh receive pipe; the associated data must match.
  Pipes q;
  // The wrong associated data must fail without using up message 2: the loop below starts with
  // that same message on the same session.
  EXPECT_FALSE(q.recv.RatchetDecrypt(sent[2], "other"));
  // Message 2 comes first, so the keys of 0 and 1 are put in the store; the next two rounds take
  // them out again, which leaves the store empty after the loop.
  for (int i : {2, 0, 1}) {
    auto got = q.recv.RatchetDecrypt(sent[i], "ctx");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "m" + std::to_string(i));
  }
  EXPECT_EQ(StoredKeys(q.recv), 0u);

  auto empty = p.send.RatchetEncrypt("", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Ciphertext.size(), kSealOverhead);
  // This is number 3 of the chain and p.recv stands at 3, so it is simply the next message. It was
  // sealed without associated data, unlike the three before it, as that input belongs to the
  // single message.
  ExpectPlain(p.recv, *empty, "");
}

TEST(SessionHE, RatchetStepsBothWaysKnownAnswers) {
  Pipes p;
  // Brings the sending chain of p.send to length 3, the number that the first step below expects
  // to find in PN.
  for (const auto& m : p.Send(3)) ASSERT_TRUE(p.recv.RatchetDecrypt(m, {}));

  // Each side answers the other, so each decryption is a ratchet step: the
  // receive pipe with its own ratchet key (from the 0x77 source) under the
  // shared first header key, then the send pipe with a new pair (0x55) under
  // the next header key and PN = 3.
  struct Step {
    SessionHE* from;
    SessionHE* to;
    std::string text, header, body;
    Key toHKr;      // the receiver's header key afterwards
    uint32_t toPN;  // the length of the receiver's sending chain before the step
  };
  const Step steps[] = {
      {&p.recv, &p.send, "r0",
       "e7ae9cee8a96b4d1dc468a2ff72707303488fc57c82f18ffa51bc7e022cbb57643e3f7e4c0773204e124d496db5ebd8c29d5f10f"
       "efe37f835188dd11697ddece28dde82c8b9d0fa7915334f38194a174af3cafc8c5dda455",
       "0c8d44c85a93ce900bcc62d53faad271fc3c0b8804558e750db9aef7ac10e461778ccf44ad87304ac12b99a60ff763d6e214", p.hka,
       3},
      {&p.send, &p.recv, "a3",
       "dba26dbd6a42ec09a36b60a1b5184a5f83516a4db74104b4ecf00696f269314169b67b5df4825f6a56bf3c200c4a4c8575bd456d"
       "3066fb684b11190906d7902d2b79b54d7a4b1f55acdbda2402820a57d74a2eb84ef8f373",
       "3f16c92cc04c1c96be89f34b01bf5413b3785def05b6ff42f08acb24e894b8bc54f54468fb2f5fd8e85ea7bc9aafcfea7d4c", p.nhkb,
       1},
  };
  for (const auto& st : steps) {
    MessageHE m = ExpectSealed(*st.from, st.text, {}, st.header, st.body);
    ExpectPlain(*st.to, m, st.text);
    // Receiving a new ratchet key moves the next header key into HKr. For the send pipe that is
    // hka, with which NewHE filled NHKr; for the receive pipe it is nhkb.
    EXPECT_EQ(st.to->state().HKr, st.toHKr) << st.text;
    EXPECT_EQ(st.to->state().PN, st.toPN) << st.text;
    // The step starts a new receiving chain at 0 and the message just opened is its first, hence 1
    // and not the count carried over from the old chain.
    EXPECT_EQ(st.to->state().RecvCh.N, 1u) << st.text;
  }
  // The same step that renewed the receiving side also moved the next sending header key up into
  // HKs, so what p.send seals from now on has its header under nhkb.
  EXPECT_EQ(p.send.state().HKs, p.nhkb);
}

TEST(SessionHE, RatchetStepStoresTheRestOfThePreviousChain) {
  Pipes p;
  auto sent = p.Send(4);
  ASSERT_TRUE(p.recv.RatchetDecrypt(sent[0], {}));
  auto reply = p.recv.RatchetEncrypt("r0", {});
  // The send pipe has to open the reply before it seals again: encrypting performs no ratchet
  // step, so without this the next message would still belong to the old chain.
  ExpectPlain(p.send, *reply, "r0");
  auto after = p.send.RatchetEncrypt("after", {});  // PN = 4, new chain
  // Messages 1 to 3 of the old chain are skipped under the old header key.
  ExpectPlain(p.recv, *after, "after");
  // The old chain had 4 messages and the receiver stood at 1, so numbers 1, 2 and 3 are kept: 4 -
  // 1 = 3.
  EXPECT_EQ(StoredKeys(p.recv), 3u);
  EXPECT_EQ(*p.recv.state().MkSkipped->Count(p.hka), 3u);
  // The current header keys have moved on, so these late messages are found through the header key
  // stored beside their message keys, in whatever order they come.
  for (int i : {3, 1, 2}) ExpectPlain(p.recv, sent[i], "msg " + std::to_string(i));
  EXPECT_EQ(StoredKeys(p.recv), 0u);
}

TEST(SessionHE, SkipToFiveThenTwoThenTwoAgain) {
  Pipes p;
  auto sent = p.Send(6);
  ExpectPlain(p.recv, sent[5], "msg 5");
  auto all = *p.recv.state().MkSkipped->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, p.hka);
  EXPECT_EQ(all.begin()->second.size(), 5u);  // 0 to 4
  // Counts keys ever skipped, so unlike the number of stored keys it does not fall when a late
  // message uses one up.
  EXPECT_EQ(p.recv.state().KeysCount, 5u);

  ExpectPlain(p.recv, sent[2], "msg 2");
  EXPECT_EQ(StoredKeys(p.recv), 4u);
  // The star unwraps the result of the call; what is tested is the optional inside, empty because
  // message 2 has used its key.
  EXPECT_FALSE(*p.recv.state().MkSkipped->Get(p.hka, 2));

  // The chain stands at 6 and key 2 has left the store, so number 2 lies behind the chain with
  // nothing to open it.
  ExpectFailUnchanged(p.recv, sent[2],
                      "can't skip current chain message keys: bad until: probably an out-of-order message that was "
                      "deleted");
  // A replay of an in-order message falls under the same words.
  ExpectFailUnchanged(p.recv, sent[5],
                      "can't skip current chain message keys: bad until: probably an out-of-order message that was "
                      "deleted");
  ExpectPlain(p.recv, sent[4], "msg 4");
}

TEST(SessionHE, SkipOfAThousandPassesAndOfAThousandAndOneFails) {
  Pipes p;
  // Gives numbers 0 to 1004, just enough to try one message beyond the limit after the first three
  // have been read.
  auto sent = p.Send(3 + 1002);
  for (int i = 0; i < 3; ++i) ExpectPlain(p.recv, sent[i], "msg " + std::to_string(i));
  const uint32_t n = p.recv.state().RecvCh.N;
  ASSERT_EQ(n, 3u);

  // With the chain at 3, message 1004 would pass over 3 to 1003, which is 1001 keys. Message 1003
  // below passes over 3 to 1002, exactly the 1000 that MaxSkip allows.
  ExpectFailUnchanged(p.recv, sent[n + 1001], "can't skip current chain message keys: too many messages");
  ExpectPlain(p.recv, sent[n + 1000], "msg 1003");
  EXPECT_EQ(StoredKeys(p.recv), 1000u);
  // The state moved on, so the one that failed is now in reach.
  ExpectPlain(p.recv, sent[n + 1001], "msg 1004");
}

TEST(SessionHE, TamperedHeaderOrBodyFailsAndTheNextGenuineDecrypts) {
  Pipes p;
  auto sent = p.Send(4);
  ExpectPlain(p.recv, sent[0], "msg 0");
  ExpectPlain(p.recv, sent[2], "msg 2");  // message 1 now waits in the store

  struct Case {
    size_t message;
    std::string wantHeader;  // error for a flipped header byte
    std::string wantBody;    // error for a flipped body byte
  };
  const Case cases[] = {
      // Next in the chain.
      {3, "can't decrypt header: invalid header", "can't decrypt: invalid signature"},
      // Its key is stored: a bad body leaves the key in place.
      {1, "can't decrypt header: invalid header", "can't decrypt skipped message: invalid signature"},
  };
  for (const auto& c : cases) {
    const MessageHE& genuine = sent[c.message];
    for (size_t i = 0; i < genuine.Header.size(); ++i) {
      MessageHE bad = genuine;
      // One bit is flipped in one byte per round, so each position of the sealed header is shown
      // to be covered by its check, not just the tag or the text.
      bad.Header[i] ^= 0x80;
      ExpectFailUnchanged(p.recv, bad, c.wantHeader);
    }
    for (size_t i = 0; i < genuine.Ciphertext.size(); ++i) {
      MessageHE bad = genuine;
      bad.Ciphertext[i] ^= 0x80;
      ExpectFailUnchanged(p.recv, bad, c.wantBody);
    }
    MessageHE cut = genuine;
    // One byte shorter than the sealed form of an empty text, the smallest body there can be.
    cut.Ciphertext.resize(kSealOverhead - 1);
    ExpectFailUnchanged(p.recv, cut, c.wantBody);
    // Both parts are genuine but belong to different messages. The header's number selects the
    // message key, and the other body was sealed under another one.
    MessageHE swapped{genuine.Header, sent[c.message == 3 ? 1 : 3].Ciphertext};
    ExpectFailUnchanged(p.recv, swapped, c.wantBody);
  }
  // After all the refused variants the real messages must still open: 3 as the next of the chain,
  // 1 with the key that has been waiting in the store.
  ExpectPlain(p.recv, sent[3], "msg 3");
  ExpectPlain(p.recv, sent[1], "msg 1");
  EXPECT_EQ(StoredKeys(p.recv), 0u);
}

TEST(SessionHE, HeaderOfTheWrongLengthUnderAValidKey) {
  Pipes p;
  auto crypto = DefaultCrypto::Default();
  auto sent = p.Send(1);
  // Sealed with the real header key, so it passes decryption and is refused for its decoded length
  // alone.
  MessageHE odd{*crypto->Encrypt(p.hka, std::string(41, '\x01'), {}), sent[0].Ciphertext};
  ExpectFailUnchanged(p.recv, odd, "can't decrypt header: encoded message header must be 40 bytes, 41 given");

  // With a key stored under that header key the skipped-key search meets it
  // first; the text names the header key by a digest only.
  auto more = p.Send(2);
  // This one has chain number 2, because the single message sent earlier took number 0.
  ExpectPlain(p.recv, more[1], "msg 1");  // stores the keys of 0 and 1
  const std::string before = Snapshot(p.recv);
  // The exact text ends in a digest, so the start of it is compared here in place of a call to
  // ExpectFailUnchanged, which wants the whole message.
  auto got = p.recv.RatchetDecrypt(odd, {});
  ASSERT_FALSE(got);
  const std::string prefix =
      "can't decode header " + utils::HexEncode(std::string(41, '\x01')) + " for skipped message key under (sha256:";
  EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(got.error().message().find(utils::HexEncode(Raw(p.hka))), std::string::npos);
  EXPECT_EQ(Snapshot(p.recv), before);
}

TEST(SessionHE, ConstructionFailures) {
  const Key sk = Pattern(1), a = Pattern(2), b = Pattern(3);
  KeyPair pair = *dh::GenerateKeyPair(Raw(Pattern(4)));
  struct Case {
    const char* name;
    utils::Result<SessionHE> got;
    std::string want;
  };
  // Fails whatever the state is. In the receive case it stands second, behind an option that
  // succeeds, which shows that later options are applied too.
  Option failing = [](State&) -> utils::Status { return utils::Fail("bad option"); };
  Case cases[] = {
      {"zero key, send", NewHE(Key{}, a, b, pair), "sharedKey mustn't be empty"},
      {"zero key, receive", NewHEWithRemoteKey(Key{}, a, b, pair.PublicKey), "sharedKey mustn't be empty"},
      {"option", NewHE(sk, a, b, pair, {failing}), "failed to apply option: bad option"},
      {"option, receive", NewHEWithRemoteKey(sk, a, b, pair.PublicKey, {Random(Fixed(1)), failing}),
       "failed to apply option: bad option"},
      {"no random", NewHEWithRemoteKey(sk, a, b, pair.PublicKey, {Random(Failing())}),
       "can't generate key pair: couldn't generate privKey: no entropy"},
  };
  // SessionHE can't be copied, so the loop takes the cases by reference.
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(NewHE(Key{}, a, b, pair).error(), kErrEmptySharedKey);

  // Defaults.
  auto s = NewHE(sk, a, b, pair);
  ASSERT_TRUE(s);
  const State& st = s->state();
  EXPECT_EQ(st.MaxSkip, 1000u);
  EXPECT_EQ(st.MaxKeep, 2000u);
  EXPECT_EQ(st.MaxMessageKeysPerSession, 2000);
  EXPECT_EQ(st.RootCh.CK, sk);
  EXPECT_EQ(st.RecvCh.CK, sk);
  EXPECT_EQ(st.HKr, Key{});
  EXPECT_EQ(st.HKs, a);
  // The first shared header key waits in NHKr, not in HKr: the first message from the other side
  // then counts as a ratchet step, which moves it up.
  EXPECT_EQ(st.NHKr, a);
  EXPECT_EQ(st.NHKs, b);
}

TEST(SessionHE, RatchetStepWithoutRandomLeavesTheStateUnchanged) {
  Pipes p;
  // NewHE is given its pair and needs no random bytes, so building succeeds even with a failing
  // source. The reply then forces a ratchet step, and that is where a new pair is asked for.
  p.send = *NewHE(p.sk, p.hka, p.nhkb, p.pair, {Random(Failing())});
  auto reply = p.recv.RatchetEncrypt("r0", {});
  ExpectFailUnchanged(p.send, *reply,
                      "can't perform ratchet step: failed to generate dh pair: couldn't generate privKey: no entropy");
}

// Refuses one Put after `failAfter` good ones, then works again.
class FlakyStore final : public KeysStorage {
 public:
  explicit FlakyStore(int failAfter) : failAfter_(failAfter) {}
  utils::Result<SkippedKeys> All() override { return inner_.All(); }
  utils::Result<std::vector<Key>> HeaderKeys() override { return inner_.HeaderKeys(); }
  utils::Result<size_t> Count(const Key& hk) override { return inner_.Count(hk); }
  utils::Status DeleteMk(const Key& hk, uint64_t nr) override { return inner_.DeleteMk(hk, nr); }
  utils::Status DeleteOldMks(std::string_view id, uint64_t limit) override { return inner_.DeleteOldMks(id, limit); }
  utils::Result<std::optional<Key>> Get(const Key& hk, uint64_t nr) override { return inner_.Get(hk, nr); }
  utils::Status Put(std::string_view id, const Key& hk, uint64_t nr, const Key& mk, uint64_t seq) override {
    // With failAfter 2 the counter reads 2, 1, 0 on the first three calls, so the third is
    // refused. It is negative from then on and the later calls go through.
    if (failAfter_-- == 0) return utils::Fail("store full");
    return inner_.Put(id, hk, nr, mk, seq);
  }
  utils::Status TruncateMks(std::string_view id, int64_t max) override { return inner_.TruncateMks(id, max); }

 private:
  int failAfter_;
  KeysStorageInMemory inner_;
};

TEST(SessionHE, StoreThatRefusesAKeyLeavesTheStateUnchanged) {
  Pipes p;
  // No random source is given, so this session's own pair differs from run to run. That does no
  // harm here, as it just receives and no known answer depends on it.
  p.recv =
      *NewHEWithRemoteKey(p.sk, p.hka, p.nhkb, p.pair.PublicKey, {WithKeysStorage(std::make_shared<FlakyStore>(2))});
  auto sent = p.Send(5);
  // The third of four keys is refused: the first two are taken back.
  ExpectFailUnchanged(p.recv, sent[4], "failed to apply changes: store full");
  EXPECT_EQ(StoredKeys(p.recv), 0u);
  // Opening message 4 again stores the same four keys from the start, which works because the
  // first two were taken back and the store has stopped refusing.
  ExpectPlain(p.recv, sent[4], "msg 4");
  for (int i : {0, 1, 2, 3}) ExpectPlain(p.recv, sent[i], "msg " + std::to_string(i));
}

TEST(SessionHE, OldSkippedKeysAgeOut) {
  Pipes p;
  auto sent = p.Send(2501);
  // The way to 2500 is made in three jumps because one skip may pass over 1000 keys at most, and
  // this first one uses that limit fully.
  ExpectPlain(p.recv, sent[1000], "msg 1000");  // skips 0..999: sequence numbers 0..999
  ExpectPlain(p.recv, sent[2000], "msg 2000");  // skips 1001..1999: 1000..1998
  EXPECT_EQ(StoredKeys(p.recv), 1999u);
  ExpectPlain(p.recv, sent[2500], "msg 2500");  // skips 2001..2499: 1999..2497
  // 2498 keys ever skipped: sequence numbers up to 498 are gone.
  EXPECT_EQ(p.recv.state().KeysCount, 2498u);
  // Of 2498 keys, those numbered 0 to 498 are dropped, which is 499 of them: 2498 - 499 = 1999.
  // That it equals the count before the last jump is chance.
  EXPECT_EQ(StoredKeys(p.recv), 1999u);
  ExpectFailUnchanged(p.recv, sent[498],
                      "can't skip current chain message keys: bad until: probably an out-of-order message that was "
                      "deleted");
  // In the first jump sequence number and message number are the same, so 498 is the last message
  // that was lost and 499 the first that still opens.
  ExpectPlain(p.recv, sent[499], "msg 499");
  ExpectPlain(p.recv, sent[2499], "msg 2499");
}

}  // namespace
}  // namespace rive2duraz::message_center::security_signal::doubleratchet
