/*
 * Checks the seen filter, the push table and both message handlers. The peer tests build records
 * with real keys, pass them straight to the handler and judge the outcome by the log lines, as the
 * handler returns nothing. The handler's filter belongs to the whole process, so content delivered
 * in one test may still count as seen in a later one; a case meant to get past it needs content of
 * its own.
 */
#include "zelbsdk/module/base/intake.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/wallet_testing.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/base/push_table.h"
#include "zelbsdk/module/base/state.h"

namespace zelbsdk::module::base {
namespace {

using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;

// m1 opens the first generation and a0 to a4998 fill it up to 5000 keys. a4999 then moves that
// generation to the older place, where m1 must still be found.
TEST(SeenFilter, RemembersRecentKeysAndStaysUsable) {
  SeenFilter f;
  EXPECT_FALSE(f.TestAndAdd("m1"));
  EXPECT_TRUE(f.TestAndAdd("m1"));
  // Remembered for a generation's worth of later keys.
  for (size_t i = 0; i < SeenFilter::kGenerationSize; ++i) f.TestAndAdd("a" + std::to_string(i));
  EXPECT_TRUE(f.TestAndAdd("m1"));
  // After a million distinct keys new ones are still taken as new.
  for (int i = 0; i < 1000000; ++i) f.TestAndAdd("b" + std::to_string(i));
  int falseSeen = 0;
  for (int i = 0; i < 1000; ++i) falseSeen += f.TestAndAdd("fresh" + std::to_string(i)) ? 1 : 0;
  // At a false-positive rate under 1% fewer than ten of the thousand are expected, so twenty
  // leaves room. The hashes have fixed starting values, so the count is the same on each run.
  EXPECT_LT(falseSeen, 20);
}

// The value 2 at the end shows two things at once: the second handler took the place of the first,
// and the refused null one left it there.
TEST(PushTable, FilingReplacesAndRefusesAnEmptyHandler) {
  int which = 0;
  ASSERT_TRUE(RegisterRevMsgHandler(4, [&](std::span<const uint8_t>) -> ::utils::Status {
                which = 1;
                return {};
              }).has_value());
  ASSERT_TRUE(RegisterRevMsgHandler(4, [&](std::span<const uint8_t>) -> ::utils::Status {
                which = 2;
                return {};
              }).has_value());
  auto st = RegisterRevMsgHandler(4, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), kErrNoHandler);
  EXPECT_EQ(st.error().message(), "f 不能为空");
  auto h = FindRevMsgHandler(4);
  ASSERT_TRUE(h.has_value());
  (void)(*h)({});
  EXPECT_EQ(which, 2);
  EXPECT_FALSE(FindRevMsgHandler(5).has_value());
}

TEST(PushIntake, NothingRunsBeforeTheAreaExists) {
  // The test means something only while the process has no area, so it stops at once if one
  // exists.
  ASSERT_EQ(P2PArea(), nullptr);
  bool ran = false;
  // The command is filed and the push below is well formed, so neither an unknown command nor a
  // parse error can be what keeps the handler from running.
  ASSERT_TRUE(RegisterRevMsgHandler(9001, [&](std::span<const uint8_t>) -> ::utils::Status {
                ran = true;
                return {};
              }).has_value());
  go_protos::ToSdkOnlineMsg push;
  push.Cmd = 9001;
  Message m;
  m.Body.emplace();
  m.Body->Content = push.Marshal();
  RevMsgHandlerNew(nullptr, {}, m);
  EXPECT_FALSE(ran);
}

// Collects the plain log's output in memory, joined without separators, for searching. The lock
// lets lines arrive from other threads.
struct Lines final : ::utils::LogSink {
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  // Returns a copy, so the caller can search it without holding the lock.
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// A peer: its Ed25519 and X25519 keys and the message 1000 it sends to the
// node, signed over the record with "sign" empty.
struct Sender {
  // Both key pairs follow from the seed, which makes a sender the same on each run. Seed 0x21
  // gives an Ed25519 seed of 32 bytes 0x21 and an X25519 private key of 32 bytes 0x28.
  explicit Sender(char seed) {
    ed = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
    dhPrivate.fill(static_cast<uint8_t>(seed + 7));
    auto pub = ::keystore::v1::crypto::X25519PublicKey(dhPrivate);
    dhPublic.assign(pub.begin(), pub.end());
  }
  std::string Content(const std::string& plain, const std::string& nodeDhPublic) const {
    utils::P2PMessage msg;
    msg.Type = 5;
    msg.From = rive2duraz::nodestore::address::B58String(rive2duraz::nodestore::BuildAddr(ed.public_key));
    msg.EDPuk = ::utils::HexEncode(ed.public_key);
    msg.CurPuk = ::utils::HexEncode(dhPublic);
    // The node reaches the same secret from the other side, with its own private key and the
    // CurPuk sent here.
    const std::string shared = crypt::KeyExchange(std::string(dhPrivate.begin(), dhPrivate.end()), nodeDhPublic);
    msg.Message = ::utils::HexEncode(crypt::encryptCBC(plain, shared).value());
    // The handler does not compare the time with a clock, so a fixed value will do.
    msg.Time = 1700000000;
    // Signing comes last because the signature covers the record as it then stands; a field set
    // afterwards would break it.
    return Sign(msg);
  }
  // Takes the record by value, so a test can alter a copy and sign it again. Such a variant then
  // fails at the check it is aimed at and not merely for a stale signature.
  std::string Sign(utils::P2PMessage msg) const {
    msg.Sign = ::utils::HexEncode(crypt::Sign(ed.private_key, msg.SigningJson()));
    return msg.Json();
  }
  ::keystore::v1::crypto::Ed25519Keys ed;
  ::keystore::v1::crypto::Bytes32 dhPrivate{};
  std::string dhPublic;
};

// Gives each test a key store in a directory of its own and catches the plain log. The key store,
// its password and the log sink are process-wide, so the tests of this fixture cannot run side by
// side in one process.
class PeerMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ImPassWord = "impwd-test";
    // Static, so that it outlives the key store it is given to.
    static ::keystore::v2::testing::CountingStretch stretch;
    KStore = keystore::NewKstore(dir.path() + "/wallet.bin", "ZELB", "pwd", config::ImPassWord, stretch.stretch).value();
    auto dh = KStore->Wallet->GetKeystoreUse().value()->GetDhAddrKeyPair(config::ImPassWord).value();
    // The node's public exchange key, which a sender needs to encrypt for it.
    nodeDh.assign(dh.PublicKey.bytes.begin(), dh.PublicKey.bytes.end());
    ::utils::StdLog().SetSink(stdLines);
  }
  // The sink goes back to stderr before the fixture is destroyed, since the log would otherwise
  // keep writing to a member that is gone.
  void TearDown() override {
    ::utils::StdLog().SetSink(::utils::StderrSink());
    KStore.reset();
  }
  // Calls the handler directly on the test's thread, so its log lines are complete on return. It
  // does not read the controller or the packet, hence the null and the empty value.
  static void Deliver(const std::string& content) {
    Message m;
    m.Body.emplace();
    m.Body->Content = content;
    RecvMsgHandler(nullptr, {}, m);
  }

  ::utils::testutil::TempDir dir{"intake"};
  std::string nodeDh;
  Lines stdLines;
};

TEST_F(PeerMessage, RowsOfTheSignedPeerMessage) {
  const Sender alice('\x21');
  const Sender bob('\x22');
  const std::string valid = alice.Content("hello", nodeDh);
  auto parsed = utils::ParseP2PMessage(valid).value();

  // The altered key field is covered by a fresh signature from alice. Cutting it to 62 hex digits
  // leaves 31 bytes, which the length check turns down.
  auto withEdpuk = [&](std::string edpukHex) {
    auto m = parsed;
    m.EDPuk = std::move(edpukHex);
    return alice.Sign(m);
  };
  // The signature is good and made by the key in the record, but the address is bob's: only the
  // ownership check can refuse it.
  auto otherFrom = [&] {
    auto m = parsed;
    m.From = utils::ParseP2PMessage(bob.Content("x", nodeDh)).value().From;
    return alice.Sign(m);
  };
  // Not a whole number of cipher blocks, so it never decrypts: random
  // blocks under a random key end in valid padding about once in 256.
  auto badCipher = [&] {
    auto m = parsed;
    m.Message = ::utils::HexEncode(std::string(33, '\x01'));
    return alice.Sign(m);
  };
  // Written out without signing again, which would fill the field.
  auto emptySign = [&] {
    auto m = parsed;
    m.Sign = "";
    return m.Json();
  };
  struct Row {
    const char* name;
    std::string content;
    const char* line;  // expected overlay-log line, "" none
    bool stdLine;      // "mess sign is empty" on the plain log
  };
  const Row rows[] = {
      {"valid", valid, "", false},
      {"not a record", "not json", "parse mess error", false},
      {"empty sign", emptySign(), "", true},
      {"31-byte edpuk", withEdpuk(parsed.EDPuk.substr(0, 62)), "data sign error", false},
      {"from of another key", otherFrom(), "data sign error", false},
      {"payload not decryptable", badCipher(), "data decrypt error: ", false},
  };
  // Each row checks the whole list, so it also proves that the other errors stayed away. No row
  // expects the key exchange error; it is here to show that it does not occur.
  const char* errorLines[] = {"parse mess error", "data sign error", "key exchange error", "data decrypt error"};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    stdLines.text.clear();
    Deliver(r.content);
    for (const char* e : errorLines) {
      // The expected line is matched by its beginning, because the decrypt error goes on with a
      // reason. An empty expectation starts with none of these, so all counts must be zero.
      if (std::string_view(r.line).starts_with(e)) {
        EXPECT_EQ(log.Count(e), 1) << log.Text();
      } else {
        EXPECT_EQ(log.Count(e), 0) << log.Text();
      }
    }
    EXPECT_EQ(stdLines.Text().find("mess sign is empty") != std::string::npos, r.stdLine) << stdLines.Text();
    // The same content again: filtered, no line at all.
    LogCapture again;
    stdLines.text.clear();
    Deliver(r.content);
    for (const char* e : errorLines) EXPECT_EQ(again.Count(e), 0);
    EXPECT_EQ(stdLines.Text(), "");
  }
}

// A million fillers pass through the handler's own filter, which is 200 generations of 5000 keys.
TEST_F(PeerMessage, NewMessagesAreCheckedAfterAMillionOthers) {
  for (int i = 0; i < 1000000; ++i) FilterOnLineMsg().TestAndAdd("filler" + std::to_string(i));
  const Sender carol('\x23');
  // Silence could also mean that the filter dropped the message. The undecryptable one therefore
  // goes first: its error line proves that it got through.
  auto m = utils::ParseP2PMessage(carol.Content("late", nodeDh)).value();
  m.Message = ::utils::HexEncode(std::string(17, '\x02'));  // never decrypts, as above
  LogCapture log;
  Deliver(carol.Sign(m));
  EXPECT_EQ(log.Count("data decrypt error"), 1) << log.Text();
  LogCapture valid;
  Deliver(carol.Content("late and whole", nodeDh));
  EXPECT_EQ(valid.Count("error"), 0) << valid.Text();
}

}  // namespace
}  // namespace zelbsdk::module::base
