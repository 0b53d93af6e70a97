#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace utils {
namespace temp_dir_test {
namespace {

using testutil::TempDir;
using testutil::WriteAll;

// Kept reachable so that the leak checker sees a deliberate leak.
TempDir* leaked = nullptr;

// Runs a forked child that exits normally; false when it did not.
bool RunChild(void (*body)(int fd), int fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body(fd);
    std::exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void LeakInChild(int fd) {
  leaked = new TempDir("temp_dir_test");
  WriteAll(leaked->Sub("store"), "open until exit");
  const std::string& p = leaked->path();
  if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) std::_Exit(2);
  ::close(fd);
}

void ExitOnly(int fd) { ::close(fd); }

struct Case {
  const char* name;
  bool parentOwns;  // the leaked folder was made before the fork
  bool wantGone;
};

TEST(TempDir, LeakedFoldersGoAtTheirOwnProcessExit) {
  const Case cases[] = {
      // First, so that the child below inherits folders it did not make.
      {"a forked child's exit leaves the parent's", true, false},
      {"made and leaked by the exiting process", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string path;
    if (c.parentOwns) {
      // Leaked for the rest of this run, as harnesses are.
      static TempDir* const mine = new TempDir("temp_dir_test");
      path = mine->path();
    }
    ASSERT_TRUE(RunChild(c.parentOwns ? ExitOnly : LeakInChild, fds[1]));
    ::close(fds[1]);
    if (!c.parentOwns) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) path.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(!std::filesystem::exists(path), c.wantGone) << path;
  }
}

}  // namespace
}  // namespace temp_dir_test
}  // namespace utils
