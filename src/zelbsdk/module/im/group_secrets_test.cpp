#include "zelbsdk/module/im/group_secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/chat/api/api.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/keystore/kstore.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/utils/local_store.h"
#include "keystore/v2/wallet_testing.h"

namespace zelbsdk::module::im {
namespace {

using testing::FakeNode;
using testing::GroupFixture;
using ::utils::HexDecode;
using ::utils::HexEncode;

std::string Hex(std::string_view h) { return *HexDecode(h); }

bool IsBase64Alphabet(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

TEST(GroupCipher, SecretsAndTextCipher) {
  const std::string a = generateNewPwd("");
  const std::string b = generateNewPwd("seed");
  const std::string c = generateNewPwd("seed");
  for (const auto& s : {a, b, c}) {
    EXPECT_EQ(s.size(), 32u);
    EXPECT_TRUE(IsBase64Alphabet(s)) << s;
  }
  EXPECT_NE(b, c) << "same seed, fresh randomness";

  const std::string key(32, 'k');
  EXPECT_EQ(AesEncrypt(std::string(16, 'x'), key)->size(), 64u);
  EXPECT_EQ(AesEncrypt("", key)->size(), 44u);
  EXPECT_EQ(*AesDecrypt(*AesEncrypt("secret", key), key), "secret");
  EXPECT_EQ(AesEncrypt("x", std::string(31, 'k')).error().message(), "密钥长度必须为 32 字节");
  EXPECT_EQ(AesDecrypt("AAAAAAAAAAAAAAAAAAAA", std::string(31, 'k')).error().message(), "密钥长度必须为 32 字节");
  // 20 Base64 characters decode to 15 bytes.
  EXPECT_EQ(AesDecrypt("AAAAAAAAAAAAAAAAAAAA", key).error().message(), "密文长度不足: 15--20");

  struct Case {
    const char* name;
    std::string data;
  };
  const Case refused[] = {
      {"empty", ""},
      {"n = 0", std::string(15, 'a') + '\0'},
      {"n = 17", std::string(31, 'a') + '\x11'},
      {"n > length", std::string("\x05\x05", 2)},
      {"unequal pad bytes", std::string(13, 'a') + "\x01\x03\x03"},
  };
  for (const auto& c : refused) {
    auto r = PKCS7UnPadding(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "加密数据错误") << c.name;
  }
  EXPECT_EQ(*PKCS7UnPadding(std::string(13, 'a') + "\x03\x03\x03"), std::string(13, 'a'));

  auto pair = GenerateCurve25519KeyPar();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.size(), 32u);
  EXPECT_EQ(pair->second.size(), 32u);
  EXPECT_EQ(crypt::KeyExchange(pair->first, std::string(32, '\x09')).size(), 32u);
}

class GroupStoreTest : public GroupFixture {};

TEST_F(GroupStoreTest, SaveRestartGetAndNotStoredPlain) {
  ASSERT_TRUE(secrets().SaveAppVerGS("G1", 1, "first-secret-text", true));
  ASSERT_TRUE(secrets().SaveAppVerGS("G1", 2, "second-secret-text", false));
  EXPECT_EQ(*secrets().GetAppVerGS("G1", 1), "first-secret-text");
  Restart();
  EXPECT_EQ(*secrets().GetAppVerGS("G1", 1), "first-secret-text");
  EXPECT_EQ(*secrets().GetAppVerGS("G1", 2), "second-secret-text");
  auto raw = node_->db->HGet("db_gsG1", ::utils::Int64ToBytes(1));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->find("first-secret-text"), std::string::npos);
  EXPECT_EQ((*raw)->size(), 32u);

  EXPECT_EQ(secrets().GetAppVerGS("G1", 3).error(), kErrDbValueEmpty);
  EXPECT_EQ(secrets().GetAppVerGS("", 1).error(), kErrGroupIdEmpty);
  EXPECT_EQ(secrets().GetAppVerGS("G1", 0).error(), kErrInputVerNotPositive);
  EXPECT_EQ(secrets().SaveAppVerGS("", 1, "x", true).error(), kErrGidEmpty);
  EXPECT_EQ(secrets().SaveAppVerGS("G1", 0, "x", true).error(), kErrVerNotPositive);
  EXPECT_EQ(secrets().SaveAppVerGS("G1", 1, "", true).error(), kErrGsEmpty);
  node_->keystore = false;
  EXPECT_EQ(secrets().SaveAppVerGS("G1", 1, "x", true).error(), kErrKeystoreNil);
  EXPECT_EQ(secrets().GetAppVerGS("G1", 1).error(), kErrKeystoreNil);
  node_->keystore = true;
  node_->db = nullptr;
  EXPECT_EQ(secrets().SaveAppVerGS("G1", 1, "x", true).error(), kErrDbNotInit);
  EXPECT_EQ(secrets().GetAppVerGS("G1", 1).error(), kErrDbNotInit);
}

// The stored form is AES-CBC with padding and no MAC: under a wrong key
// about one read in 200 still ends in valid padding and yields garbage.
// What holds every time is that the secret itself never comes out.
TEST_F(GroupStoreTest, AnotherNodeKeyCannotOpenTheStore) {
  ASSERT_TRUE(secrets().SaveAppVerGS("G1", 1, "first-secret-text", true));
  node_->dhPrivate = std::string(32, '\x42');
  Restart();
  auto read = secrets().GetAppVerGS("G1", 1);
  if (read) EXPECT_NE(*read, "first-secret-text");
}

TEST_F(GroupStoreTest, HighestVersionNeverDropsAcrossRestarts) {
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("unknown"), 0);
  secrets().saveGroupCacheMaxVarGsDb("G", 3);
  secrets().saveGroupCacheMaxVarGsDb("G", 2);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("G"), 3);
  Restart();
  secrets().saveGroupCacheMaxVarGsDb("G", 2);  // nothing cached yet: the stored 3 still counts
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("G"), 3);
  Restart();
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("G"), 3);
  secrets().saveGroupCacheMaxVarGsDb("G", 0);
  secrets().saveGroupCacheMaxVarGsDb("G", 5);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("G"), 5);
}

TEST_F(GroupStoreTest, RacingFirstSavesMakeOneStoreKey) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_TRUE(secrets().SaveAppVerGS("G" + std::to_string(i), i + 1, "s" + std::to_string(i), true));
    });
  }
  for (auto& t : threads) t.join();
  auto pub = node_->db->Get(config::DBGroupPubKey);
  ASSERT_TRUE(pub && *pub);
  EXPECT_EQ((*pub)->size(), 32u);
  EXPECT_EQ(**pub, secrets().GroupPubKey());
  // Racing saves of one group's versions never leave a lower highest version.
  threads.clear();
  for (int i = 32; i >= 1; --i) {
    threads.emplace_back([this, i] { EXPECT_TRUE(secrets().SaveAppVerGS("One", i, "v" + std::to_string(i), true)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("One"), 32);
  Restart();
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("One"), 32);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(*secrets().GetAppVerGS("G" + std::to_string(i), i + 1), "s" + std::to_string(i));
    EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("G" + std::to_string(i)), i + 1);
  }
}

TEST_F(GroupStoreTest, RacingMovesFromOneVersionShareTheNextSecret) {
  ASSERT_TRUE(secrets().SaveAppVerGS("Move", 4, std::string(32, '4'), true));
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([this, &got, i] {
      auto s = secrets().NextSecret("Move", 4, std::string(32, '4'));
      EXPECT_TRUE(s);
      if (s) got[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  const std::string five = *secrets().GetAppVerGS("Move", 5);
  EXPECT_EQ(five.size(), 32u);
  for (const auto& g : got) EXPECT_EQ(g, five);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("Move"), 4);
  node_->keystore = false;
  EXPECT_EQ(secrets().NextSecret("Move", 7, "").error(), kErrKeystoreNil);
}

TEST_F(GroupStoreTest, DistributionRecordEachMemberOpensItsOwn) {
  std::vector<FakeNode> members(3);
  std::vector<GroupMember> list;
  for (int i = 0; i < 3; ++i) {
    members[i].dhPrivate = std::string(32, static_cast<char>('a' + i));
    auto pub = ::keystore::v1::crypto::X25519PublicKey(*reinterpret_cast<const ::keystore::v1::crypto::Bytes32*>(members[i].dhPrivate.data()));
    list.push_back(testing::Member(std::string(32, static_cast<char>(i + 1)),
                                   HexEncode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32))));
  }
  auto rec = encryptAddGsBean("new-secret", "", &list);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Ver, 0);
  EXPECT_TRUE(rec->KeepGs.empty());
  ASSERT_EQ(rec->Updates.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& e = rec->Updates[i];
    EXPECT_EQ(e.ToPuk, rec->Updates[0].ToPuk);
    EXPECT_EQ(e.ToPuk.size(), 64u);
    EXPECT_EQ(e.Addr, rive2duraz::nodestore::address::B58String(list[i].GetMemberId()));
    auto key = members[i].KeyExchange(Hex(e.ToPuk));
    ASSERT_TRUE(key);
    EXPECT_EQ(*crypt::decryptCBC(e.UpdateGs, *key), "new-secret") << i;
  }

  auto bad = list;
  bad[1].CurPuk = "not hex";
  EXPECT_FALSE(encryptAddGsBean("new-secret", "", &bad));
  EXPECT_FALSE(encryptAddGsBean("new-secret", "", nullptr));
  auto keep = encryptAddGsBean("new-secret", std::string(32, 'o'), &list);
  EXPECT_EQ(*AesDecrypt(keep->KeepGs, std::string(32, 'o')), "new-secret");
}

// testdata/group_vectors.py
constexpr char kMemberPrivate[] = "65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384";
constexpr char kOneTimePublic[] = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
constexpr char kUpdateGs[] =
    "2cf4a5a5d4440f9c55dbd5cc252a5cc89b47db5cbc5c017ee9701bd59323438428f2d7282653eb31b9d32e38b0b2557b";
constexpr char kSecret[] = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
constexpr char kV3[] = "djNzZWNyZXRfdGhyZWVfMzJfYnl0ZXNf";
constexpr char kV4[] = "djRzZWNyZXRfZm91cl8zMl9ieXRlc19f";
constexpr char kKeepGs[] = "yMnKy8zNzs/Q0dLT1NXW16syaX7EeLgfVKh34GWmnO3Q2a+cCD43TdivYbOkXaAcniWrI6LqRsu6D071YRg9jA==";
constexpr char kOPwdHash[] = "30b28a9afaed27dec2c404a1419a9ed555d4d818c1a1ff7960ed1e9514df3d64";

TEST_F(GroupStoreTest, TakingInDistributionRecords) {
  node_->dhPrivate = Hex(kMemberPrivate);
  go_protos::GsModel rec;
  rec.Ver = 2;
  rec.Updates.push_back({});
  rec.Updates[0].Addr = "someone-else";
  auto& mine = rec.Updates.emplace_back();
  mine.Addr = node_->OwnB58();
  mine.ToPuk = kOneTimePublic;
  mine.UpdateGs = Hex(kUpdateGs);
  EXPECT_TRUE(secrets().decryptAddGs(&rec, "G"));
  EXPECT_EQ(*secrets().GetAppVerGS("G", 2), kSecret);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("G"), 2);
  EXPECT_FALSE(secrets().decryptAddGs(nullptr, "G"));

  // Another secret for a version the node holds is ignored.
  mine.UpdateGs = crypt::Encrypt(*node_->KeyExchange(Hex(kOneTimePublic)), "an-intruders-secret");
  EXPECT_TRUE(secrets().decryptAddGs(&rec, "G"));
  EXPECT_EQ(*secrets().GetAppVerGS("G", 2), kSecret);

  // No entry for the node: the kept secret under version 3 gives version 4.
  ASSERT_TRUE(secrets().SaveAppVerGS("K", 3, kV3, true));
  go_protos::GsModel keep;
  keep.Ver = 4;
  keep.KeepGs = kKeepGs;
  keep.Updates.push_back({});
  EXPECT_TRUE(secrets().decryptAddGs(&keep, "K"));
  EXPECT_EQ(*secrets().GetAppVerGS("K", 4), kV4);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("K"), 4);

  // Version 1 without an entry: success, nothing stored.
  go_protos::GsModel first;
  first.Ver = 1;
  EXPECT_TRUE(secrets().decryptAddGs(&first, "N"));
  EXPECT_EQ(secrets().GetAppVerGS("N", 1).error(), kErrDbValueEmpty);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("N"), 0);
  // No previous secret to open a kept one with.
  first.Ver = 5;
  first.KeepGs = kKeepGs;
  EXPECT_FALSE(secrets().decryptAddGs(&first, "N"));
}

TEST_F(GroupStoreTest, RacingRecordsForOneVersionKeepTheFirstSecret) {
  node_->dhPrivate = Hex(kMemberPrivate);
  const std::string key = *node_->KeyExchange(Hex(kOneTimePublic));
  std::vector<go_protos::GsModel> recs(16);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].Ver = 3;
    auto& e = recs[i].Updates.emplace_back();
    e.Addr = node_->OwnB58();
    e.ToPuk = kOneTimePublic;
    e.UpdateGs = crypt::Encrypt(key, "secret-of-record-" + std::to_string(i));
  }
  std::vector<std::thread> threads;
  for (auto& r : recs) threads.emplace_back([this, &r] { EXPECT_TRUE(secrets().decryptAddGs(&r, "Race")); });
  for (auto& t : threads) t.join();
  const std::string held = *secrets().GetAppVerGS("Race", 3);
  EXPECT_TRUE(held.starts_with("secret-of-record-"));
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("Race"), 3);
  // The cache and the store agree: one record won, the others were ignored.
  Restart();
  EXPECT_EQ(*secrets().GetAppVerGS("Race", 3), held);
}

TEST_F(GroupStoreTest, RenewalAsksForTheNextVersionAndKeepsTheHighest) {
  ASSERT_TRUE(secrets().SaveAppVerGS("7tGroup", 3, kV3, true));
  // The service's answer: v4 under v3 with AesEncrypt, then for the node
  // under a one-time key.
  auto oneTime = GenerateCurve25519KeyPar();
  ASSERT_TRUE(oneTime);
  go_protos::GroupMemberModel seen;
  int calls = 0;
  node_->renew = [&](const go_protos::GroupMemberModel& m) -> ::utils::Result<go_protos::RespBase> {
    ++calls;
    seen = m;
    go_protos::GroupPwdModel answer;
    answer.ToPuk = HexEncode(oneTime->second);
    auto shared = crypt::KeyExchange(oneTime->first, node_->DhPublic());
    answer.NewPwd = crypt::Encrypt(shared, *AesEncrypt(kV4, kV3));
    go_protos::RespBase r;
    r.Code = 7;  // the code is not looked at
    r.Body = answer.Marshal();
    return r;
  };
  secrets().checkMemberPwd("7tGroup", 3, nullptr);
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(HexEncode(seen.OPwdHash), kOPwdHash);
  EXPECT_EQ(seen.NewVer, 4);
  EXPECT_EQ(seen.GetGId(), ::keystore::adapter::base58::Decode("7tGroup"));
  ASSERT_EQ(seen.DelCurPubKeys.size(), 1u);
  EXPECT_EQ(seen.DelCurPubKeys[0], HexEncode(node_->edPublic));
  EXPECT_EQ(seen.GetFrom(), rive2duraz::nodestore::BuildAddr(node_->edPublic));
  EXPECT_TRUE(seen.NewEnPwd.empty());
  EXPECT_TRUE(seen.MId.empty());
  EXPECT_EQ(*secrets().GetAppVerGS("7tGroup", 4), kV4);
  EXPECT_EQ(secrets().getGroupChacheMaxVerGsDB("7tGroup"), 3);

  // Version 1 or an unknown version: no request.
  secrets().checkMemberPwd("7tGroup", 1, nullptr);
  secrets().checkMemberPwd("7tGroup", 9, nullptr);
  secrets().checkMemberPwd("7tGroup", 0, nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zelbsdk::module::im

namespace zelbsdk::module::im {
namespace {

// The node itself: the SDK's local store and the key store in use.
TEST(GroupLiveNode, SecretsUnderTheNodesOwnKeys) {
  ::keystore::v2::testing::TempDir dir;
  ::keystore::v2::testing::CountingStretch stretch;
  const std::string savedIm = config::ImPassWord;
  config::ImPassWord = "im-live-test";
  auto k = keystore::NewKstore(dir.File("conf/wallet.bin"), "ZELB", "root-live-test", config::ImPassWord,
                               stretch.stretch);
  ASSERT_TRUE(k) << k.error();
  base::KStore = *k;
  utils::Init(dir.File("conf"));
  auto node = LiveNode();
  ASSERT_TRUE(node->HasKeystore());
  ASSERT_NE(node->Db(), nullptr);
  auto id = node->Identity();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->Id, rive2duraz::nodestore::BuildAddr(id->EPuk));
  auto sig = node->Sign("data");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(::keystore::v1::crypto::Ed25519Verify(id->EPuk, "data", *sig));

  // Another party's key pair agrees with the node's X25519 key.
  auto peer = GenerateCurve25519KeyPar();
  const std::string cpuk(reinterpret_cast<const char*>(id->CPuk.data()), 32);
  EXPECT_EQ(*node->KeyExchange(peer->second), crypt::KeyExchange(peer->first, cpuk));
  // The renewal goes through the request API, which needs the area.
  EXPECT_EQ(node->CheckGroupMemberRetPwd({}).error(), ::zelbim::chat::api::kErrAreaNil);

  {
    GroupSecrets s(node);
    ASSERT_TRUE(s.SaveAppVerGS("LiveGroup", 2, "live-secret", true));
  }
  GroupSecrets restarted(node);
  EXPECT_EQ(*restarted.GetAppVerGS("LiveGroup", 2), "live-secret");
  EXPECT_EQ(restarted.getGroupChacheMaxVerGsDB("LiveGroup"), 2);

  config::ImPassWord = "wrong";
  EXPECT_FALSE(node->Identity());
  EXPECT_FALSE(GroupSecrets(node).GetAppVerGS("LiveGroup", 2));
  config::ImPassWord = savedIm;
  base::KStore.reset();
  EXPECT_EQ(GroupSecrets(node).GetAppVerGS("LiveGroup", 2).error(), kErrKeystoreNil);
}

TEST(GroupMembers, WireMembersWithLongIdsAreBase58Text) {
  const std::string raw(32, '\x21');
  go_protos::GroupMember asText;
  asText.MemberId = rive2duraz::nodestore::address::B58String(raw);
  asText.CurPuk = "abcd";
  asText.MemberEdpuk = "ed";
  go_protos::GroupMember asBytes;
  asBytes.MemberId = raw;
  auto list = goMemberListToBean({asText, asBytes});
  ASSERT_EQ(list.size(), 2u);
  ASSERT_GT(asText.MemberId->size(), 40u);
  EXPECT_EQ(list[0].GetMemberId(), raw);
  EXPECT_EQ(list[0].GetCurPuk(), "abcd");
  EXPECT_EQ(list[0].GetMemberEdpuk(), "ed");
  EXPECT_EQ(list[1].GetMemberId(), raw);
}

}  // namespace
}  // namespace zelbsdk::module::im
