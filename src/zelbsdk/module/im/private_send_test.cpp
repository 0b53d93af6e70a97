#include "zelbsdk/module/im/private_send.h"

#include <gtest/gtest.h>

#include "utils/testing/temp_dir.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::im {
namespace {

TEST(CommandTable, Codes) {
  struct Case {
    const char* code;
    int64_t msgType;
    const char* cmd;
    bool bodyAsData;
  };
  const Case cases[] = {
      {"10", 99, "", false}, {"11", 99, "", false}, {"17", 99, "", false}, {"18", 99, "", false},
      {"44", 44, "", false}, {"50", 50, "", false}, {"13", 0, "FriendCmdChange", true},
      {"14", 0, "FriendCmdChange", true}, {"75", 0, "FriendCmdChange", true}, {"76", 0, "FriendCmdChange", true},
      {"12", 0, "", false},  {"100", 0, "", false}, {"4", 0, "", false}, {"", 0, "", false},
  };
  for (const auto& c : cases) {
    auto m = internal::MapCommand(c.code);
    EXPECT_EQ(m.msgType, c.msgType) << c.code;
    EXPECT_EQ(m.cmd, c.cmd) << c.code;
    EXPECT_EQ(m.bodyAsData, c.bodyAsData) << c.code;
  }
}

TEST(DecryptMsg, Outcomes) {
  const std::string key(32, '\x09');
  const std::string cipher = crypt::Encrypt(key, "secret text");
  auto plain = decryptMsg(key, cipher);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "secret text");
  for (std::string bad : {std::string(), cipher.substr(0, 15), cipher + "x"}) {
    auto r = decryptMsg(key, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrDecryptFailed);
    EXPECT_EQ(r.error().message(), "解析失败");
  }
  auto wrong = decryptMsg(std::string(32, '\x0a'), cipher);  // the cipher's own error, unchanged
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error(), kErrDecryptFailed);
}

TEST(LocalStoreAccessors, MessageAndPuk) {
  ::utils::testutil::TempDir dir{"privatesend"};
  utils::Init(dir.Sub("ledissdk"));
  ASSERT_NE(utils::LocalDb(), nullptr);

  go_protos::UserMessage m;
  m.Cmd = "44";
  m.Version = 7;
  m.From = std::string(32, '\x01');
  ASSERT_TRUE(SetMessage("msg-1", m));
  auto stored = utils::LocalDb()->Get("msg-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, m.Marshal());

  for (const char* key : {"absent", "msg-1"}) {
    auto r = GetMessagePuk(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), kErrPukMissing);
    EXPECT_EQ(r.error().message(), "公钥不存在");
  }
  ASSERT_TRUE(utils::LocalDb()->Set("pukempty", ""));
  EXPECT_EQ(GetMessagePuk("empty").error(), kErrPukMissing);
  ASSERT_TRUE(utils::LocalDb()->Set("pukmine", "k"));
  EXPECT_EQ(GetMessagePuk("mine").value(), "k");
}

}  // namespace
}  // namespace zelbsdk::module::im
