/*
 * Tests whole-file replacement and its recovery twice over: on an in-memory file system that can
 * fail or lose power at a chosen step, and on the real one in a temporary directory. The in-memory
 * one keeps two views, the names a running program sees and the names a crash would leave, and its
 * files likewise keep current and synced bytes. A crash test arms a limit, saves, calls Crash and
 * then runs RenameTempFile before reading, the order a restarted program needs. Fixed clocks make
 * the temporary names predictable.
 */
#include "utils/file_replace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace utils {
namespace {

// Holds time still, so the number SaveFile puts in the temporary name is known beforehand.
// Sleeping returns at once and does not move the time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) : now_(std::chrono::seconds(unix_seconds)) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  void SleepFor(std::chrono::nanoseconds) override {}

 private:
  std::chrono::system_clock::time_point now_;
};

// An in-memory file system that can fail a chosen step, cut the power after
// any number of steps, and then "reboot" keeping only what was made durable
// (after LevelDB's fault_injection_test). Directories themselves are always
// durable; files and their entries are not.
class FaultFs final : public FileSystem {
 public:
  // What a crash does to directory entries changed since the last SyncDir.
  enum class Entries { kLost, kKept };
  // What a crash does to bytes written since the last Sync.
  enum class Bytes { kLost, kHalfKept };

  // Parent gives "." for a path without a slash, so that directory has to exist from the start.
  FaultFs() { dirs_.insert("."); }

  void AddDir(const std::string& dir) { dirs_.insert(dir); }
  // A durable file, as left by an earlier run.
  void Put(const std::string& path, const std::string& content) {
    // Data and synced bytes start equal and both maps share the node, so a crash straight after
    // Put changes nothing.
    auto node = std::make_shared<Inode>(Inode{content, content, 0600});
    live_[path] = node;
    durable_[path] = node;
  }
  // Looks at the live names without going through Check, so it works while the power is off and
  // does not use up a failure armed by FailNext.
  std::optional<std::string> Get(const std::string& path) const {
    auto it = live_.find(path);
    if (it == live_.end()) return std::nullopt;
    return it->second->data;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& [path, node] : live_) out.push_back(path);
    return out;
  }

  // Lets n more changing steps through; every step after them fails.
  void PowerOffAfter(int n) { budget_ = n; }
  // The next step of this kind fails with text and has no effect.
  void FailNext(std::string op, std::string text) {
    // The name has to equal the one a method hands to Check or Step, such as "stat" or "syncdir".
    // The failure stays armed until such a call comes or Crash clears it.
    fail_op_ = std::move(op);
    fail_text_ = std::move(text);
  }
  // Settles the names first, so that the loop over the bytes visits just the files that exist
  // after the reboot. Both maps then hold the same nodes.
  void Crash(Entries entries, Bytes bytes) {
    if (entries == Entries::kLost) {
      live_ = durable_;
    } else {
      durable_ = live_;
    }
    for (auto& [path, node] : live_) {
      std::string& d = node->data;
      // Half of the unsynced tail survives: 36 bytes written and none synced leave 18, while 4
      // synced out of 10 leave 4 + 6 / 2 = 7. Data that no longer begins with the synced bytes, as
      // after a reopen has truncated it, goes back to the synced bytes instead.
      if (bytes == Bytes::kHalfKept && d.starts_with(node->synced)) {
        d.resize(node->synced.size() + (d.size() - node->synced.size()) / 2);
      } else {
        d = node->synced;
      }
    }
    // The power is back for the recovery code that runs next: no step limit and no armed failure.
    // The trace is kept.
    budget_ = -1;
    fail_op_.clear();
  }

  std::vector<std::string> trace;  // changing steps done, "op path"

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode) override {
    if (Status st = Step("create", path); !st) return Fail(st.error());
    if (!dirs_.contains(Parent(path))) return Fail("open " + path + ": No such file or directory");
    // For a new path operator[] inserts a null node, which is how a new file is told from an
    // existing one. Reopening clears the data but not the synced bytes, so a crash before the next
    // Sync brings the earlier content back. The mode counts only for a new file, as with open and
    // O_CREAT.
    auto& node = live_[path];
    if (node) {
      node->data.clear();
    } else {
      node = std::make_shared<Inode>(Inode{"", "", mode});
    }
    return std::make_unique<File>(this, path, node);
  }

  Result<std::string> ReadFile(const std::string& path) override {
    if (Status st = Check("read"); !st) return Fail(st.error());
    auto it = live_.find(path);
    if (it == live_.end()) return Fail("open " + path + ": No such file or directory");
    return it->second->data;
  }

  Result<bool> Exists(const std::string& path) override {
    if (Status st = Check("stat"); !st) return Fail(st.error());
    // A directory exists too, which CheckCreateDir relies on to stop climbing at the first parent
    // it finds.
    return live_.contains(path) || dirs_.contains(path);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (Status st = Step("rename", from + " " + to); !st) return st;
    auto it = live_.find(from);
    if (it == live_.end()) return Fail("rename " + from + " " + to + ": No such file or directory");
    // Only the live names change; the durable ones wait for SyncDir. The node moves with its
    // unsynced bytes, so a save that renamed before syncing would show up after a crash as an
    // empty or partial target.
    live_[to] = it->second;
    live_.erase(from);
    return {};
  }

  Status Remove(const std::string& path) override {
    if (Status st = Step("remove", path); !st) return st;
    // The durable entry stays until SyncDir, so a crash that loses entries brings the file back.
    if (live_.erase(path) == 0) return Fail("remove " + path + ": No such file or directory");
    return {};
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    if (Status st = Check("list"); !st) return Fail(st.error());
    std::vector<std::string> names;
    for (const auto& [path, node] : live_) {
      if (Parent(path) == dir) names.push_back(BaseName(path));
    }
    // Reverse order, so nothing relies on the listing being sorted.
    std::reverse(names.begin(), names.end());
    return names;
  }

  Status CreateDir(const std::string& path, unsigned mode) override {
    if (Status st = Step("mkdir", path); !st) return st;
    if (dirs_.contains(path)) return Fail("mkdir " + path + ": File exists");
    dirs_.insert(path);
    dir_modes[path] = mode;
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    if (Status st = Step("syncdir", dir); !st) return st;
    // The directory's durable entries are replaced, not added to, because names removed or renamed
    // away must vanish as well. The nodes are shared rather than copied: this makes names durable,
    // while the bytes still depend on Sync.
    std::erase_if(durable_, [&](const auto& e) { return Parent(e.first) == dir; });
    for (const auto& [path, node] : live_) {
      if (Parent(path) == dir) durable_[path] = node;
    }
    return {};
  }

  std::map<std::string, unsigned> dir_modes;
  // The path must be a live file; at() throws otherwise.
  unsigned FileMode(const std::string& path) const { return live_.at(path)->mode; }

 private:
  // File content apart from its name. The live map, the durable map and open handles can share
  // one, so a change to the bytes is seen through all of them.
  struct Inode {
    std::string data;
    std::string synced;  // what survives a crash
    unsigned mode;
  };

  // Writes through the node it was opened with, so a later rename or removal of the name does not
  // redirect it. The path serves only to label steps in the trace. The file system must outlive
  // the handle.
  class File final : public WritableFile {
   public:
    File(FaultFs* fs, std::string path, std::shared_ptr<Inode> node)
        : fs_(fs), path_(std::move(path)), node_(std::move(node)) {}
    Status Append(std::string_view data) override {
      if (Status st = fs_->Step("write", path_); !st) return st;
      node_->data.append(data);
      return {};
    }
    Status Sync() override {
      if (Status st = fs_->Step("sync", path_); !st) return st;
      node_->synced = node_->data;
      return {};
    }
    // Leaves the bytes alone but counts as a step, so the power can also go between the sync and
    // the rename.
    Status Close() override { return fs_->Step("close", path_); }

   private:
    FaultFs* fs_;
    std::string path_;
    std::shared_ptr<Inode> node_;
  };

  static std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
  }
  static std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // Reading calls use this directly, so they can fail but neither spend the budget nor enter the
  // trace. An armed failure fires once and comes before the power check. At budget 0 everything
  // fails until Crash, including the clean-up SaveFile attempts, so its temporary file stays
  // behind for RenameTempFile to deal with.
  Status Check(const std::string& op) {
    if (!fail_op_.empty() && op == fail_op_) {
      fail_op_.clear();
      return Fail(fail_text_);
    }
    if (budget_ == 0) return Fail("power lost");
    return {};
  }
  // Guards the calls that change something. After PowerOffAfter(2) a save gets through create and
  // write, and its sync fails.
  Status Step(const std::string& op, const std::string& what) {
    if (Status st = Check(op); !st) return st;
    // Only a positive count goes down: -1 stays unlimited and 0 stays powered off.
    if (budget_ > 0) --budget_;
    trace.push_back(op + " " + what);
    return {};
  }

  // The names a running program sees.
  std::map<std::string, std::shared_ptr<Inode>> live_;
  // The names that survive a crash which loses entries; brought up to date by SyncDir.
  std::map<std::string, std::shared_ptr<Inode>> durable_;
  std::set<std::string> dirs_;
  int budget_ = -1;  // steps left before the power goes; -1 without limit
  std::string fail_op_;
  std::string fail_text_;
};

const std::string kTarget = "w/wallet.bin";
// Must stay kTarget plus "." plus the second kClock reports, or the expected trace and the
// leftover checks no longer fit.
const std::string kTemp = "w/wallet.bin.1700000000";
const std::string kOld = "old content";
const std::string kNew = "the new content, longer than the old";
const FixedClock kClock(1700000000);

TEST(SaveFileTest, ReplacesWithoutEverRemovingTheTarget) {
  FaultFs fs;
  fs.AddDir("w");
  // Put and AddDir bypass Step, so the trace compared below holds SaveFile's steps alone.
  fs.Put(kTarget, kOld);
  ASSERT_TRUE(SaveFile(kTarget, kNew, fs, kClock));
  EXPECT_EQ(fs.Get(kTarget), kNew);
  // The order is what makes a crash harmless: durable bytes before the
  // rename, the rename itself made durable, no removal of the target.
  std::vector<std::string> want = {
      "create " + kTemp, "write " + kTemp, "sync " + kTemp, "close " + kTemp, "rename " + kTemp + " " + kTarget,
      "syncdir w",
  };
  EXPECT_EQ(fs.trace, want);
  EXPECT_EQ(fs.FileMode(kTarget), 0600u);
}

// One undisturbed save supplies the list of steps. The save is then repeated with the power cut
// after 0 to 6 of them under each of four crash models, 4 * 7 = 28 runs, and recovery has to yield
// a whole file every time.
TEST(SaveFileTest, CrashAtAnyStepLeavesOldOrNewContent) {
  FaultFs clean;
  clean.AddDir("w");
  clean.Put(kTarget, kOld);
  ASSERT_TRUE(SaveFile(kTarget, kNew, clean, kClock));
  const std::vector<std::string> steps = clean.trace;

  struct Mode {
    FaultFs::Entries entries;
    FaultFs::Bytes bytes;
    const char* label;
  };
  const Mode modes[] = {
      {FaultFs::Entries::kLost, FaultFs::Bytes::kLost, "unsynced entries and bytes lost"},
      {FaultFs::Entries::kLost, FaultFs::Bytes::kHalfKept, "unsynced entries lost, half the bytes kept"},
      {FaultFs::Entries::kKept, FaultFs::Bytes::kLost, "entries kept, unsynced bytes lost"},
      {FaultFs::Entries::kKept, FaultFs::Bytes::kHalfKept, "entries kept, half the bytes kept"},
  };
  for (const Mode& mode : modes) {
    // The bound is inclusive: the last round lets all six steps finish and crashes afterwards, the
    // case in which the save must have reported success.
    for (size_t done = 0; done <= steps.size(); ++done) {
      SCOPED_TRACE(std::string(mode.label) + "; power lost after " +
                   (done == 0 ? std::string("nothing") : steps[done - 1]));
      FaultFs fs;
      fs.AddDir("w");
      fs.Put(kTarget, kOld);
      fs.PowerOffAfter(static_cast<int>(done));
      bool saved = SaveFile(kTarget, kNew, fs, kClock).has_value();
      fs.Crash(mode.entries, mode.bytes);

      ASSERT_TRUE(RenameTempFile(kTarget, fs));
      Result<std::string> got = fs.ReadFile(kTarget);
      ASSERT_TRUE(got) << got.error();
      if (saved) {
        EXPECT_EQ(*got, kNew) << "a save reported done must survive";
      } else {
        // A failed save may still have taken effect: with the power cut after the rename, SyncDir
        // fails and the target is new or old depending on whether the entries were kept.
        EXPECT_TRUE(*got == kOld || *got == kNew) << "got \"" << *got << "\"";
      }
      // The old target was durable before the save began, so recovery finds a target in every
      // round and removes leftovers instead of promoting one.
      EXPECT_EQ(fs.Files(), std::vector<std::string>{kTarget});
    }
  }
}

TEST(SaveFileTest, FailedStepReturnsItsErrorAndKeepsTargetClean) {
  struct Case {
    const char* op;
    std::string want_target;
  };
  const Case cases[] = {
      {"write", kOld}, {"sync", kOld}, {"close", kOld}, {"rename", kOld},
      // The rename is done; only its durability is in doubt.
      {"syncdir", kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FaultFs fs;
    fs.AddDir("w");
    fs.Put(kTarget, kOld);
    const std::string text = std::string(c.op) + " " + kTemp + ": No space left on device";
    // The failure fires once with the power still on, so the Close and Remove that SaveFile uses
    // to clean up go through.
    fs.FailNext(c.op, text);
    Status st = SaveFile(kTarget, kNew, fs, kClock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), text);
    EXPECT_EQ(fs.Get(kTarget), c.want_target);
    EXPECT_EQ(fs.Get(kTemp), std::nullopt) << "temporary file left behind";
  }
}

TEST(RenameTempFileTest, ReturnsFileSystemErrors) {
  struct Case {
    const char* op;
    bool target;
  };
  // The target decides which calls are reached: with it present the leftover is removed, and only
  // without it is the leftover renamed.
  const Case cases[] = {{"stat", true}, {"list", true}, {"remove", true}, {"rename", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FaultFs fs;
    fs.AddDir("w");
    if (c.target) fs.Put(kTarget, kOld);
    fs.Put(kTemp, kNew);
    const std::string text = std::string(c.op) + " failed: Permission denied";
    fs.FailNext(c.op, text);
    Status st = RenameTempFile(kTarget, fs);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), text);
    EXPECT_EQ(fs.Get(kTarget), c.target ? std::optional(kOld) : std::nullopt);
  }
}

TEST(CheckCreateDirTest, StatErrorCreatesNothing) {
  FaultFs fs;
  // The first stat is on a/b itself. Its failure must end the call, since taking it for "absent"
  // would go on to create directories.
  fs.FailNext("stat", "stat a: Permission denied");
  Status st = CheckCreateDir("a/b", fs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat a: Permission denied");
  EXPECT_TRUE(fs.trace.empty());

  fs.FailNext("stat", "stat a/b: Permission denied");
  Result<bool> exists = PathExists("a/b", fs);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "stat a/b: Permission denied");
}

TEST(CheckCreateDirTest, CreatesMissingParentsPrivate) {
  FaultFs fs;
  fs.AddDir("a");
  // The trailing slash is trimmed first. The recursion climbs to a, which exists, and creates on
  // the way back, so each parent is made before its child.
  ASSERT_TRUE(CheckCreateDir("a/b/c/", fs));
  EXPECT_EQ(fs.trace, (std::vector<std::string>{"mkdir a/b", "mkdir a/b/c"}));
  EXPECT_EQ(fs.dir_modes, (std::map<std::string, unsigned>{{"a/b", 0700}, {"a/b/c", 0700}}));
}

// The same rules on the real file system.
class RealFsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "file_replace_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // An empty name gives the test directory itself. The mask drops the file type bits and keeps the
  // permissions.
  unsigned Mode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(RealFsTest, RenameTempFileCases) {
  struct Case {
    const char* label;
    bool target;
    std::vector<std::string> siblings;  // each holds its own name
    std::optional<std::string> want;    // the target's content afterwards
    std::set<std::string> want_names;
  };
  // Since each file holds its own name, the target's content tells which one was promoted. In the
  // numeric case "999" sorts after "1000" as text, but has fewer digits and so counts as older.
  const Case cases[] = {
      {"target kept, leftovers removed",
       true,
       {"wallet.bin.1700000000", "wallet.bin.1700000005"},
       "wallet.bin",
       {"wallet.bin"}},
      {"newest promoted, older removed",
       false,
       {"wallet.bin.1700000000", "wallet.bin.1700000005"},
       "wallet.bin.1700000005",
       {"wallet.bin"}},
      {"nothing to do", false, {}, std::nullopt, {}},
      {"numeric order, not by name", false, {"wallet.bin.999", "wallet.bin.1000"}, "wallet.bin.1000", {"wallet.bin"}},
      {"other shapes left alone",
       true,
       {"wallet.bin.bak", "wallet.bin.tmp", "wallet.bin.12a", "wallet.bin.", "wallet.bin.1.2", "wallet.bin.-5",
        "wallet.bin5", "xwallet.bin.5"},
       "wallet.bin",
       {"wallet.bin", "wallet.bin.bak", "wallet.bin.tmp", "wallet.bin.12a", "wallet.bin.", "wallet.bin.1.2",
        "wallet.bin.-5", "wallet.bin5", "xwallet.bin.5"}},
      {"other shapes never promoted",
       false,
       {"wallet.bin.bak", "wallet.bin.tmp", "wallet.bin.7z"},
       std::nullopt,
       {"wallet.bin.bak", "wallet.bin.tmp", "wallet.bin.7z"}},
      {"only ours promoted",
       false,
       {"wallet.bin.bak", "wallet.bin.99999999999", "wallet.bin.0099"},
       "wallet.bin.99999999999",
       {"wallet.bin", "wallet.bin.bak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Files kept by the case before would otherwise count as siblings in this one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    if (c.target) Write("wallet.bin", "wallet.bin");
    for (const std::string& s : c.siblings) Write(s, s);

    ASSERT_TRUE(RenameTempFile(Path("wallet.bin")));
    Result<std::string> got = PosixFileSystem().ReadFile(Path("wallet.bin"));
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_EQ(Names(), c.want_names);
  }
}

TEST_F(RealFsTest, SaveFileWritesPrivateFileExactly) {
  const std::string target = Path("wallet.bin");
  const FixedClock clock(1700000000);
  // An empty save still creates the file: Append has nothing to write, but the open has already
  // made it.
  ASSERT_TRUE(SaveFile(target, std::string_view(), PosixFileSystem(), clock));
  EXPECT_EQ(PosixFileSystem().ReadFile(target), "");

  // Same second, same temporary name: the shorter second save must not
  // keep a tail of the first.
  ASSERT_TRUE(SaveFile(target, std::string(100, 'x'), PosixFileSystem(), clock));
  const uint8_t bytes[] = {'a', 0, 'b'};
  ASSERT_TRUE(SaveFile(target, std::span<const uint8_t>(bytes), PosixFileSystem(), clock));
  // The length is given because a plain literal would end at the zero byte.
  EXPECT_EQ(PosixFileSystem().ReadFile(target), std::string("a\0b", 3));
  EXPECT_EQ(Names(), std::set<std::string>{"wallet.bin"});
  EXPECT_EQ(Mode("wallet.bin"), 0600u);
}

TEST_F(RealFsTest, SaveFileErrorCarriesSystemText) {
  Status st = SaveFile(Path("missing/wallet.bin"), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos) << st.error();
  // The real clock is used here, so the match stops at the dot before the unknown second.
  EXPECT_NE(st.error().message().find("missing/wallet.bin."), std::string::npos) << st.error();
}

// The mode is first set to 0755 because mkdtemp makes the directory 0700, the very mode
// CheckCreateDir gives, and a wrongly changed mode would go unseen.
TEST_F(RealFsTest, CheckCreateDir) {
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(CheckCreateDir(dir_));
  EXPECT_EQ(Mode(""), 0755u) << "an existing directory is left as it is";

  std::filesystem::create_directory(Path("a"));
  ASSERT_TRUE(CheckCreateDir(Path("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  EXPECT_EQ(Mode("a/b"), 0700u);
  EXPECT_EQ(Mode("a/b/c"), 0700u);
}

TEST_F(RealFsTest, PathExists) {
  Write("f", "");
  struct Case {
    std::string path;
    std::optional<bool> want;  // nullopt: an error
  };
  const Case cases[] = {
      {Path("f"), true},
      {dir_, true},
      {Path("absent"), false},
      {Path("f/child"), std::nullopt},  // a file in the way is not "absent"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<bool> got = PathExists(c.path);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "stat " + c.path + ": Not a directory");
    }
  }
}

}  // namespace
}  // namespace utils
