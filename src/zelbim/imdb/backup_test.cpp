/*
 * Runs the backup code against a scripted storage client, a fake clock and a fake cluster manager,
 * on stores taken from db::GetDB. The fixture fixes the time zone and installs the options; most
 * tests then save messages at chosen instants, run a backup, and compare what the client saw with
 * what is left in the store and with the recorded index. Options and time zone belong to the whole
 * process, so the fixture puts them back at its end. A second client holds uploads at a gate to
 * measure how many run at once.
 */
#include "zelbim/imdb/backup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/tables.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/imdb/testing/fake_cluster_manager.h"
#include "zelbim/imdb/testing/faulty_db.h"

namespace zelbim::imdb {
namespace {

using rive2duraz::nodestore::address::B58String;
using db::testing::FreshAddress;
using testing::FakeClusterManager;
using namespace std::chrono_literals;

// What the storage client saw of one upload, the file read at the call.
struct Upload {
  // The order of the fields matters: FakeStorage fills them by position.
  std::string path, password, dir, describe, readers, bytes;
  unsigned mode = 0;
};

// The storage client: answers from a script (the last answer repeats) and
// records every call.
class FakeStorage final : public CloudStorage {
 public:
  // The default script lists each file at once. The script must hold at least one answer, because
  // an upload reads the front without a check.
  explicit FakeStorage(std::deque<CloudUploadResult> answers = {{1, "hash", "", std::nullopt}})
      : answers_(std::move(answers)) {}
  bool Connected() const override { return true; }
  CloudUploadResult IMBackupFileUpload(const std::string& path, const std::string& password, const std::string& dir,
                                       const std::string& describe, const std::string& readers) override {
    Upload u{path, password, dir, describe, readers, {}, 0};
    // Read here because BackupFile removes the file as soon as the upload returns; afterwards
    // there would be nothing to compare.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    u.bytes = ss.str();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) u.mode = st.st_mode & 07777;
    std::lock_guard lock(mu_);
    uploads_.push_back(std::move(u));
    CloudUploadResult r = answers_.front();
    // The last answer is never popped, so a script of one answer serves any number of uploads.
    if (answers_.size() > 1) answers_.pop_front();
    return r;
  }
  CloudAddResult AddIMBackupFile(const std::string& hash, const std::string& dir, const std::string& describe,
                                 const std::string& readers) override {
    std::lock_guard lock(mu_);
    adds_.push_back(hash + "|" + dir + "|" + describe + "|" + readers);
    // The hash bad fails on each call, which lets a test count the tries for one file.
    if (hash == "bad") return {0, "", kErrCloudNotConnected};
    return {1, "", std::nullopt};
  }
  utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(const std::string& dir, const std::string& user) override {
    std::lock_guard lock(mu_);
    lists_.push_back(user + "/" + dir);
    // The root lists two backup directories and then notes, so a walk from the end has to pass
    // over notes before it reaches the newer backup. Other directories hold one file whose unique
    // name carries the directory, which shows in the deletes where it came from.
    if (dir.empty()) {
      FileInfoV1 a, b, c;
      a.name = "backup_2026-03-01T00:00:00Z";
      a.is_dir = true;
      b.name = "backup_2026-03-02T00:00:00Z";
      b.is_dir = true;
      c.name = "notes";
      c.is_dir = true;
      return std::vector<FileInfoV1>{a, b, c};
    }
    FileInfoV1 f;
    f.unique = "u-" + dir;
    return std::vector<FileInfoV1>{f};
  }
  bool IMBackupDeleteFile(const std::string& user, const std::string& unique) override {
    std::lock_guard lock(mu_);
    deletes_.push_back(user + "/" + unique);
    return true;
  }

  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // Counts uploads, adds, listings and deletes, but not Connected. Zero means the client was asked
  // to do nothing.
  size_t Calls() {
    std::lock_guard lock(mu_);
    return uploads_.size() + adds_.size() + lists_.size() + deletes_.size();
  }
  std::vector<std::string> Adds() {
    std::lock_guard lock(mu_);
    return adds_;
  }
  std::vector<std::string> Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<std::string> Deletes() {
    std::lock_guard lock(mu_);
    return deletes_;
  }

 private:
  std::mutex mu_;
  std::deque<CloudUploadResult> answers_;  // guarded by mu_
  std::vector<Upload> uploads_;            // guarded by mu_
  std::vector<std::string> adds_, lists_, deletes_;  // guarded by mu_
};

// China Standard Time, no daylight saving: local midnight is 16:00 UTC.
constexpr const char* kZone = "CST-8";
// Local 2026-03-01 00:30, 2026-03-02 23:30 and 2026-03-05 01:00.
const auto kD1Instant = std::chrono::sys_days{2026y / 2 / 28} + 16h + 30min;
// 15:30 UTC is 23:30 local on the same date, half an hour before the day number changes.
const auto kD2Instant = std::chrono::sys_days{2026y / 3 / 2} + 15h + 30min;
// 17:00 UTC on 4 March is 01:00 local on 5 March, so a day number taken in UTC would be one too
// low.
const auto kTodayInstant = std::chrono::sys_days{2026y / 3 / 4} + 17h;
constexpr int64_t kD1 = 202603010000;
constexpr int64_t kD2 = 202603020000;
// The newest message of the first day is an application message, which a
// range delete would keep while its stored message exists.
constexpr int64_t kApplyVersion = 10030;

// Gives each test a fresh user and friend, its own file directory and a recording client with the
// switch on. No cluster manager is installed here: tests that expect an upload create a
// FakeClusterManager themselves.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : user_(FreshAddress()), friend_(FreshAddress()), dir_("backup_files") {
    db::testing::UseTempDefaultRoot();
    // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", kZone, 1);
    ::tzset();
    storage_ = std::make_shared<FakeStorage>();
    Switch(true, storage_);
  }
  ~BackupTest() override {
    // The options point at clock_, a member of this fixture, so they are replaced before the clock
    // is destroyed.
    SetBackupOptions({});
    if (oldTz_) ::setenv("TZ", oldTz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

  // Leaves inCluster, db and getAddrData1 at their defaults; tests that need others change the
  // returned copy and install it themselves.
  BackupOptions Base(bool on, std::shared_ptr<CloudStorage> storage) {
    BackupOptions o;
    o.backupRun = on;
    o.storage = std::move(storage);
    o.clock = &clock_;
    o.fileDir = dir_.path() + "/";
    return o;
  }
  void Switch(bool on, std::shared_ptr<CloudStorage> storage) { SetBackupOptions(Base(on, std::move(storage))); }
  // The step is negative when a test goes back in time, as when SaveTwoDays runs a second time.
  void At(std::chrono::system_clock::time_point t) { clock_.Advance(t - clock_.Now()); }
  std::string U() { return B58String(user_); }
  std::string F() { return B58String(friend_); }
  std::shared_ptr<db::IDB> UserDb() { return db::GetDB(U()); }
  // Must be built as NoteSaveDay and BackupChatMsg see the conversation, or the day entries would
  // be looked up under another key.
  std::string ConvText() { return B58String(bean::LittleAddr(user_, friend_)); }

  // Versions [first, last] from the friend, saved at the clock's instant.
  void Save(int64_t first, int64_t last) {
    for (int64_t v = first; v <= last; ++v) {
      bean::UserMessage m;
      // Odd versions go from the friend to the user and even ones the other way, so a day's file
      // holds both directions.
      m.From = v % 2 ? friend_ : user_;
      m.To = v % 2 ? user_ : friend_;
      m.Version = static_cast<uint64_t>(v);
      // The user's address in the text keeps messages of different users apart even when their
      // versions are equal.
      m.Content = "msg " + std::to_string(v) + U();
      if (v == kApplyVersion) m.Cmd = std::string(kApplyMsgCmd);
      ASSERT_TRUE(SaveUserMsgNew(*UserDb(), m));
    }
  }
  // D1 holds 10,001..10,030, D2 10,031..10,049; today's saves follow.
  void SaveTwoDays(int todays) {
    // The clock is set before each batch because a save takes its day from the clock. It stays at
    // today's instant, which is the day the later backup run sees.
    At(kD1Instant);
    Save(10001, 10030);
    At(kD2Instant);
    Save(10031, 10049);
    At(kTodayInstant);
    if (todays > 0) Save(10050, 10049 + todays);
  }
  std::vector<MsgIndex> Stored(int64_t first, int64_t last) {
    // The limit of 1000 is well above the 49 messages of the two days, so a count taken from this
    // list is not cut off.
    return GetChatMsgList(user_, friend_, first, last, 1000, 0).value();
  }
  // The encodings of a range, newest first.
  std::vector<std::string> Encodings(int64_t first, int64_t last) {
    std::vector<std::string> out;
    // The outer value unwraps the read and the inner one the optional: a missing message fails the
    // test here.
    for (const auto& e : Stored(first, last)) out.push_back(GetUserMessageByMember(*UserDb(), user_, friend_, e.Member).value().value());
    return out;
  }
  // Must match the path BackupChatMsg builds from fileDir, user, friend and day.
  std::string FileName(int64_t day) { return dir_.path() + "/" + U() + F() + "-" + std::to_string(day) + ".txt"; }

  std::string user_, friend_;
  utils::testutil::TempDir dir_;
  rive2duraz::engine::testing::FakeClock clock_;
  std::shared_ptr<FakeStorage> storage_;
  std::optional<std::string> oldTz_;
};

// The protobuf wire form of a CloudMessage, written out by hand: field 1
// varint, field 2 length-delimited bytes.
std::string CloudFile(int type, const std::vector<std::string>& list) {
  // Tag 0x08 is field 1 as a varint and 0x12 below is field 2 with a length. The type goes out as
  // one byte, so it must be under 128.
  std::string out{'\x08', static_cast<char>(type)};
  for (const auto& m : list) {
    out.push_back('\x12');
    // Writes the length seven bits at a time, lowest first, with the top bit set while more
    // follow. For 300: 300 & 0x7f is 0x2c, sent as 0xac, and 300 >> 7 is 2, sent as 0x02.
    for (uint64_t n = m.size(); ; n >>= 7) {
      if (n < 0x80) { out.push_back(static_cast<char>(n)); break; }
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    out += m;
  }
  return out;
}

TEST(BackupDayTest, LocalDayNumbers) {
  const char* old = std::getenv("TZ");
  // This test does not use the fixture, so it saves the time zone and restores it by itself.
  const std::optional<std::string> keep = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", kZone, 1);
  ::tzset();
  struct Row { int64_t unixSeconds; int64_t day; };
  const Row rows[] = {
      {0, 197001010000},                   // 08:00 local
      {1772294399, 202602280000},          // 2026-02-28T15:59:59Z: still Feb 28 locally
      {1772294400, 202603010000},          // 16:00Z: local midnight of Mar 1
      {-28801, 196912310000},              // one second before local midnight of 1970-01-01
  };
  for (const auto& r : rows) EXPECT_EQ(getInsertDate(r.unixSeconds * 1000000000), r.day) << r.unixSeconds;
  // One nanosecond before local midnight: division gives -28800 with remainder -1, and the step
  // down to -28801 stays on 31 December. Without that step the result would be 1 January 1970.
  EXPECT_EQ(getInsertDate(-28800LL * 1000000000 - 1), 196912310000);
  if (keep) ::setenv("TZ", keep->c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(BackupJsonTest, DescribeAndReaders) {
  EXPECT_EQ((Describe{"F<&>", 0, 30, "min:10001-max:10030"}.Json()),
            R"({"netId":"F\u003c\u0026\u003e","groupMsgCount":0,"singleMsgCount":30,"msgExt":"min:10001-max:10030"})");
  EXPECT_EQ(ReaderListJson({"A", "B"}), R"([{"NetId":"A","PubK":""},{"NetId":"B","PubK":""}])");
  EXPECT_EQ(ReaderListJson({}), "[]");
}

TEST_F(BackupTest, SavesWriteTheFirstVersionOfEachLocalDay) {
  SaveTwoDays(2);
  auto days = GetMsgMinVerDay(U(), ConvText(), 0);
  ASSERT_EQ(days.size(), 3u);
  // Versions 10002 to 10030 were saved on the first day too, but the entry keeps 10001; the same
  // holds for the other days.
  const std::pair<int64_t, int64_t> want[] = {{kD1, 10001}, {kD2, 10031}, {202603050000, 10050}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(days[i].Score, want[i].first);
    EXPECT_EQ(days[i].Member, utils::Int64ToBytes(want[i].second));
  }
  // One above the second day's number leaves that day out, the same step BackupChatMsg takes from
  // its recorded index.
  EXPECT_EQ(GetMsgMinVerDay(U(), ConvText(), kD2 + 1).size(), 1u);
}

TEST_F(BackupTest, TwoDaysBecomeTwoFilesAndTodayStays) {
  // Without messages today the closing entry is the next version 10,050.
  for (int todays : {0, 2}) {
    SCOPED_TRACE(todays);
    // New addresses for each pass, as the first pass leaves day entries and a recorded index
    // behind for the old pair.
    user_ = FreshAddress();
    friend_ = FreshAddress();
    storage_ = std::make_shared<FakeStorage>();
    Switch(true, storage_);
    SaveTwoDays(todays);
    // Encoded before the run, because the run deletes the messages the files are compared with.
    const auto d1 = Encodings(10001, 10030);
    const auto d2 = Encodings(10031, 10049);
    ASSERT_EQ(d1.size(), 30u);
    ASSERT_EQ(d2.size(), 19u);
    // Kept so that the stored messages can be asked for by digest after the index entries are
    // gone.
    const auto d1Digests = Stored(10001, 10030);
    // Makes this node the pusher for the user; without it BackupFile refuses and nothing is
    // uploaded.
    FakeClusterManager cluster;
    BackupChatMsg(U(), F());

    const auto ups = storage_->Uploads();
    ASSERT_EQ(ups.size(), 2u);
    const std::string readers = R"([{"NetId":")" + U() + R"(","PubK":""}])";
    struct Want { int64_t day; std::string describe; const std::vector<std::string>* list; };
    const Want want[] = {
        {kD1, R"({"netId":")" + F() + R"(","groupMsgCount":0,"singleMsgCount":30,"msgExt":"min:10001-max:10030"})", &d1},
        {kD2, R"({"netId":")" + F() + R"(","groupMsgCount":0,"singleMsgCount":19,"msgExt":"min:10031-max:10049"})", &d2},
    };
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(ups[i].path, FileName(want[i].day));
      EXPECT_EQ(ups[i].password, "");
      // Both files go into the directory of 5 March, the day of the run, although their messages
      // are older.
      EXPECT_EQ(ups[i].dir, "backup_2026-03-05T00:00:00Z");
      EXPECT_EQ(ups[i].describe, want[i].describe);
      EXPECT_EQ(ups[i].readers, readers);
      EXPECT_EQ(ups[i].mode, 0644u);
      // The list is compared in order: a file holds the messages newest first, as GetChatMsgList
      // returns them.
      EXPECT_EQ(ups[i].bytes, CloudFile(1, *want[i].list));
      EXPECT_FALSE(std::filesystem::exists(ups[i].path));
    }
    EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), kD2);
    // Includes version 10030, the application message, whose entry goes because its stored message
    // is deleted first.
    EXPECT_TRUE(Stored(10001, 10049).empty());
    for (const auto& e : d1Digests)
      EXPECT_FALSE(GetUserMessageByMember(*UserDb(), user_, friend_, e.Member).value());
    // Today's messages stay, as today's entry just closes the day before it.
    EXPECT_EQ(Stored(10050, 20000).size(), static_cast<size_t>(todays));

    // A second run finds nothing left to back up.
    BackupChatMsg(U(), F());
    // The index stands at the second day, so the run sees no entry, or today's alone, and neither
    // makes a pair.
    EXPECT_EQ(storage_->Uploads().size(), 2u);
  }
}

// Senders stamp versions with their clock (nanoseconds): a day's file
// counts the messages it holds, not the span of their versions.
TEST_F(BackupTest, DayFilesCountTheirMessagesWhenVersionsAreClockStamps) {
  // Local midnight of 1 March 2026, written as a version.
  constexpr int64_t t0 = 1772294400000000000;  // Unix nanoseconds
  auto save = [&](std::chrono::system_clock::time_point at, int64_t first, int n) {
    At(at);
    for (int i = 0; i < n; ++i) {
      bean::UserMessage m;
      m.From = friend_;
      m.To = user_;
      // Five messages spread over 4 * 3,000,017 = 12,000,068 versions, so a count taken from the
      // version span would be far off.
      m.Version = static_cast<uint64_t>(first + i * 3'000'017);
      m.Content = "stamped " + std::to_string(first + i) + U();
      ASSERT_TRUE(SaveUserMsgNew(*UserDb(), m));
    }
  };
  // One day of nanoseconds later. The day of a save still comes from the clock set by At, not from
  // this stamp.
  const int64_t d2First = t0 + 86'400'000'000'000;
  save(kD1Instant, t0, 5);
  save(kD2Instant, d2First, 3);
  At(kTodayInstant);
  const int64_t next = GetSingleMsgIndex(*UserDb(), user_, friend_);
  // The next index is the newest version plus one. BackupChatMsg uses it as the closing entry,
  // since nothing was saved today.
  ASSERT_EQ(next, d2First + 2 * 3'000'017 + 1);
  FakeClusterManager cluster;
  BackupChatMsg(U(), F());
  const auto ups = storage_->Uploads();
  ASSERT_EQ(ups.size(), 2u);
  // The text gives the range up to the version before the second day's first, while the count
  // stays at the five messages held.
  EXPECT_EQ(ups[0].describe, fmt::format(R"({{"netId":"{}","groupMsgCount":0,"singleMsgCount":5,"msgExt":"min:{}-max:{}"}})",
                                         F(), t0, d2First - 1));
  EXPECT_EQ(ups[1].describe, fmt::format(R"({{"netId":"{}","groupMsgCount":0,"singleMsgCount":3,"msgExt":"min:{}-max:{}"}})",
                                         F(), d2First, next - 1));
  EXPECT_TRUE(GetChatMsgList(user_, friend_, 0, std::numeric_limits<int64_t>::max(), 100, 0).value().empty());
}

TEST_F(BackupTest, FiveFailedUploadsReturnTheLastError) {
  const utils::Error last("upload 5 failed");
  std::deque<CloudUploadResult> answers;
  // The first four errors differ from the last one, so the comparison below shows which of them is
  // returned.
  for (int i = 1; i < 5; ++i) answers.push_back({3, "", "", utils::Error("upload failed")});
  answers.push_back({4, "", "", last});
  storage_ = std::make_shared<FakeStorage>(answers);
  Switch(true, storage_);
  FakeClusterManager cluster;
  go_protos::CloudMessage msg;
  msg.MsgType = AllUserListOp;
  msg.MsgList = {"a"};
  const std::string path = FileName(kD1);
  auto st = BackupFile(U(), path, msg, "", 0, Describe{F(), 0, 1, "min:1-max:1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), last);
  EXPECT_EQ(storage_->Uploads().size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Through a conversation: nothing deleted, no progress.
  SaveTwoDays(0);
  BackupChatMsg(U(), F());
  // The script is down to its last answer, which repeats, so the five new tries fail as well. The
  // second day is not tried, as its success would move the index past the first.
  EXPECT_EQ(storage_->Uploads().size(), 10u);  // five tries of the first day, which stops the run
  EXPECT_EQ(Stored(10001, 10049).size(), 49u);
  EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), 0);
  EXPECT_FALSE(std::filesystem::exists(FileName(kD1)));
}

// Takes each answer other than a listed file, plus the refusals before an upload, and expects the
// 49 messages, the index and the client's directories untouched.
TEST_F(BackupTest, NothingIsDeletedUnlessTheFileIsListed) {
  struct Case {
    const char* name;
    bool pusher;
    std::optional<CloudUploadResult> answer;  // none: no storage client
    size_t uploads;
  };
  const Case cases[] = {
      {"not the pusher", false, CloudUploadResult{1, "h", "", std::nullopt}, 0},
      {"3007", true, CloudUploadResult{3007, "h", "", std::nullopt}, 1},
      {"3009 without an error", true, CloudUploadResult{3009, "h", "", std::nullopt}, 1},
      {"3016", true, CloudUploadResult{3016, "h", "", std::nullopt}, 1},
      // The storage client gives these with an error: tried five times.
      {"3007 with an error", true, CloudUploadResult{3007, "h", "", utils::Error("3007")}, 5},
      {"3016 with an error", true, CloudUploadResult{3016, "h", "", utils::Error("3016")}, 5},
      {"progress unreadable", true, CloudUploadResult{4, "h", "", utils::Error("not found")}, 5},
      {"no storage client", true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user_ = FreshAddress();
    friend_ = FreshAddress();
    std::deque<CloudUploadResult> answers;
    if (c.answer) {
      answers.push_back(*c.answer);
      // Names a user in the answer, so an empty listing record shows that the missing error, not a
      // missing name, prevents the clean-up.
      if (c.answer->code == 3009) answers.front().text = U();
    }
    // A null client makes the options fall back to MissingCloudStorage, whose uploads fail.
    storage_ = c.answer ? std::make_shared<FakeStorage>(answers) : nullptr;
    Switch(true, storage_);
    SaveTwoDays(0);
    // The argument decides whether this node is the pusher; when it is not, BackupFile returns
    // before a file is written.
    FakeClusterManager cluster(c.pusher);
    BackupChatMsg(U(), F());
    EXPECT_EQ(Stored(10001, 10049).size(), 49u);
    EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), 0);
    EXPECT_FALSE(std::filesystem::exists(FileName(kD1)));
    if (storage_) {
      EXPECT_EQ(storage_->Uploads().size(), c.uploads);
      EXPECT_TRUE(storage_->Lists().empty());  // 3009 without an error cleans nothing
      EXPECT_TRUE(storage_->Deletes().empty());
    }
  }
}

TEST_F(BackupTest, RefusedUsersWithAnErrorLoseTheirNewestBackupDirectory) {
  std::deque<CloudUploadResult> answers{{3009, "", "u1,u2", utils::Error("refused")},
                                        {1, "h", "", std::nullopt}};
  storage_ = std::make_shared<FakeStorage>(answers);
  Switch(true, storage_);
  // Calls uploadCloud directly, so no local file is needed: the fake records empty content. The
  // first answer refuses two users, the second lists the file.
  ASSERT_TRUE(uploadCloud(FileName(kD1), "{}", "[]", 0, "", 0));
  EXPECT_EQ(storage_->Uploads().size(), 2u);
  // Entries walked from the last: "notes" is no backup directory.
  EXPECT_EQ(storage_->Lists(), (std::vector<std::string>{"u1/", "u1/backup_2026-03-02T00:00:00Z", "u2/",
                                                         "u2/backup_2026-03-02T00:00:00Z"}));
  EXPECT_EQ(storage_->Deletes(),
            (std::vector<std::string>{"u1/u-backup_2026-03-02T00:00:00Z", "u2/u-backup_2026-03-02T00:00:00Z"}));
}

TEST_F(BackupTest, SwitchOffTouchesNeitherStoreNorClient) {
  Switch(false, storage_);
  SaveTwoDays(0);
  // Saves with the switch off leave no day entries, which is why the next lines plant some:
  // BackupChatMsg would have two days to work on if it ignored the switch.
  EXPECT_TRUE(GetMsgMinVerDay(U(), ConvText(), 0).empty());
  // Day entries from an earlier run with the switch on.
  SetMsgMinVerDay(*UserDb(), ConvText(), kD1, 10001);
  SetMsgMinVerDay(*UserDb(), ConvText(), kD2, 10031);
  ASSERT_TRUE(SetGroupBackupFile(U(), 1, "hash", "dir", "d"));
  FakeClusterManager cluster;
  BackupChatMsg(U(), F());
  // The user's address plays the group here and the friend's the member, matching the group file
  // recorded above.
  BackupGroupMsgFile(U(), F());
  EXPECT_EQ(IsBackupFile(U()), 0);
  go_protos::CloudMessage msg;
  msg.MsgType = AllUserListOp;
  // Passes the pusher check and gets as far as uploadCloud, which tests the switch again and
  // refuses.
  EXPECT_EQ(BackupFile(U(), FileName(kD1), msg, "", 0, {}).error(), kErrBackupNotDone);
  EXPECT_EQ(storage_->Calls(), 0u);
  EXPECT_EQ(Stored(10001, 10049).size(), 49u);
  EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), 0);
  EXPECT_EQ(GetUserGroupBackupIndex(F(), U()).value(), 0);
}

TEST_F(BackupTest, BackupTypeReadsTheStoredSwitch) {
  auto all = db::GetDB("allNodes__");
  const std::string on = B58String(FreshAddress()), two = B58String(FreshAddress()), missing = B58String(FreshAddress());
  ASSERT_TRUE(all->HSet(kUserBackupFileType, on, utils::Int64ToBytes(1)));
  ASSERT_TRUE(all->HSet(kUserBackupFileType, two, utils::Int64ToBytes(2)));
  EXPECT_EQ(IsBackupFile(on), 1);
  EXPECT_EQ(IsBackupFile(two), 2);
  EXPECT_EQ(IsBackupFile(missing), 2);
  // The table answers from now on.
  ASSERT_TRUE(all->HSet(kUserBackupFileType, two, utils::Int64ToBytes(1)));
  // The first call put 2 into the table, so the new stored value is not read.
  EXPECT_EQ(IsBackupFile(two), 2);
}

TEST_F(BackupTest, GroupFilesAreAddedToAMembersListing) {
  const std::string group = B58String(FreshAddress());
  // The description contains a comma, so a split at each comma would cut it short.
  ASSERT_TRUE(SetGroupBackupFile(group, 1, "bad", "backup_2026-03-01T00:00:00Z", R"({"a":1,"b":2})"));
  ASSERT_TRUE(SetGroupBackupFile(group, 2, "good", "backup_2026-03-02T00:00:00Z", "d"));
  BackupGroupMsgFile(group, U());
  const std::string readers = R"([{"NetId":")" + U() + R"(","PubK":""}])";
  const std::string bad = std::string("bad|backup_2026-03-01T00:00:00Z|{\"a\":1,\"b\":2}|") + readers;
  // The failing file is offered three times, kAddFileAttempts, and the next file is still reached.
  EXPECT_EQ(storage_->Adds(), (std::vector<std::string>{bad, bad, bad, "good|backup_2026-03-02T00:00:00Z|d|" + readers}));
  EXPECT_EQ(GetUserGroupBackupIndex(U(), group).value(), 2);
  // Asking from 2 returns the file recorded at 2: the lower end of the range is included.
  EXPECT_EQ(GetGroupBackupFile(group, 2).value().size(), 1u);
}

TEST_F(BackupTest, EveryFriendOfAServedUserIsBackedUp) {
  const std::string other = FreshAddress();
  // Built while friend_ is still the first friend; the later change of friend_ does not touch
  // these strings.
  const std::vector<std::string> keys{F(), U() + "_" + B58String(other), U(), F()};
  // Friend items name the friend first, or second after the user; an item
  // naming only the user is skipped, a repeated friend backed up once.
  auto friends = [&](db::IDB&, const go_protos::NewUserMessageBase&) {
    go_protos::NewUserMessageListBase list;
    for (const std::string& key : keys) {
      go_protos::NewAddressData item;
      item.InnerKey = key;
      item.Version = 1;
      // Each item is encoded into the body of a message and the list is encoded once more, the
      // nesting the friend list reader expects.
      go_protos::NewUserMessageBase e;
      e.Body = item.Marshal();
      list.List.push_back(e);
    }
    return utils::Result<std::string>(list.Marshal());
  };
  const auto run = [&](bool served) {
    BackupOptions o = Base(true, storage_);
    o.inCluster = [served](std::string_view) { return served; };
    o.getAddrData1 = friends;
    SetBackupOptions(o);
    BackupUserMsg(U());
  };
  SaveTwoDays(0);
  const std::string first = friend_;
  // SaveTwoDays writes for the current friend_, so swapping it gives the same user a second
  // conversation.
  friend_ = other;
  SaveTwoDays(0);
  FakeClusterManager cluster;
  run(false);
  // The inCluster answer alone stops the run here, as the cluster manager is already installed.
  EXPECT_EQ(storage_->Calls(), 0u);
  run(true);
  // Two friends with two days each. The repeated key adds no further upload.
  EXPECT_EQ(storage_->Uploads().size(), 4u);
  for (const std::string& f : {first, other}) {
    EXPECT_EQ(GetBackupMsgStartIndex(U(), B58String(f)).value(), kD2);
    EXPECT_TRUE(GetChatMsgList(user_, f, 10001, 10049, 1000, 0).value().empty());
  }
}

// Options left at their defaults (as the node's start-up leaves them) ask
// the installed cluster manager whether the user's cluster is served.
TEST_F(BackupTest, DefaultOptionsAskTheClusterManagerWhetherTheUserIsServed) {
  auto friends = [&](db::IDB&, const go_protos::NewUserMessageBase&) {
    go_protos::NewAddressData item;
    item.InnerKey = F();
    item.Version = 1;
    go_protos::NewUserMessageBase e;
    e.Body = item.Marshal();
    go_protos::NewUserMessageListBase list;
    list.List.push_back(e);
    return utils::Result<std::string>(list.Marshal());
  };
  BackupOptions o = Base(true, storage_);
  o.getAddrData1 = friends;
  SetBackupOptions(o);
  SaveTwoDays(0);
  BackupUserMsg(U());  // no cluster manager
  EXPECT_EQ(storage_->Calls(), 0u);
  FakeClusterManager cluster;
  // Changed step by step: first this node is the master but no member, which must not start a
  // backup, then it is a member as well.
  clustermgr::DbCluster c;
  c.masterNodeId = "self";
  c.sortNodes = {"self"};
  c.inCluster = false;  // the pusher, yet no member
  cluster.fake().SetEveryCluster(c);
  BackupUserMsg(U());
  EXPECT_EQ(storage_->Calls(), 0u);
  c.inCluster = true;
  cluster.fake().SetEveryCluster(c);
  BackupUserMsg(U());
  // Two days of one friend. The earlier calls left both conversations and index alone, so the full
  // set is still there to upload.
  EXPECT_EQ(storage_->Uploads().size(), 2u);
  EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), kD2);
}

TEST_F(BackupTest, IdsThatDecodeToNothingAreNotBackedUp) {
  SaveTwoDays(0);
  FakeClusterManager cluster;
  // An empty text, the four look-alike characters Base58 leaves out, and a text with path
  // characters. Each is tried as the user and as the friend.
  for (const std::string& bad : {std::string(), std::string("0OIl"), std::string("../x")}) {
    BackupChatMsg(bad, F());
    BackupChatMsg(U(), bad);
  }
  EXPECT_EQ(storage_->Calls(), 0u);
  EXPECT_EQ(Stored(10001, 10049).size(), 49u);
}

TEST_F(BackupTest, RacingRunsUploadEachDayOnce) {
  SaveTwoDays(0);
  FakeClusterManager cluster;
  {
    // The inner block joins the threads before the checks. Whichever run gets the conversation
    // lock first uploads both days; the others then read the index at the second day and find
    // nothing.
    std::vector<std::jthread> runs;
    for (int i = 0; i < 4; ++i) runs.emplace_back([&] { BackupChatMsg(U(), F()); });
  }
  EXPECT_EQ(storage_->Uploads().size(), 2u);
  EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), kD2);
}

TEST_F(BackupTest, ReadersByMessageType) {
  FakeClusterManager cluster;
  go_protos::CloudMessage msg;
  msg.MsgList = {"m"};
  // A group without member records has no reader: nothing is uploaded.
  msg.MsgType = GroupListOp;
  // The address is new, so the group has no member change records to take readers from.
  EXPECT_EQ(BackupFile(B58String(FreshAddress()), FileName(kD1), msg, "", 0, {}).error(), kErrBackupNotDone);
  EXPECT_EQ(storage_->Calls(), 0u);
  EXPECT_FALSE(std::filesystem::exists(FileName(kD1)));
  // Other types go out with an empty reader list.
  msg.MsgType = 7;
  // Type 7 is neither a user nor a group list, so no reader is added and the check for an empty
  // group list does not apply.
  ASSERT_TRUE(BackupFile(U(), FileName(kD1), msg, "", 0, {}));
  ASSERT_EQ(storage_->Uploads().size(), 1u);
  EXPECT_EQ(storage_->Uploads()[0].readers, "[]");
  EXPECT_EQ(storage_->Uploads()[0].bytes, CloudFile(7, {"m"}));
}

TEST_F(BackupTest, AListedGroupFileIsRecordedForItsReaders) {
  const std::string group = B58String(FreshAddress());
  const std::string reader = B58String(FreshAddress());
  storage_ = std::make_shared<FakeStorage>(std::deque<CloudUploadResult>{{1, "fh", "", std::nullopt}});
  Switch(true, storage_);
  // Sets the date that ends up in the directory part of the recorded file.
  At(kTodayInstant);
  // A non-empty group id makes uploadCloud write both records: the reader's index, parsed back
  // from the reader list, and the file under index 9.
  ASSERT_TRUE(uploadCloud(FileName(kD1), "desc", ReaderListJson({reader}), 0, group, 9));
  EXPECT_EQ(GetUserGroupBackupIndex(reader, group).value(), 9);
  auto files = GetGroupBackupFile(group, 9).value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Member, "fh,backup_2026-03-05T00:00:00Z,desc");
}

// A first day that cannot be written out or read whole stops the run
// before anything is uploaded or deleted.
TEST_F(BackupTest, AFirstDayThatCannotBeCompletedKeepsEverything) {
  const std::function<void(BackupOptions&)> cases[] = {
      [&](BackupOptions& o) { o.fileDir = dir_.path() + "/missing/"; },
      // The second message read fails: the other 29 of the day would go out.
      [&](BackupOptions& o) {
        auto faulty = std::make_shared<testing::FaultyDB>(UserDb());
        auto reads = std::make_shared<std::atomic<int>>(0);
        // Counts reads by name: ++*reads runs only for HGet, so the first message is read and the
        // second fails.
        faulty->FailWhen([reads](std::string_view op, std::string_view) { return op == "HGet" && ++*reads == 2; });
        // Only the user's store is the failing one; other addresses get their usual store.
        o.db = [faulty, text = U()](std::string_view t) -> std::shared_ptr<db::IDB> {
          return t == text ? std::shared_ptr<db::IDB>(faulty) : db::GetDB(t);
        };
      },
  };
  int n = 0;
  for (const auto& change : cases) {
    SCOPED_TRACE(n++);
    user_ = FreshAddress();
    friend_ = FreshAddress();
    // Saving needs working options, so they are put back first and the case's change is applied
    // after the messages are in.
    Switch(true, storage_);
    SaveTwoDays(0);
    BackupOptions o = Base(true, storage_);
    // Runs after the new addresses are set, since the second case wraps the store of the current
    // user.
    change(o);
    SetBackupOptions(o);
    FakeClusterManager cluster;
    BackupChatMsg(U(), F());
    EXPECT_EQ(storage_->Calls(), 0u);
    EXPECT_EQ(Stored(10001, 10049).size(), 49u);
    EXPECT_EQ(GetBackupMsgStartIndex(U(), F()).value(), 0);
  }
}

// Uploads wait at a gate; counts the uploads in flight.
class GatedStorage final : public CloudStorage {
 public:
  bool Connected() const override { return true; }
  CloudUploadResult IMBackupFileUpload(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so an upload held at the gate is already in flight.
    max_ = std::max(max_, ++inFlight_);
    // Waiting releases the mutex, which lets further uploads enter and be counted.
    cv_.wait(lock, [&] { return open_; });
    --inFlight_;
    return {1, "h", "", std::nullopt};
  }
  CloudAddResult AddIMBackupFile(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return {1, "", std::nullopt};
  }
  utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(const std::string&, const std::string&) override {
    return std::vector<FileInfoV1>{};
  }
  bool IMBackupDeleteFile(const std::string&, const std::string&) override { return true; }

  int InFlight() {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  int Max() {
    std::lock_guard lock(mu_);
    return max_;
  }
  void Open() {
    {
      // The flag is set under the lock, so a waiter cannot miss it between its test and its sleep.
      // It stays set, and later uploads pass straight through.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;   // guarded by mu_
  int max_ = 0;        // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

TEST_F(BackupTest, AtMostAHundredFilesAreUploadedAtOnce) {
  auto gated = std::make_shared<GatedStorage>();
  Switch(true, gated);
  FakeClusterManager cluster;
  go_protos::CloudMessage msg;
  msg.MsgType = AllUserListOp;
  msg.MsgList = {"m"};
  std::vector<std::jthread> runs;
  // Five more than there are slots. Each thread has its own file name, as shared ones would
  // overwrite and remove each other's file.
  for (int i = 0; i < kBackupFileSlots + 5; ++i)
    runs.emplace_back([&, i] { EXPECT_TRUE(BackupFile(U(), FileName(i), msg, "", 0, {})); });
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return gated->InFlight() == kBackupFileSlots; }));
  std::this_thread::sleep_for(50ms);  // give a run past the limit its chance to enter
  EXPECT_EQ(gated->InFlight(), kBackupFileSlots);
  // Must come before the threads are joined: the held uploads end only once the gate is open.
  gated->Open();
  runs.clear();
  // Read after the last thread has ended, so it also covers the five uploads that had to wait for
  // a slot.
  EXPECT_EQ(gated->Max(), kBackupFileSlots);
  for (int i = 0; i < kBackupFileSlots + 5; ++i) EXPECT_FALSE(std::filesystem::exists(FileName(i)));
}

}  // namespace
}  // namespace zelbim::imdb
