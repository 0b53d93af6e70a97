#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "docstore/dberr/dberr.h"
#include "docstore/testing/helpers.h"
#include "protort/forms.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/docdb/file_chunk.h"
#include "zelbstorage/docdb/local_key_value.h"
#include "zelbstorage/docdb/secret.h"
#include "zelbstorage/docdb/upload_process.h"
#include "zelbstorage/docdb/user_deposit.h"

namespace zelbstorage::docdb {
namespace {

namespace db = docstore::db;

class FixedClock : public utils::Clock {
 public:
  explicit FixedClock(int64_t unix) : t_(std::chrono::system_clock::from_time_t(unix)) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }
  void SleepFor(std::chrono::nanoseconds) override {}

 private:
  std::chrono::system_clock::time_point t_;
};

TableKey KeyOf(uint8_t fill) {
  TableKey k;
  k.fill(fill);
  return k;
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    SetEngineDB(nullptr);
    SetTableKey(std::nullopt);
    if (db_) ASSERT_TRUE(db_->Close());
  }
  void Open() {
    auto d = db::OpenDB(dir_.Sub("store"), docstore::testing::SmallConfig(), 3);
    ASSERT_TRUE(d) << d.error();
    db_ = std::shared_ptr<db::DB>(std::move(*d));
    SetEngineDB(db_);
  }
  void Reopen() {
    SetEngineDB(nullptr);
    ASSERT_TRUE(db_->Close());
    db_.reset();
    Open();
  }
  template <typename T>
  T Table(utils::Result<T> (*make)()) {
    auto t = make();
    EXPECT_TRUE(t) << t.error();
    EXPECT_TRUE(t->Init());
    return std::move(*t);
  }
  FileChunk Chunks() {
    auto t = NewFileChunk(db_);
    EXPECT_TRUE(t) << t.error();
    EXPECT_TRUE(t->Init());
    return std::move(*t);
  }

  utils::testutil::TempDir dir_{"docdb"};
  std::shared_ptr<db::DB> db_;
};

Uploadprocess Upload(std::string hash, int64_t status = 0) {
  Uploadprocess r;
  r.Hash = std::move(hash);
  r.Name = "photo.jpg";
  r.Path = "/tmp/photo.jpg";
  r.Size = UINT64_MAX;
  r.ChunkNum = 6;
  r.DataShards = 4;
  r.ParityShards = 2;
  r.UploadDir = "/backup";
  r.Thumbnail = "aGk=";
  r.IsCompress = 1;
  r.Status = status;
  r.FileHash = "FhAsH";
  r.ChunkInfo = std::string("\x00\xff\x01", 3);
  r.Chunks = {UpChunkInfo{3, "ChUnK", {p2p::Node{std::string(32, 'r'), std::string(32, '\x07')}}, "vn", 17, 9}};
  r.Time = 1700000000;
  r.Speed = -5;
  r.Process = 0.25;
  r.Err = 0;
  r.FileSource = -3;
  r.Platform = 7;
  r.UserData = "backup";
  r.Message = "m";
  r.Describe = "d";
  return r;
}

TEST(TablesNoDatabase, EveryConstructorAndInitAnswersConnectionNotInit) {
  SetEngineDB(nullptr);
  auto kv = NewLocalKeyValue();
  auto up = NewUploadprocess();
  auto dep = NewUserDeposit();
  auto fc = NewFileChunk(nullptr);
  for (const auto* err : {&kv.error(), &up.error(), &dep.error(), &fc.error()}) EXPECT_EQ(*err, kErrConnectionNotInit);
  EXPECT_EQ(LocalKeyValue{}.Init().error(), kErrConnectionNotInit);
  EXPECT_EQ(Uploadprocess{}.Init().error(), kErrConnectionNotInit);
  EXPECT_EQ(UserDeposit{}.Init().error(), kErrConnectionNotInit);
  EXPECT_EQ(FileChunk{}.Init().error(), kErrConnectionNotInit);
  EXPECT_EQ(GetSpaceFreeGSize().error(), kErrConnectionNotInit);
  // The quota without a store: no deposits, no settings readable.
  EXPECT_EQ(GetUserSpace("u"), 0);
}

TEST_F(TablesTest, InitMakesEachTableWithItsIndexesOnce) {
  struct Row {
    std::string table;
    std::vector<std::vector<std::string>> indexes;
  };
  Table(NewLocalKeyValue);
  Table(NewUploadprocess);
  Table(NewUserDeposit);
  FileChunk fc = Chunks();
  ASSERT_TRUE(fc.CreateAndIndexAutoId());
  ASSERT_TRUE(fc.CreateAndIndexAutoId());  // a second run adds nothing
  for (const Row& row : std::vector<Row>{{"filechunk", {{"hash"}}},
                                         {"filechunkmaxid", {{"maxid"}}},
                                         {"local_key_value", {{"category"}, {"key"}}},
                                         {"uploadprecss", {{"hash"}}},
                                         {"user_deposit", {{"node"}, {"tx_id"}, {"wallet_address"}}}}) {
    auto col = db_->Use(row.table);
    ASSERT_TRUE(col) << row.table;
    auto idx = col->AllIndexes();
    std::sort(idx.begin(), idx.end());
    EXPECT_EQ(idx, row.indexes) << row.table;
  }
  EXPECT_EQ(fc.GetFields(), std::make_pair(std::string("maxid"), std::string("id")));
  ASSERT_TRUE(fc.DropTable());
  EXPECT_FALSE(db_->ColExists("filechunk"));
}

TEST_F(TablesTest, CountersStartAtOneAndGetMaxIdAnswersOneBeforeAndAfterTheFirst) {
  FileChunk fc = Chunks();
  ASSERT_TRUE(fc.CreateAndIndexAutoId());
  EXPECT_EQ(fc.GetMaxId(), 1);
  auto first = fc.InertAutoId(Object{{"hash", "a"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(fc.GetMaxId(), 1);
  auto second = fc.InertAutoId(Object{{"hash", "b"}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(fc.GetMaxId(), 2);
  EXPECT_EQ(fc.GetCount("maxid"), std::make_pair(int64_t{2}, std::optional<utils::Error>()));
  auto a = fc.Read(first.id), b = fc.Read(second.id);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(WholeNumber((**a).at("id")), 1);
  EXPECT_EQ(WholeNumber((**b).at("id")), 2);
  // A named counter is its own.
  EXPECT_TRUE(fc.InertAutoId(Object{{"hash", "c"}}, "other").ok());
  EXPECT_EQ(fc.GetMaxId("other"), 1);
  EXPECT_EQ(fc.GetCount("none").first, 0);
  auto counters = fc.GetMaxFields();
  ASSERT_EQ(counters.size(), 2u);
  std::set<std::string> names;
  for (const auto& c : counters) names.insert(*c.at("maxid").string());
  EXPECT_EQ(names, (std::set<std::string>{"maxid", "other"}));
}

TEST_F(TablesTest, ReadOfAMissingDocumentIsNoneWithoutError) {
  FileChunk fc = Chunks();
  auto m = fc.Read(123456);
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  auto b = fc.ReadByte(123456);
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  auto r = fc.FindByDocId(123456);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The upload table's FindByDocId gives the store's failure instead.
  Uploadprocess up = Table(NewUploadprocess);
  auto u = up.FindByDocId(123456);
  ASSERT_FALSE(u);
  EXPECT_EQ(docstore::dberr::Type(u.error()), docstore::dberr::ErrorNoDoc.message());
}

TEST_F(TablesTest, ChunkTable) {
  FileChunk fc = Chunks();
  FileChunk r;
  r.Hash = "h1";
  r.FileHash = "f1";
  r.No = 2;
  r.Size = UINT64_MAX;  // survives the store map
  r.Type = TypeBackup;
  r.CheckTime = -1;
  auto id = fc.Add(r);
  ASSERT_TRUE(id);
  r.FileHash = "changed";
  auto again = fc.Add(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(fc.Col->Count(), 1);
  auto text = fc.ReadByte(*id);
  ASSERT_TRUE(text && *text);
  EXPECT_NE((*text)->find("\"size\":18446744073709551615"), std::string::npos) << **text;
  EXPECT_NE((*text)->find("\"filehash\":\"f1\""), std::string::npos);

  auto got = fc.GetByHash("h1");
  ASSERT_TRUE(got && got->first);
  EXPECT_EQ(got->second, *id);
  EXPECT_EQ(got->first->Size, UINT64_MAX);
  EXPECT_EQ(got->first->CheckTime, -1);
  auto none = fc.GetByHash("nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first);
  EXPECT_EQ(none->second, 0);

  FileChunk self = fc;
  self.Hash = "h1";
  EXPECT_EQ(self.FindSelfByHash(), true);
  EXPECT_EQ(self.FileHash, "f1");
  self.FileHash = "f2";
  ASSERT_TRUE(self.Update());
  EXPECT_EQ(fc.GetByHash("h1")->first->FileHash, "f2");
  self.Hash = "other";
  EXPECT_EQ(self.Exists(), false);
  EXPECT_TRUE(self.Update());  // nothing to replace
  EXPECT_TRUE(self.Del());

  // GetAll skips what does not decode; the error is the last visited one's.
  ASSERT_TRUE(fc.Col->Insert(Object{{"hash", 5}}).ok());
  auto [all, err] = fc.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Hash, "h1");
  (void)err;
  ASSERT_TRUE(fc.Delete("h1"));
  EXPECT_FALSE(fc.GetByHash("h1")->first);
  EXPECT_EQ(fc.Col->Count(), 1);
}

// Vectors: python3-msgpack packb of the same fields as a dict in this order.
TEST(ChunkRecord, MessagePackForm) {
  struct Row {
    FileChunk r;
    std::string hex;
  };
  auto chunk = [](uint64_t id, uint64_t no, std::string hash, std::string fileHash, uint64_t size, int64_t type,
                  int64_t checkTime) {
    FileChunk r;
    r.Id = id;
    r.No = no;
    r.Hash = std::move(hash);
    r.FileHash = std::move(fileHash);
    r.Size = size;
    r.Type = type;
    r.CheckTime = checkTime;
    return r;
  };
  std::vector<Row> rows{
      {chunk(1, 200, "h", "", 70000, -40, 5000000000),
       "87a2496401a24e6fccc8a448617368a168a846696c6548617368a0a453697a65ce00011170a454797065d0d8a9436865636b54696d65cf"
       "000000012a05f200"},
      {chunk(UINT64_MAX, 0, std::string(40, 'x'), std::string(300, 'y'), 255, INT64_MIN, -33),
       "87a24964cfffffffffffffffffa24e6f00a448617368d928" + docstore::testing::Hex(std::string(40, 'x')) +
           "a846696c6548617368da012c" + docstore::testing::Hex(std::string(300, 'y')) +
           "a453697a65ccffa454797065d38000000000000000a9436865636b54696d65d0df"},
  };
  for (const Row& row : rows) EXPECT_EQ(docstore::testing::Hex(row.r.JSON()), row.hex);
}

TEST_F(TablesTest, SettingsTable) {
  LocalKeyValue kv = Table(NewLocalKeyValue);
  LocalKeyValue r;
  r.Key = "k";
  r.Value = "1";
  r.Category = "c";
  ASSERT_TRUE(kv.AddOrUpdate(r));
  r.Value = "2";
  ASSERT_TRUE(kv.Insert(r));
  EXPECT_EQ(kv.Col->Count(), 1);
  auto got = kv.FindByKeyWithDocId("k");
  ASSERT_TRUE(got && got->second);
  EXPECT_EQ(got->second->Value, "2");
  EXPECT_EQ(kv.FindKvDocId("c", "k"), got->first);
  EXPECT_EQ(kv.FindKvDocId("c", "x"), 0);
  EXPECT_EQ(kv.FindKvDocId("x", "k"), 0);
  auto none = kv.FindByKey("x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TablesTest, UploadTableRecordRoundTripAndInsertOrUpdateKeepsOne) {
  SetTableKey(KeyOf(1));
  Uploadprocess up = Table(NewUploadprocess);
  Uploadprocess r = Upload("task");
  r.Password = "chunk key";
  r.UPassword = "user password";
  auto json = r.JSON();
  ASSERT_TRUE(json);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(up.Col->InsertBytes(*json).ok());
  r.Name = "renamed";
  ASSERT_TRUE(up.InsertOrUpdate(r));
  EXPECT_EQ(up.Col->Count(), 1);
  auto got = up.FindByHashWithDocId("task");
  ASSERT_TRUE(got && got->second);
  EXPECT_TRUE(got->second->SameRecord(r));
  EXPECT_EQ(got->second->Size, UINT64_MAX);
  auto byId = up.FindByDocId(got->first);
  ASSERT_TRUE(byId);
  EXPECT_TRUE(byId->SameRecord(r));

  // Insert leaves a known hash alone; UpdateByHash replaces it.
  Uploadprocess other = r;
  other.Name = "ignored";
  ASSERT_TRUE(up.Insert(other));
  EXPECT_EQ(up.FindByHash("task").value()->Name, "renamed");
  other.Name = "updated";
  ASSERT_TRUE(up.UpdateByHash("task", other));
  EXPECT_EQ(up.FindByHash("task").value()->Name, "updated");
  ASSERT_TRUE(up.UpdateByHash("nothing", other));
  EXPECT_EQ(up.Col->Count(), 1);
  ASSERT_TRUE(up.Del("task"));
  EXPECT_EQ(up.Col->Count(), 0);
  auto none = up.FindByHash("task");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TablesTest, UploadRecordThatDoesNotDecodeIsGivenAsFarAsFilled) {
  Uploadprocess up = Table(NewUploadprocess);
  ASSERT_TRUE(up.Col->InsertBytes(R"({"hash":"bad","name":"n","size":-1,"path":"p"})").ok());
  auto got = up.FindByHash("bad");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "n");
  EXPECT_EQ((*got)->Size, 0u);
  auto id = up.FindDocId("hash", Value("bad"));
  EXPECT_FALSE(up.FindByDocId(*id));
}

TEST_F(TablesTest, ReUploadDataListsWaitingAndUploadingOnly) {
  Uploadprocess up = Table(NewUploadprocess);
  for (int64_t s = 0; s <= 6; ++s) ASSERT_TRUE(up.InsertOrUpdate(Upload("s" + std::to_string(s), s)));
  ASSERT_TRUE(up.Col->InsertBytes(R"({"hash":"broken","status":"x"})").ok());
  auto hashes = up.GetReUploadData();
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{"s0", "s2"}));
}

TEST_F(TablesTest, UpdateStatusByHash) {
  SetTableKey(KeyOf(2));
  Uploadprocess up = Table(NewUploadprocess);
  ASSERT_TRUE(up.UpdateStatusByHash("none"));
  EXPECT_EQ(up.Col->Count(), 0);
  Uploadprocess r = Upload("t", ModelUploadProcessUploading);
  r.Password = "secret";
  r.Speed = 99;
  ASSERT_TRUE(up.InsertOrUpdate(r));
  SetTableKey(std::nullopt);  // the change needs no key
  ASSERT_TRUE(up.UpdateStatusByHash("t"));
  SetTableKey(KeyOf(2));
  auto got = up.FindByHash("t");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Status, ModelUploadProcessFail);
  EXPECT_EQ((*got)->Err, 3005);
  EXPECT_EQ((*got)->Speed, 0);
  EXPECT_EQ((*got)->Password, "secret");
  EXPECT_EQ((*got)->Size, UINT64_MAX);
  // The write's failure is returned: the collection is gone under the object.
  ASSERT_TRUE(db_->Drop("uploadprecss"));
  EXPECT_FALSE(up.UpdateStatusByHash("t"));
}

TEST_F(TablesTest, SecretsAreSealedAtRest) {
  const std::string chunkKey = "CHUNK-KEY-7f3a9c1e5b";
  const std::string password = "USER-PASSWORD-42x";
  Uploadprocess up = Table(NewUploadprocess);
  Uploadprocess r = Upload("sealed");
  r.Password = chunkKey;
  r.UPassword = password;
  // No key: a record with a secret is refused and nothing is written.
  EXPECT_EQ(up.InsertOrUpdate(r).error(), kErrTableKeyNotSet);
  EXPECT_EQ(up.Col->Count(), 0);
  Uploadprocess plain = Upload("plain");
  EXPECT_TRUE(up.InsertOrUpdate(plain));

  SetTableKey(KeyOf(3));
  ASSERT_TRUE(up.InsertOrUpdate(r));
  Reopen();
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!f.is_regular_file()) continue;
    std::string bytes = utils::testutil::ReadAll(f.path());
    for (const std::string& s : {chunkKey, password, protort::Base64(chunkKey), protort::Base64(password)}) {
      EXPECT_EQ(bytes.find(s), std::string::npos) << f.path() << " holds " << s;
    }
  }
  up = Table(NewUploadprocess);
  auto got = up.FindByHash("sealed");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_TRUE((*got)->SameRecord(r));

  SetTableKey(KeyOf(4));
  auto wrong = up.FindByHash("sealed");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kErrSecretDamaged);
  EXPECT_FALSE(up.FindByHashWithDocId("sealed"));
  SetTableKey(std::nullopt);
  EXPECT_EQ(up.FindByHash("sealed").error(), kErrTableKeyNotSet);
  EXPECT_TRUE(up.FindByHash("plain").value());  // nothing sealed, no key needed
}

TEST(TableSecrets, IndependentVectorsAndDamage) {
  // python3-cryptography: HKDF-SHA256 of bytes 0..63, no salt, info
  // "zelbstorage local tables"; AES-256-GCM under it, nonce 0..11, associated
  // data "password".
  std::string ikm;
  for (int i = 0; i < 64; ++i) ikm.push_back(static_cast<char>(i));
  auto key = DeriveTableKey(ikm);
  ASSERT_TRUE(key);
  EXPECT_EQ(docstore::testing::Hex(key->data(), key->size()),
            "339b57eee84095e24fc8307f0eafbb307d06eb0cc2122daf753dbb581e0b131a");
  auto sealed = utils::HexDecode(
      "000102030405060708090a0b44646d01ddbc32c196cf235032c341923e3d57883117a3d6957eaff48511047ca1d4bce1");
  ASSERT_TRUE(sealed);
  const std::string& s = *sealed;
  EXPECT_EQ(OpenSecret(*key, "password", s), "chunk key 0123456789");
  EXPECT_EQ(OpenSecret(*key, "u_password", s).error(), kErrSecretDamaged);  // another field
  for (size_t at : {size_t{0}, size_t{12}, s.size() - 1}) {
    std::string bad = s;
    bad[at] ^= 1;
    EXPECT_EQ(OpenSecret(*key, "password", bad).error(), kErrSecretDamaged) << at;
  }
  EXPECT_EQ(OpenSecret(*key, "password", s.substr(0, 27)).error(), kErrSecretDamaged);
  // Our own seal: a fresh nonce each time, 28 bytes more than the text.
  auto a = SealSecret(*key, "password", "x"), b = SealSecret(*key, "password", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 29u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(OpenSecret(*key, "password", *a), "x");
  EXPECT_EQ(SealSecret(*key, "password", ""), "");
}

TEST_F(TablesTest, DepositTable) {
  UserDeposit dep = Table(NewUserDeposit);
  UserDeposit r;
  r.TxId = "tx1";
  r.Method = std::string(kMethodDepositSpace);
  r.Node = "user";
  r.WalletAddress = "w";
  r.Count = 3;
  r.Amount = UINT64_MAX;
  auto first = dep.Insert(r);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, 0);
  r.Count = 4;
  EXPECT_EQ(dep.Insert(r), 0);  // a known transaction id: replaced
  EXPECT_EQ(dep.Col->Count(), 1);
  UserDeposit r2 = r;
  r2.TxId = "tx2";
  ASSERT_TRUE(dep.AddOrUpdate(r2));
  auto [byNode, err] = dep.FindByNode("user");
  EXPECT_FALSE(err);
  ASSERT_EQ(byNode.size(), 2u);
  for (const auto& d : byNode) {
    EXPECT_EQ(d.Count, 4u);
    EXPECT_EQ(d.Amount, UINT64_MAX);
  }
  EXPECT_EQ(dep.FindAllByWallet("w").first.size(), 2u);
  EXPECT_EQ(dep.FindByWallet("w").value().Node, "user");
  EXPECT_EQ(dep.FindByWallet("none").error(), ErrNotFound);
  EXPECT_EQ(dep.All().size(), 2u);
  auto [unknown, unknownErr] = dep.FindByNode("nobody");
  EXPECT_TRUE(unknown.empty());
  EXPECT_FALSE(unknownErr);
}

TEST_F(TablesTest, Quota) {
  constexpr int64_t G = int64_t{1} << 30;
  constexpr int64_t start = 1700000000, end = 1700086400;
  UserDeposit dep = Table(NewUserDeposit);
  LocalKeyValue kv = Table(NewLocalKeyValue);
  EXPECT_EQ(GetUserSpace("nobody"), 5 * G);
  EXPECT_EQ(GetSpaceFreeGSize(), 5);

  auto deposit = [&](std::string tx, std::string_view method, uint64_t count) {
    UserDeposit r;
    r.TxId = std::move(tx);
    r.Method = std::string(method);
    r.Node = "u";
    r.Count = count;
    r.StartTime = start;
    r.EndTime = end;
    ASSERT_TRUE(dep.Insert(r));
  };
  deposit("a", kMethodDepositSpace, 3);
  deposit("b", kMethodReleaseDepositSpace, 1);
  deposit("c", kMethodBuySpace, 10);
  deposit("d", "otherMethod", 100);
  struct Row {
    int64_t now;
    int64_t gib;
  };
  for (const Row& row : {Row{start, 5 + 3 - 1 + 10}, Row{end, 17}, Row{start - 1, 7}, Row{end + 1, 7}}) {
    EXPECT_EQ(GetUserSpace("u", FixedClock(row.now)), row.gib * G) << row.now;
  }

  auto setting = [&](std::string key, std::string value) {
    LocalKeyValue r;
    r.Key = std::move(key);
    r.Value = std::move(value);
    ASSERT_TRUE(kv.AddOrUpdate(r));
  };
  const std::string userKey = comm::GetUniqueKey({StorageUserFreeSpaceGSize, "u"});
  setting(std::string(StorageFreeSpaceGSize), "20");
  setting(userKey, "0");  // falls back to the common setting
  EXPECT_EQ(GetUserSpaceFreeGSize("u").first, 0);
  EXPECT_EQ(GetUserSpace("u", FixedClock(0)), (20 + 3 - 1) * G);
  setting(userKey, "2");
  EXPECT_EQ(GetUserSpaceFreeGSize("u").first, 2);
  EXPECT_EQ(GetUserSpace("u", FixedClock(0)), (2 + 3 - 1) * G);
  setting(std::string(StorageFreeSpaceGSize), "lots");
  EXPECT_FALSE(GetSpaceFreeGSize());

  // Releases larger than the rest wrap in 64 bits, without undefined overflow.
  deposit("e", kMethodReleaseDepositSpace, uint64_t{1} << 34);
  EXPECT_EQ(GetUserSpace("u", FixedClock(0)), static_cast<int64_t>((uint64_t{2 + 3 - 1} - (uint64_t{1} << 34)) << 30));
  EXPECT_EQ(GetUserSpace("u", FixedClock(0)), int64_t{4} << 30);
}

TEST_F(TablesTest, QueriesGivenAsTextAndMaps) {
  FileChunk fc = Chunks();
  EXPECT_FALSE(fc.RunJsonQuery("{not json", *fc.Col));
  auto all = fc.RunJsonQuery("\"all\"", *fc.Col);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto noIndex = fc.RunMapQuery(Value(Object{{"eq", 1}, {"in", List{Value("x")}}}), *fc.Col);
  ASSERT_FALSE(noIndex);
  EXPECT_EQ(docstore::dberr::Type(noIndex.error()), docstore::dberr::ErrorNeedIndex.message());
}

TEST_F(TablesTest, SixteenThreadsOnTwoObjectsTakeDistinctIds) {
  FileChunk a = Chunks();
  ASSERT_TRUE(a.CreateAndIndexAutoId());
  auto b = NewFileChunk(db_);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->CreateAndIndexAutoId());
  constexpr int kThreads = 16, kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FileChunk& table = t % 2 ? a : *b;
      for (int i = 0; i < kEach; ++i) {
        if (!table.InertAutoId(Object{{"hash", "t" + std::to_string(t) + "-" + std::to_string(i)}}).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto ids = [&](FileChunk& t) {
    std::vector<int64_t> out;
    for (int64_t doc : t.GetDocIds().value()) out.push_back(WholeNumber(t.Read(doc).value()->at("id")).value());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<int64_t> want(kThreads * kEach);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(ids(a), want);
  EXPECT_EQ(a.GetMaxFields().size(), 1u);

  Reopen();
  FileChunk c = Chunks();
  ASSERT_TRUE(c.CreateAndIndexAutoId());
  EXPECT_EQ(c.GetMaxId(), kThreads * kEach);
  ASSERT_TRUE(c.InertAutoId(Object{{"hash", "after"}}).ok());
  EXPECT_EQ(c.GetMaxId(), kThreads * kEach + 1);
  EXPECT_EQ(c.Col->Count(), kThreads * kEach + 1);
  EXPECT_NE(c.FindDocId("hash", Value("t3-7")).value(), 0);
}

}  // namespace
}  // namespace zelbstorage::docdb
