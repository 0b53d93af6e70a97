// The chat handlers whose store cannot be opened: another handle holds the
// LevelDB lock of the all-nodes store and of one user's store from before the
// service starts, so every GetDB of them fails. Each handler answers its
// failure or drops the request, and the node keeps answering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "suite_selected.h"
#include "utils/ledis/ledis.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/chat/common/reply_receivers.h"
#include "zelbim/chat/handler/backup_tasks.h"
#include "zelbim/chat/handler/common_data.h"
#include "zelbim/chat/handler/login_files.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/testing/im_area.h"

namespace zelbim::chat::handler {
namespace chat_handler_nostore_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
namespace b58 = keystore::adapter::base58;
namespace crypto = keystore::v1::crypto;

const crypto::Ed25519Keys& UserKeys() {
  static const auto* k = new crypto::Ed25519Keys(crypto::Ed25519FromSeed(std::string(32, '\x39')).value());
  return *k;
}
std::string UserRaw() { return rive2duraz::nodestore::BuildAddr(UserKeys().public_key); }

// The held stores, opened before the registry ever looks at them. Their
// locks would shut the other suites of the binary out of the same stores,
// so they are held only in a process of this suite alone (as ctest runs it).
std::vector<std::unique_ptr<utils::ledis::Store>>* held = nullptr;
struct HeldStores : ::testing::Environment {
  void SetUp() override {
    if (!zelb::tests::SuitesAlone({"ChatHandlersWithoutStore"})) return;
    const std::string root = imdb::db::testing::UseTempDefaultRoot() + "/imdb";
    held = new std::vector<std::unique_ptr<utils::ledis::Store>>();
    for (const std::string& text : {std::string(imdb::kAllNodesDB), b58::Encode(UserRaw())}) {
      const int64_t id = bean::GetVirtualClusterIdByAddr(text);
      auto s = utils::ledis::Store::Open(root + "/db-" + std::to_string(id));
      ASSERT_TRUE(s) << s.error();
      held->push_back(std::move(*s));
    }
  }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HeldStores);

std::string ScanRequest() {
  bean::UserMessage msg;
  msg.From = UserRaw();
  msg.To = std::string(32, '\x44');
  msg.Version = 10001;
  msg.Content = "login";
  go_protos::ScanLogin scan;
  scan.RawContent = msg.Proto().value();
  scan.Qr = "qr-1";
  go_protos::NewUserMessageBase base;
  base.Body = scan.Marshal();
  base.From = UserRaw();
  base.EDPuk = UserKeys().public_key;
  base.Version = 10001;
  base.Sign = crypto::Ed25519Sign(UserKeys().private_key, *base.Body).value();
  return base.Marshal();
}

TEST(ChatHandlersWithoutStore, AnswerFailureAndLive) {
  if (!held) GTEST_SKIP() << "runs only in a process of its own (it holds stores the other suites open)";
  LogCapture log;
  testing::ImArea im;
  for (uint64_t id : {MSGID_GlobalBusiness_recv, MSGID_imnew_get_addr_data_recv}) {
    im.god.area->MessageCenter().router().Register(id, common::GetUserInfo_recv, false);
  }
  clustermgr::testing::ScopedClusterManager cluster;
  cluster.fake().SetRaftNodes({{b58::Encode(im.god.raw), clustermgr::RaftNodeState_Online}});
  const auto ask = [&](uint64_t id, const std::string& content) {
    auto r = im.god.area->Messaging().SendP2pMsgWaitRequest(id, im.app.raw, content, 5s);
    go_protos::RespBase resp;
    resp.Code = 9999;
    if (r.err) {
      resp.Code = 0;
      EXPECT_TRUE(resp.Unmarshal(r.reply.value_or("")));
    }
    return resp;
  };
  go_protos::CommonData common;
  common.Addr = b58::Encode(UserRaw());
  common.Key = "k";
  common.OpType = 1;
  common.Version = 1;
  go_protos::DelFileMsg file;
  file.FileHash = "file-1";
  struct Row {
    const char* name;
    uint64_t id;
    std::string content;
    uint32_t code;
    std::string_view msg;
  };
  const Row rows[] = {
      {"23101", MSGID_imnew_get_common_data, common.Marshal(), 500, "failed"},
      {"17000", MSGID_scan_login, ScanRequest(), 500, ""},
      {"22001", MSGID_imnew_update_del_file, file.Marshal(), 500, "ok"},
      {"22002", MSGID_imnew_remove_del_file, file.Marshal(), 500, ""},
  };
  for (const auto& r : rows) {
    auto resp = ask(r.id, r.content);
    EXPECT_EQ(resp.Code, r.code) << r.name;
    EXPECT_EQ(resp.Msg, r.msg) << r.name;
  }
  // 7022 has no answer: the notice is dropped.
  go_protos::BackupFile notice;
  notice.UserId = b58::Encode(UserRaw());
  notice.BackupType = 2;
  notice.Version = 1;
  Message direct;
  direct.Head.Sender = UserRaw();
  direct.Head.SenderSuperId = std::string(32, '\x7e');
  direct.Body.emplace();
  direct.Body->Content = notice.Marshal();
  UserBackupFile(nullptr, {}, direct);
  EXPECT_GE(log.Count("getDB failed, err: "), 5);
  // Still serving: a store that opens answers as always.
  common.Addr = b58::Encode(im.god.raw);
  EXPECT_EQ(ask(MSGID_imnew_get_common_data, common.Marshal()).Code, 200u);
}

}  // namespace
}  // namespace chat_handler_nostore_test
}  // namespace zelbim::chat::handler
