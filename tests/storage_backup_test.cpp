// The backup entries over real areas on loopback: a client node behind a
// proxy that names five storage nodes for every key, each storage node
// keeping the key-value records it is sent (and checking their
// signatures), a local progress table on a document store of its own, and
// a fake push step that moves each queued upload through its states.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "docstore/testing/helpers.h"
#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"
#include "protort/forms.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "utils/hash.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/imdb/backup.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/client/client.h"
#include "zelbstorage/client/storage_client.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/docdb/local_key_value.h"
#include "zelbstorage/docdb/secret.h"
#include "zelbstorage/docdb/upload_process.h"
#include "zelbstorage/docdb/user_deposit.h"
#include "zelbstorage/filecenter/file_index.h"
#include "zelbstorage/filecenter/testing/test_files.h"
#include "zelbstorage/global/app_state.h"
#include "zelbstorage/global/backup_space.h"
#include "zelbstorage/kvcenter/records.h"
#include "zelbstorage/p2p/connect.h"
#include "zelbstorage/p2p/msgid.h"
#include "zelbstorage/p2p/testing/storage_net.h"

namespace zelbstorage::client {
namespace {

namespace fs = std::filesystem;
namespace b58 = keystore::adapter::base58;
namespace kv = kvcenter;
namespace msg = p2p::kvcenter;
using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::message_center::Message;

// One storage node's key-value records, as a node keeps them.
struct KvNode {
  std::map<std::string, kv::KvRecord> byKey;          // entry key → record
  std::map<std::string, std::string> used;            // used-size key → content
  std::optional<std::string> saveAnswer;              // replaces "1"
  int saves = 0;

  std::optional<std::string> Respond(uint64_t id, const std::string& content) {
    switch (id) {
      case msg::MSGID_store_batchAddBackupFileInfo: {
        auto req = kv::ParseRequestBatchCreateDir(content);
        if (!req) return "bad request";
        ++saves;
        if (saveAnswer) return *saveAnswer;
        for (const auto& r : req->Data) {
          if (!r.Verify() || r.Hash != r.GenHash() || r.PubKey != req->PubKey) return "bad record";
        }
        for (const auto& r : req->Data) byKey[r.Key] = r;
        return "1";
      }
      case msg::MSGID_store_getKvRecordWithAuth: {
        auto req = kv::ParseRequestGetKeyValue(content);
        if (!req) return "bad request";
        auto it = byKey.find(req->Key);
        return it == byKey.end() ? std::string() : kv::MsgPack(it->second);
      }
      case msg::MSGID_store_getKvRecord: {
        auto req = kv::ParseKvRecord(content);
        if (!req) return "bad request";
        auto it = used.find(req->Key);
        if (it == used.end()) return std::string();
        kv::KvRecord r;
        r.Category = req->Category;
        r.Key = req->Key;
        r.Content = it->second;
        return kv::MsgPack(r);
      }
      case msg::MSGID_store_allFileDir: {
        auto req = kv::ParseRequestFileDirList(content);
        if (!req || !comm::Verify(req->PubKey, req->Category, req->Sign)) return "bad request";
        const std::string parent =
            kv::GenParentDirKeyV1({req->Category, req->NetId, req->Dir == "/" ? std::string() : req->Dir});
        kv::ResponseKeyValues out;
        for (const auto& [k, r] : byKey) {
          if (r.Name == parent) out.Data.push_back({r.Key, r.Content, r.Hash, r.TimeStamp});
        }
        out.Total = static_cast<int64_t>(out.Data.size());
        return kv::JSON(out);
      }
      case msg::MSGID_store_delFileDir: {
        auto req = kv::ParseRequestDelFileDir(content);
        if (!req || !comm::Verify(req->PubKey, req->Key, req->Sign)) return "bad request";
        return byKey.erase(kv::GenParentDirKeyV1({req->Category, req->NetID, req->Key})) ? "deleted" : "none";
      }
      default:
        return std::nullopt;
    }
  }
};

// No waits between save attempts; the time is the real one.
class NoWaitClock final : public utils::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds) override {}
};

std::string User(std::string_view name) { return b58::Encode(utils::Hash_SHA3_256(name)); }

class Backup : public ::testing::Test, protected p2p::testing::StorageNet {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Build());
    // Every key's nodes come from the proxy: all five.
    proxy_.area->Messaging().Register_p2p(
        p2p::p2p::MSGID_getNodesByProxy,
        [this](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, Message& m) {
          std::string answer;
          if (!noNodes) {
            nlohmann::json nodes = nlohmann::json::array();
            for (auto* n : foundOrder_) {
              nodes.push_back({{"RealId", protort::Base64(n->peer.raw)}, {"VId", protort::Base64(n->own.Vid)}});
            }
            answer = nlohmann::json{{"Nodes", nodes}, {"Err", nullptr}}.dump();
          }
          (void)proxy_.area->Messaging().SendP2pReplyMsg(m, p2p::filecenter::MSGID_recv, answer);
        });
    config::HttpRequest = true;
    BehindProxy();
    kvs_.resize(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i]->SetRespond([this, i](uint64_t id, const std::string& c) { return kvs_[i].Respond(id, c); });
    }

    wallet_ = keystore::v2::Wallet::New(ksDir_.File("wallet.bin"), "QZB", stretch_.stretch);
    ks_ = keystore::v2::Keystore::New(wallet_, "QZB", stretch_.stretch);
    auto imported = ks_->ImportMnemonic(keystore::v2::testing::kMnemonic, "nick", "seed", "seed", "net", "dh", 1);
    ASSERT_TRUE(imported) << imported.error().String();
    savedPwd_ = config::ImPwd;
    savedIv_ = config::ChunkIvText;
    config::ImPwd = "net";
    config::ChunkIvText = "T3stVect0rTextForTheChunkCipherOnly012345678";
    p2p::ConnectClient(client_.area, [ks = ks_] { return ks; });

    docdb::TableKey key;
    key.fill(0x68);
    docdb::SetTableKey(key);
    auto d = docstore::db::OpenDB(dir_.Sub("store"), docstore::testing::SmallConfig(), 3);
    ASSERT_TRUE(d) << d.error();
    db_ = std::shared_ptr<docstore::db::DB>(std::move(*d));
    docdb::SetEngineDB(db_);
    ASSERT_TRUE(docdb::NewLocalKeyValue()->Init());
    ASSERT_TRUE(docdb::NewUserDeposit()->Init());
    ASSERT_TRUE(docdb::NewUploadprocess()->Init());

    auto env = std::make_shared<kv::Env>(*kv::DefaultEnv());
    env->clock = &noWait_;
    svc_.env = env;
    svc_.uploadRoot = dir_.Sub("upload");
    svc_.pollEvery = 50ms;
    global::BackupInfo().InitData();

    push_ = std::jthread([this](std::stop_token st) {
      for (;;) {
        auto id = global::AsyncPushFileChan().Get(st);
        if (!id) return;
        Push(*id);
      }
    });
  }

  void TearDown() override {
    if (push_.joinable()) {
      push_.request_stop();
      push_.join();
    }
    for (auto& n : nodes_) n->SetRespond(nullptr);
    docdb::SetEngineDB(nullptr);
    if (db_) EXPECT_TRUE(db_->Close());
    docdb::SetTableKey(std::nullopt);
    p2p::DisconnectClient();
    config::HttpRequest = false;
    config::ImPwd = savedPwd_;
    config::ChunkIvText = savedIv_;
  }

  // The push step: the shards are there; the record goes to uploading and
  // then to the planned end (success unless a failure code is planned).
  void Push(const std::string& id) {
    {
      std::lock_guard lock(seenMu);
      shardsSeen[id] = fs::exists(filecenter::ShardPath(svc_.uploadRoot, id, 0));
    }
    auto set = [&](int64_t state, int64_t err) {
      auto t = docdb::NewUploadprocess();
      if (!t) return;
      auto rec = t->FindByHash(id);
      if (!rec || !*rec) return;
      (*rec)->Status = state;
      (*rec)->Err = err;
      (void)t->InsertOrUpdate(**rec);
    };
    set(filecenter::ModelUploadProcessUploading, 0);
    ++uploading;
    std::this_thread::sleep_for(120ms);
    if (hold) return;
    if (vanish) {
      if (auto t = docdb::NewUploadprocess()) (void)t->Del(id);
      return;
    }
    if (failCode) {
      set(filecenter::ModelUploadProcessFail, failCode);
    } else {
      set(filecenter::ModelUploadProcessSuccess, 0);
    }
  }

  std::string File(uint64_t size, const std::string& name) {
    std::string p = dir_.Sub(name);
    EXPECT_TRUE(filecenter::testing::WriteAt(p, filecenter::testing::Content(size), 0));
    return p;
  }
  static std::optional<docdb::Uploadprocess> Record(const std::string& taskId) {
    auto t = docdb::NewUploadprocess();
    if (!t) return std::nullopt;
    auto r = t->FindByHash(taskId);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // What every node holds, through node 0's lock (the others hold the same).
  template <typename F>
  auto OnNode(size_t i, F f) {
    std::lock_guard lock(nodes_[i]->mu);
    return f(kvs_[i]);
  }
  void ForEachNode(const std::function<void(KvNode&)>& f) {
    for (size_t i = 0; i < nodes_.size(); ++i) OnNode(i, [&](KvNode& n) { f(n); return 0; });
  }
  int64_t Used(const std::string& user) {
    return global::BackupInfo().GetUserSpace(svc_.Manager().UserKey(user));
  }
  std::string Users(std::initializer_list<std::string> ids) {
    std::vector<kv::BackupUserInfo> u;
    for (const auto& id : ids) u.push_back({id, "pub " + id});
    return kv::JSON(u);
  }
  // An index the storage nodes hold, held by some node or not.
  std::string IndexAnswer(bool withNodes) {
    filecenter::FileIndex fi;
    fi.Name = "shared.db";
    fi.Hash = utils::Hash_SHA3_256("shared");
    fi.Size = 4096;
    fi.Time = 1700000000;
    fi.Ext = ".db";
    fi.IsCrypt = true;
    fi.ChunkCount = 1;
    filecenter::FileChunk c;
    c.Hash = utils::Hash_SHA3_256("chunk");
    if (withNodes) c.AddUpdateShareUser(filecenter::ChunkNode::NewChunkNode(utils::Hash_SHA3_256("vid")));
    fi.FileChunk.emplace_back(std::move(c));
    return filecenter::JSON(fi);
  }

  utils::testutil::TempDir dir_{"backup"};
  keystore::v2::testing::TempDir ksDir_;
  keystore::v2::testing::CountingStretch stretch_;
  std::shared_ptr<keystore::v2::Wallet> wallet_;
  std::shared_ptr<keystore::v2::Keystore> ks_;
  std::string savedPwd_, savedIv_;
  std::shared_ptr<docstore::db::DB> db_;
  NoWaitClock noWait_;
  FileService svc_;
  std::vector<KvNode> kvs_;  // kvs_[i] guarded by nodes_[i]->mu
  std::atomic<bool> noNodes{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> vanish{false};  // the push step deletes the record
  std::atomic<int64_t> failCode{0};
  std::atomic<int> uploading{0};  // records the push step moved to uploading
  std::map<std::string, bool> Seen() {
    std::lock_guard lock(seenMu);
    return shardsSeen;
  }
  std::mutex seenMu;
  std::map<std::string, bool> shardsSeen;  // guarded by seenMu
  std::jthread push_;
  const std::string X = User("user X"), Y = User("user Y");
};

TEST_F(Backup, NotConnected) {
  p2p::DisconnectClient();
  const std::string path = File(10, "never.db");
  std::stop_source ctx;
  auto up = IMBackupFileUpload(ctx.get_token(), path, "", "dir", "d", Users({X}), svc_);
  EXPECT_EQ(up.code, 0);
  ASSERT_FALSE(up.err);
  EXPECT_EQ(up.err.error().message(), "cloud storage not connected");
  EXPECT_EQ(up.fileHash, "");
  EXPECT_FALSE(fs::exists(svc_.uploadRoot));
  auto add = AddIMBackupFile("abc", "dir", "d", Users({X}), svc_);
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.err.error().message(), "cloud storage not connected");
  EXPECT_EQ(IMBackupFileDirList("", X, svc_).error().message(), "cloud storage not connected");
  EXPECT_FALSE(IMBackupDeleteFileWithNetId("u", X, svc_));

  StorageClient sc(svc_);
  EXPECT_FALSE(sc.Connected());
  auto r = sc.IMBackupFileUpload(path, "", "dir", "d", Users({X}));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err && *r.err == zelbim::imdb::kErrCloudNotConnected);
  EXPECT_EQ(sc.AddIMBackupFile("abc", "dir", "d", Users({X})).code, 0);
  EXPECT_TRUE(sc.IMBackupFileDirList("", X).error() == zelbim::imdb::kErrCloudNotConnected);
  EXPECT_FALSE(sc.IMBackupDeleteFile(X, "u"));
  std::this_thread::sleep_for(50ms);
  for (auto& n : nodes_) EXPECT_TRUE(n->Seens().empty());
}

// The messaging database's upload of a backup file for two users, listed,
// counted, found and deleted again.
TEST_F(Backup, EndToEndThroughTheMessagingDatabase) {
  auto sc = std::make_shared<StorageClient>(svc_);
  zelbim::imdb::BackupOptions o;
  o.backupRun = true;
  o.storage = sc;
  zelbim::imdb::SetBackupOptions(o);
  const std::string path = File(10485761, "chat.bin");
  const std::string dir = zelbim::imdb::BackupCloudDir();
  const int64_t x0 = Used(X), y0 = Used(Y);

  ASSERT_TRUE(zelbim::imdb::uploadCloud(path, "describe", zelbim::imdb::ReaderListJson({X, Y}), 0, "", 0));
  EXPECT_EQ(Used(X), x0 + 10485761);
  EXPECT_EQ(Used(Y), y0 + 10485761);
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string taskId = seen.begin()->first;
  EXPECT_TRUE(seen.begin()->second);
  // The progress record and the shards are gone.
  EXPECT_FALSE(Record(taskId));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(filecenter::ShardDir(svc_.uploadRoot, taskId)); }));

  // Each node holds the directory and the file for both users.
  ASSERT_TRUE(Eventually([&] {
    bool all = true;
    ForEachNode([&](KvNode& n) { all = all && n.byKey.size() == 4; });
    return all;
  }));

  auto top = sc->IMBackupFileDirList("", X);
  ASSERT_TRUE(top) << top.error();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, dir);
  EXPECT_TRUE((*top)[0].is_dir);
  auto files = sc->IMBackupFileDirList(dir, Y);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  const auto& f = (*files)[0];
  EXPECT_EQ(f.parent, dir);
  EXPECT_EQ(f.name, "chat.bin");
  EXPECT_EQ(f.ext, ".bin");
  EXPECT_EQ(f.size, 10485761);
  EXPECT_EQ(f.unique, taskId);
  EXPECT_EQ(f.describe, "describe");
  EXPECT_EQ(f.platform, "0");
  EXPECT_FALSE(f.isCrypt);
  EXPECT_EQ(b58::Decode(f.hash).size(), 32u);

  EXPECT_TRUE(sc->IMBackupDeleteFile(Y, f.unique));
  EXPECT_EQ(Used(Y), y0);
  EXPECT_EQ(Used(X), x0 + 10485761);
  EXPECT_TRUE(sc->IMBackupFileDirList(dir, Y)->empty());
  EXPECT_EQ(sc->IMBackupFileDirList(dir, X)->size(), 1u);
  // Gone already: true, nothing more subtracted.
  EXPECT_TRUE(sc->IMBackupDeleteFile(Y, f.unique));
  zelbim::imdb::SetBackupOptions({});
}

TEST_F(Backup, UploadCodes) {
  std::stop_source ctx;
  // Preparation failure.
  auto r = IMBackupFileUpload(ctx.get_token(), dir_.Sub("missing.db"), "", "d", "", Users({X}), svc_);
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.err);

  // The push fails with 3002.
  failCode = 3002;
  r = IMBackupFileUpload(ctx.get_token(), File(100, "fail.db"), "", "d", "", Users({X}), svc_);
  EXPECT_EQ(r.code, 3002);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "3002");
  EXPECT_FALSE(r.fileHash.empty());
  EXPECT_EQ(r.failUserNetId, "");
  failCode = 0;

  // The context ends while the push runs (the record uploading): 4, record
  // and shards gone.
  hold = true;
  const int movedBefore = uploading;
  std::jthread stopper([&] {
    for (int i = 0; i < 1000 && uploading == movedBefore; ++i) std::this_thread::sleep_for(10ms);
    ctx.request_stop();
  });
  r = IMBackupFileUpload(ctx.get_token(), File(100, "held.db"), "", "d", "", Users({X}), svc_);
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.fileHash.empty());
  for (const auto& [id, seen] : Seen()) {
    EXPECT_FALSE(Record(id)) << id;
    EXPECT_TRUE(Eventually([&] { return !fs::exists(filecenter::ShardDir(svc_.uploadRoot, id)); }));
  }
  hold = false;

  // Parent and extension of the listed entry; no node stored anything yet.
  std::stop_source ctx2;
  r = IMBackupFileUpload(ctx2.get_token(), File(100, "chat.db"), "", "/photos/2024/", "", Users({X}), svc_);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err);
  auto l = IMBackupFileDirList("photos/2024", X, svc_);
  ASSERT_TRUE(l && l->size() == 1u);
  EXPECT_EQ((*l)[0].Parent, "photos/2024");
  EXPECT_EQ((*l)[0].Ext, ".db");
  EXPECT_EQ((*l)[0].Name, "chat.db");

  // A user list that is not JSON is refused: nothing sent to the nodes,
  // nothing counted, and an error (a save for nobody is no listing).
  const int64_t before = Used(X);
  r = IMBackupFileUpload(ctx2.get_token(), File(100, "nobody.db"), "", "n", "", "not json", svc_);
  EXPECT_EQ(r.code, 3007);
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.err.error(), kErrOwnerSaveFail);  // the decoding error itself
  EXPECT_EQ(Used(X), before);
  EXPECT_TRUE(IMBackupFileDirList("n", X, svc_)->empty());
  StorageClient sc(svc_);
  auto through = sc.IMBackupFileUpload(File(100, "nobody2.db"), "", "n", "", "{\"NetId\":1}");
  EXPECT_EQ(through.code, 3007);
  EXPECT_TRUE(through.err);
}

// A progress record that cannot be read (here: gone) ends the wait after
// kProgressReadFailures reads in a row, with the read's error, while the
// context is still live.
TEST_F(Backup, AnUnreadableProgressRecordEndsTheWait) {
  vanish = true;
  std::stop_source ctx;
  std::jthread guard([&](std::stop_token st) {
    for (int i = 0; i < 300 && !st.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    ctx.request_stop();  // the old endless poll ends here, without an error
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = IMBackupFileUpload(ctx.get_token(), File(100, "gone.db"), "", "d", "", Users({X}), svc_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ctx.stop_requested());
  EXPECT_EQ(r.code, 4);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), filecenter::kErrNotFound);
  EXPECT_FALSE(r.fileHash.empty());
  EXPECT_GE(took, kProgressReadFailures * svc_.pollEvery);
  ForEachNode([&](KvNode& n) { EXPECT_EQ(n.saves, 0); });
}

// Through the messaging database: a listing the nodes refuse is an error,
// so the upload is tried again (five times in all) and fails with it.
TEST_F(Backup, ARefusedListingIsAFailedBackup) {
  auto sc = std::make_shared<StorageClient>(svc_);
  zelbim::imdb::BackupOptions o;
  o.backupRun = true;
  o.storage = sc;
  zelbim::imdb::SetBackupOptions(o);
  const int64_t x0 = Used(X);
  for (const char* answer : {"full", ""}) {
    SCOPED_TRACE(answer);
    // "" is no majority answer: the save answers "0".
    for (size_t i = 0; i < kvs_.size(); ++i) {
      OnNode(i, [&](KvNode& n) {
        n.saves = 0;
        return n.saveAnswer = *answer ? std::string(answer) : std::to_string(i);
      });
    }
    auto st = zelbim::imdb::uploadCloud(File(100, "refused.db"), "d", zelbim::imdb::ReaderListJson({X}), 0, "", 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *answer ? kErrOtherAnswer : kErrOwnerSaveFail);
    EXPECT_EQ(Seen().size(), 5u * (*answer ? 1 : 2));
    // Each node is sent every attempt (the majority may answer first).
    EXPECT_TRUE(Eventually([&] {
      bool all = true;
      ForEachNode([&](KvNode& n) { all = all && n.saves == 5 * kv::kAddAttempts; });
      return all;
    }));
  }
  EXPECT_EQ(Used(X), x0);
  zelbim::imdb::SetBackupOptions({});
}

TEST_F(Backup, AddCodesAndAnswers) {
  for (auto& n : nodes_) n->Answer(IndexAnswer(true));
  const std::string hash = b58::Encode(utils::Hash_SHA3_256("shared"));
  const int64_t x0 = Used(X);

  auto a = AddIMBackupFile(hash, "/shared/", "desc", Users({X}), svc_);
  EXPECT_EQ(a.code, 1);
  EXPECT_TRUE(a.err);
  auto b = AddIMBackupFile(hash, "/shared/", "desc", Users({X}), svc_);
  EXPECT_EQ(b.code, 1);
  auto l = IMBackupFileDirList("shared", X, svc_);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_NE((*l)[0].Unique, (*l)[1].Unique);
  for (const auto& f : *l) {
    EXPECT_EQ(f.Name, "shared.db");
    EXPECT_EQ(f.Ext, ".db");
    EXPECT_EQ(f.Size, 4096u);
    EXPECT_EQ(f.Hash, hash);
    EXPECT_EQ(f.Time, 1700000000);
    EXPECT_TRUE(f.IsCrypt);
    EXPECT_EQ(f.Describe, "desc");
    EXPECT_EQ(b58::Decode(f.Unique).size(), 32u);
  }
  EXPECT_EQ(Used(X), x0 + 2 * 4096);

  // Not held by any node, or an empty hash: 40001.
  for (auto& n : nodes_) n->Answer(IndexAnswer(false));
  a = AddIMBackupFile(hash, "d", "", Users({X}), svc_);
  EXPECT_EQ(a.code, 40001);
  EXPECT_EQ(a.err.error().message(), "not exist");
  a = AddIMBackupFile("", "d", "", Users({X}), svc_);
  EXPECT_EQ(a.code, 40001);
  // The lookup fails: 5000 with its error.
  noNodes = true;
  a = AddIMBackupFile(hash, "d", "", Users({X}), svc_);
  EXPECT_EQ(a.code, 5000);
  EXPECT_FALSE(a.err);
  noNodes = false;

  // The listing's answers: refused users, "0", another text.
  for (auto& n : nodes_) n->Answer(IndexAnswer(true));
  const std::string huge = R"([{"Platform":2,"Size":6442450944}])";
  ForEachNode([&](KvNode& n) {
    n.used[b58::Encode(kv::UsedSizeCategory(X))] = huge;
    n.used[b58::Encode(kv::UsedSizeCategory(Y))] = huge;
  });
  a = AddIMBackupFile(hash, "d", "", Users({X, User("fine"), Y}), svc_);
  EXPECT_EQ(a.code, 3009);
  EXPECT_EQ(a.failUserNetId, X + "," + Y);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.err.error().message(), X + "," + Y);
  ForEachNode([&](KvNode& n) { n.used.clear(); });

  // Stored but listed for nobody: errors, so the database tries again.
  for (size_t i = 0; i < kvs_.size(); ++i) OnNode(i, [&](KvNode& n) { return n.saveAnswer = std::to_string(i); });
  a = AddIMBackupFile(hash, "d", "", Users({X}), svc_);
  EXPECT_EQ(a.code, 3007);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.err.error(), kErrOwnerSaveFail);
  EXPECT_EQ(a.failUserNetId, "");
  ForEachNode([&](KvNode& n) { n.saveAnswer = "full"; });
  a = AddIMBackupFile(hash, "d", "", Users({X}), svc_);
  EXPECT_EQ(a.code, 3016);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.err.error(), kErrOtherAnswer);
  StorageClient sc(svc_);
  auto through = sc.AddIMBackupFile(hash, "d", "", Users({X}));
  EXPECT_EQ(through.code, 3016);
  EXPECT_TRUE(through.err && *through.err == kErrOtherAnswer);
  // A user list that is not JSON: refused, nothing sent.
  a = AddIMBackupFile(hash, "d", "", "[1]", svc_);
  EXPECT_EQ(a.code, 3007);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(Used(X), x0 + 2 * 4096);
}

}  // namespace
}  // namespace zelbstorage::client
