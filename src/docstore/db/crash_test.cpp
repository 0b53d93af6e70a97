// A writer process killed at random points: whatever it reported done reads
// back after the next opening, nothing half-written is live, and a scrub
// leaves the indexes agreeing with the documents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(dir, fds[1], static_cast<unsigned>(round * 7919 + 1));
    }
    ::close(fds[1]);
    // Kill after a random number of finished operations.
    int killAfter = 1 + static_cast<int>(rng() % 80);
    std::string buf, all;
    int done = 0;
    bool killed = false;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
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
    ::close(fds[0]);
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

}  // namespace
}  // namespace docstore::db
