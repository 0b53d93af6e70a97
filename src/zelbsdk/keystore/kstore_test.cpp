#include "zelbsdk/keystore/kstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "keystore/v2/protobuf/wallet.pb.h"
#include "keystore/v2/wallet_testing.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbsdk/crypt/crypt.h"

namespace zelbsdk::keystore {
namespace {

namespace v2 = ::keystore::v2;
using rive2duraz::engine::testing::LogCapture;

constexpr char kPwd[] = "root-secret-41";
constexpr char kImPwd[] = "im-secret-97";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteAll(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class KstoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.File("conf/wallet.bin"); }
  ::utils::Result<Kstore> Open() { return NewKstore(path(), "ZELB", kPwd, kImPwd, stretch_.stretch); }
  Kstore Created() {
    auto k = Open();
    EXPECT_TRUE(k) << k.error();
    return *k;
  }
  int64_t Use(const Kstore& k) { return k.Wallet->GetUseKeystoreIndex(); }

  v2::testing::TempDir dir_;
  v2::testing::CountingStretch stretch_;
};

TEST_F(KstoreTest, NoFileCreatesOneKeystoreThatASecondOpenLoads) {
  LogCapture log;
  Kstore first = Created();
  ASSERT_EQ(first.Wallet->Keystores().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_EQ(log.Count("钱包文件不存在" + path()), 1);
  auto signed1 = first.Sign(Use(first), "x", kImPwd);
  ASSERT_TRUE(signed1);

  const std::string bytes = ReadAll(path());
  Kstore second = Created();
  EXPECT_EQ(second.Wallet->Keystores().size(), 1u);
  EXPECT_EQ(ReadAll(path()), bytes) << "loading does not rewrite";
  auto signed2 = second.Sign(Use(second), "x", kImPwd);
  ASSERT_TRUE(signed2);
  EXPECT_EQ(signed2->publicKey, signed1->publicKey);
  EXPECT_EQ(log.Count("钱包文件不存在"), 1);
}

TEST_F(KstoreTest, FilesThatDoNotLoadAreErrorsAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t code;
    const char* line;
  };
  ::protobuf::Wallet incomplete;
  incomplete.Keystore.emplace_back().CryptedSeed = "s";  // a seed without its check hash
  const Case cases[] = {
      {"garbage", "\xff\xff\xff garbage", 2, "加载钱包文件报错"},
      {"empty", "", 2, "加载钱包文件报错"},
      {"incomplete", incomplete.Marshal(), v2::config::ERROR_code_wallet_incomplete, "钱包文件损坏"},
  };
  for (const auto& c : cases) {
    WriteAll(path(), c.bytes);
    LogCapture log;
    auto k = Open();
    ASSERT_FALSE(k) << c.name;
    EXPECT_TRUE(k.error().message().starts_with("{\"c\":" + std::to_string(c.code) + ",")) << k.error();
    EXPECT_EQ(ReadAll(path()), c.bytes) << c.name;
    EXPECT_EQ(log.Count(c.line), 1) << c.name;
  }
}

TEST_F(KstoreTest, ExportsNeedTheirPasswords) {
  LogCapture log;
  Kstore k = Created();
  auto exported = k.ExportImPrivateKey(Use(k), kImPwd);
  ASSERT_TRUE(exported);
  const std::string hex = *exported;
  ASSERT_EQ(hex.size(), 128u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(k.ExportImPrivateKey(Use(k), "wrong"), std::nullopt);
  EXPECT_EQ(log.Count("GetNetAddrKeyPair {\"c\":40005,"), 1);
  EXPECT_EQ(k.ExportImPrivateKey(Use(k) + 7, kImPwd), std::nullopt);
  EXPECT_EQ(log.Count("GetKeystore {\"c\":40020,"), 1);

  auto exportedWords = k.ExportMnemonic(Use(k), kPwd);
  ASSERT_TRUE(exportedWords);
  const std::string words = *exportedWords;
  EXPECT_EQ(std::count(words.begin(), words.end(), ' ') + 1, 12) << "twelve words";
  EXPECT_EQ(k.ExportMnemonic(Use(k), "wrong"), std::nullopt);

  // Neither password nor key appears in any line.
  for (const std::string& secret : {std::string(kPwd), std::string(kImPwd), hex, words}) {
    EXPECT_EQ(log.Count(secret), 0);
  }
}

TEST_F(KstoreTest, SignAndKeyExchange) {
  Kstore k = Created();
  auto s = k.Sign(Use(k), "payload", kImPwd);
  ASSERT_TRUE(s);
  EXPECT_TRUE(crypt::Verify(s->publicKey, "payload", s->signature));
  auto bad = k.Sign(Use(k), "payload", "wrong");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"({"c":40005,)")) << bad.error();

  // Both sides reach the same secret.
  auto ks = k.Wallet->GetKeystore(Use(k));
  ASSERT_TRUE(ks);
  auto own = (*ks)->GetDhAddrKeyPair(kImPwd);
  ASSERT_TRUE(own);
  const std::string peer_prk(32, '\x42');
  auto peer = v2::GenerateKeyPair(peer_prk);
  ASSERT_TRUE(peer);
  const auto& pp = peer->PublicKey.bytes;
  auto secret = k.KeyExchange(Use(k), std::string(pp.begin(), pp.end()), kImPwd);
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32u);
  const auto& op = own->PublicKey.bytes;
  EXPECT_EQ(*secret, crypt::KeyExchange(peer_prk, std::string(op.begin(), op.end())));
  EXPECT_EQ(*k.KeyExchange(Use(k), std::string(32, '\0'), kImPwd), "") << "low-order key";
  auto wrong = k.KeyExchange(Use(k), std::string(pp.begin(), pp.end()), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with(R"({"c":40006,)")) << wrong.error();
}

}  // namespace
}  // namespace zelbsdk::keystore
