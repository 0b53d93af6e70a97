// A writer process killed at random points: whatever it reported done reads
// back after the next opening, nothing half-written is live, and a scrub
// leaves the indexes agreeing with the documents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "docstore/data/partition.h"
#include "docstore/db/db.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::db {
namespace {

data::Config CrashConfig() { return docstore::testing::SmallConfig(4, 4, 65536); }

std::string DocText(int k, size_t len) {
  std::string text = "{\"k\":" + std::to_string(k) + ",\"p\":\"";
  text += std::string(len, static_cast<char>('a' + k % 26));
  return text + "\"}";
}

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  for (size_t off = 0; off < l.size();) {
    ssize_t n = ::write(fd, l.data() + off, l.size() - off);
    if (n <= 0) ::_exit(5);
    off += static_cast<size_t>(n);
  }
}

// The child: inserts, updates (each document at most twice, always growing
// out of its room) and deletes until it is killed; "B" lines announce an
// operation, "C" lines report it done.
[[noreturn]] void Writer(const std::string& dir, int fd, unsigned seed) {
  auto db = OpenDB(dir, CrashConfig(), 2);
  if (!db) ::_exit(3);
  auto c = (*db)->Use("c");
  if (!c) ::_exit(4);
  std::mt19937 rng(seed);
  std::map<int64_t, int> updates;  // live id -> times updated
  for (int64_t id : c->GetAllDocIds()) {
    auto doc = c->ReadByte(id);
    if (doc) updates[id] = doc->size() > 400 ? 2 : doc->size() > 100 ? 1 : 0;
  }
  for (;;) {
    int op = static_cast<int>(rng() % 10);
    std::vector<int64_t> movable;
    for (auto& [id, n] : updates) {
      if (n < 2) movable.push_back(id);
    }
    if (op < 5 || updates.empty()) {
      std::string text = DocText(static_cast<int>(rng() % 50), 10);
      WriteLine(fd, "B I " + text);
      auto r = c->InsertBytes(text);
      if (!r.ok()) ::_exit(6);
      updates[r.id] = 0;
      WriteLine(fd, "C I " + std::to_string(r.id));
    } else if (op < 8 && !movable.empty()) {
      int64_t id = movable[rng() % movable.size()];
      int n = updates[id];
      std::string text = DocText(static_cast<int>(rng() % 50), n == 0 ? 60 : 200);
      WriteLine(fd, "B U " + std::to_string(id) + " " + text);
      if (!c->UpdateBytes(id, text)) ::_exit(7);
      updates[id] = n + 1;
      WriteLine(fd, "C U");
    } else {
      auto it = updates.begin();
      std::advance(it, static_cast<long>(rng() % updates.size()));
      int64_t id = it->first;
      WriteLine(fd, "B D " + std::to_string(id));
      if (!c->Delete(id)) ::_exit(8);
      updates.erase(it);
      WriteLine(fd, "C D");
    }
  }
}

// A child that runs writer with the write end of a pipe (writer never
// returns); the parent gets its pid (-1 when none was made) and the read end.
std::pair<pid_t, int> Spawn(const std::function<void(int fd)>& writer) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
    ::_exit(9);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(DocstoreCrash, KilledWriterLeavesOnlyWholeDocuments) {
  // A memory file system: the growth steps' syncs would dominate the run.
  utils::testutil::TempDir tmp("docstore", std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path());
  std::string dir = tmp.Sub("db");
  {
    auto db = OpenDB(dir, CrashConfig(), 2);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Create("c").has_value());
    ASSERT_TRUE((*db)->Use("c")->Index({"k"}).has_value());
  }
  std::map<int64_t, std::string> model;  // committed documents
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20; ++round) {
    auto [pid, readFd] = Spawn([&](int fd) { Writer(dir, fd, static_cast<unsigned>(round * 7919 + 1)); });
    ASSERT_GE(pid, 0);
    // Kill after a random number of finished operations.
    int killAfter = 1 + static_cast<int>(rng() % 80);
    std::string buf, all;
    int done = 0;
    bool killed = false;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(readFd, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
      if (!killed) {
        done = 0;
        for (size_t pos = 0; (pos = all.find("\nC ", pos)) != std::string::npos; ++pos) ++done;
        if (all.starts_with("C ")) ++done;
        if (done >= killAfter) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
      }
    }
    ::close(readFd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

    // Replay what the writer reported; the last "B" without its "C" is the
    // operation the kill cut short.
    std::istringstream lines(all);
    std::string line, pending;
    while (std::getline(lines, line)) {
      if (lines.eof() && !all.ends_with("\n")) break;  // a torn last line
      if (line.starts_with("B ")) {
        pending = line;
      } else if (line.starts_with("C I ")) {
        model[std::stoll(line.substr(4))] = pending.substr(4);
        pending.clear();
      } else if (line == "C U") {
        size_t sp = pending.find(' ', 4);
        model[std::stoll(pending.substr(4, sp - 4))] = pending.substr(sp + 1);
        pending.clear();
      } else if (line == "C D") {
        model.erase(std::stoll(pending.substr(4)));
        pending.clear();
      }
    }

    auto db = OpenDB(dir, CrashConfig(), 2);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto c = (*db)->Use("c");
    ASSERT_TRUE(c);
    auto idList = c->GetAllDocIds();
    std::set<int64_t> live(idList.begin(), idList.end());
    // The cut-short operation may or may not have happened.
    if (pending.starts_with("B I ")) {
      std::string text = pending.substr(4);
      for (int64_t id : live) {
        if (!model.contains(id)) {
          EXPECT_EQ(Trim(*c->ReadByte(id)), text) << "round " << round;
          model[id] = text;
        }
      }
    } else if (pending.starts_with("B U ")) {
      size_t sp = pending.find(' ', 4);
      int64_t id = std::stoll(pending.substr(4, sp - 4));
      std::string now = Trim(*c->ReadByte(id));
      EXPECT_TRUE(now == model[id] || now == pending.substr(sp + 1)) << "round " << round << ": " << now;
      model[id] = now;
    } else if (pending.starts_with("B D ")) {
      int64_t id = std::stoll(pending.substr(4));
      if (!live.contains(id)) model.erase(id);
    }
    EXPECT_EQ(live.size(), model.size()) << "round " << round;
    for (const auto& [id, text] : model) {
      auto got = c->ReadByte(id);
      ASSERT_TRUE(got.has_value()) << "round " << round << " id " << id;
      EXPECT_EQ(Trim(*got), text) << "round " << round;
      EXPECT_TRUE(c->Read(id).has_value());
    }

    ASSERT_TRUE((*db)->Scrub("c").has_value());
    c = (*db)->Use("c");
    EXPECT_EQ(c->Count(), static_cast<int64_t>(model.size()));
    size_t entries = 0;
    for (int64_t p = 0; p < 2; ++p) entries += c->indexTable(p, "k")->GetPartitionIds(0, 1).size();
    EXPECT_EQ(entries, model.size()) << "round " << round;
    for (const auto& [id, text] : model) {
      auto doc = c->Read(id);
      ASSERT_TRUE(doc.has_value());
      int64_t key = IndexKey(doc->at("k"));
      auto ids = c->indexTable(PartOf(key, 2), "k")->Get(key, 0);
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "round " << round;
    }
  }
  EXPECT_GT(model.size(), 0u);
}

// ---- in-place updates of large documents, killed at random moments

// Kills of the in-place writer: ZELB_DOCSTORE_CRASH_KILLS when set (a longer
// run asks for 100 or more), else a few for every test run.
int InPlaceKills() {
  const char* v = std::getenv("ZELB_DOCSTORE_CRASH_KILLS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 12;
}

// The random moment of a kill falls within this many microseconds after
// the writer is open (ZELB_DOCSTORE_KILL_WINDOW_US).
int KillWindowMicros() {
  const char* v = std::getenv("ZELB_DOCSTORE_KILL_WINDOW_US");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 30000;
}

constexpr size_t kBigLen = 1000000;  // twice this stays within the largest room

// Every version fills its body with its own letter: a mix of two versions
// is neither of them.
std::string BigDoc(int v) {
  return "{\"v\":" + std::to_string(v) + ",\"p\":\"" + std::string(kBigLen, static_cast<char>('a' + v % 26)) + "\"}";
}

data::Config BigConfig() { return docstore::testing::SmallConfig(4, 4, 1 << 20); }


// The document's share of a collection: its file and its id table.
utils::Result<std::unique_ptr<data::Partition>> OpenBig(const std::string& dir) {
  return BigConfig().OpenPartition(dir + "/dat_0", dir + "/id_0");
}

// The child: "R" once open, then "B v" before and "C v" after each update of
// the one document to version v, until it is killed. Every version has the
// same length, so every update fits the document's room. It works on the
// partition, below the JSON decoding, so that most of its time goes to
// writing bodies.
[[noreturn]] void InPlaceWriter(const std::string& dir, int fd, int64_t id, int from) {
  auto p = OpenBig(dir);
  if (!p) ::_exit(3);
  utils::WriterLock lock((*p)->DataLock);
  WriteLine(fd, "R");
  for (int v = from;; ++v) {
    std::string text = BigDoc(v);
    WriteLine(fd, "B " + std::to_string(v));
    if (!(*p)->Update(id, text)) ::_exit(7);
    WriteLine(fd, "C " + std::to_string(v));
  }
}

TEST(DocstoreCrash, KilledInPlaceUpdatesLeaveOldOrNewDocument) {
  utils::testutil::TempDir tmp("docstore", std::filesystem::exists("/dev/shm")
                                               ? "/dev/shm"
                                               : std::filesystem::temp_directory_path());
  std::string dir = tmp.Sub("big");
  std::filesystem::create_directories(dir);
  const int64_t id = 7;
  {
    auto p = OpenBig(dir);
    ASSERT_TRUE(p.has_value()) << p.error();
    utils::WriterLock lock((*p)->DataLock);
    ASSERT_TRUE((*p)->Insert(id, BigDoc(0)).has_value());
  }
  const int kills = InPlaceKills();
  std::mt19937 rng(20261229);
  int acked = 0, torn = 0, inFlightSeen = 0;
  for (int round = 0; round < kills; ++round) {
    auto [pid, readFd] = Spawn([&](int fd) { InPlaceWriter(dir, fd, id, acked + 1); });
    ASSERT_GE(pid, 0);
    std::string all;
    char chunk[4096];
    // Wait until it is open (every other round until it finished an update,
    // so that a slow build still acknowledges versions), then kill it at a
    // random moment of its updates.
    const std::string_view ready = round % 2 == 1 ? "\nC " : "R\n";
    while (all.find(ready) == std::string::npos) {
      ssize_t n = ::read(readFd, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % KillWindowMicros()));
    ::kill(pid, SIGKILL);
    for (;;) {
      ssize_t n = ::read(readFd, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    ::close(readFd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

    // The last finished version, and the one the kill cut short if any.
    int inFlight = -1;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
      if (lines.eof() && !all.ends_with("\n")) break;  // a torn last line
      if (line.starts_with("B ")) inFlight = std::stoi(line.substr(2));
      if (line.starts_with("C ")) {
        acked = std::stoi(line.substr(2));
        inFlight = -1;
      }
    }
    auto p = OpenBig(dir);
    ASSERT_TRUE(p.has_value()) << p.error();
    utils::WriterLock lock((*p)->DataLock);
    auto got = (*p)->Read(id);
    ASSERT_TRUE(got.has_value()) << "round " << round;
    const std::string now = Trim(*got);
    if (inFlight >= 0 && now == BigDoc(inFlight)) {
      acked = inFlight;
      ++inFlightSeen;
    } else if (now != BigDoc(acked)) {
      ++torn;
      // The next writer starts from the version it was told.
      ASSERT_TRUE((*p)->Update(id, BigDoc(acked)).has_value());
    }
  }
  EXPECT_EQ(torn, 0) << "torn in " << torn << " of " << kills << " kills";
  EXPECT_GT(acked, 0);
  std::cout << kills << " kills, " << acked << " versions acknowledged, " << inFlightSeen
            << " in-flight versions found whole, " << torn << " torn\n";
}

}  // namespace
}  // namespace docstore::db
