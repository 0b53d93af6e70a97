#include "zelb_chain/mining/restart/restart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zelb_chain::mining::restart {
namespace restart_test {
namespace {

// Runs the probe with its output on a pipe; returns what every process
// that held the pipe wrote, and how the probe itself ended.
std::string RunProbe(const std::string& arg, int* status, pid_t* parent) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(CHAIN_RESTART_PROBE, CHAIN_RESTART_PROBE, arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  *parent = pid;
  EXPECT_EQ(::waitpid(pid, status, 0), pid);
  // The copy keeps the pipe open until it ends.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(ChainRestart, TheCopyGetsRestartItsEntryAndTheProgramFolderAndTheParentIsKilled) {
  int status = 0;
  pid_t parent = 0;
  const std::string out = RunProbe("settings.json", &status, &parent);
  ASSERT_TRUE(WIFSIGNALED(status)) << out;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: the parent is gone for good.
  EXPECT_EQ(::kill(parent, 0), -1);

  const std::string program = std::filesystem::canonical(CHAIN_RESTART_PROBE).string();
  const std::string dir = std::filesystem::path(program).parent_path().string();
  EXPECT_NE(out.find("parent " + std::to_string(parent) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("arg " + program + "\narg restart\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env settings.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd " + dir + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("restart failed"), std::string::npos) << out;
  // The copy is another process.
  EXPECT_EQ(out.find("pid " + std::to_string(parent) + "\n"), std::string::npos) << out;
}

TEST(ChainRestart, AMissingProgramIsAnErrorAndNothingEnds) {
  auto r = forkProcess("/nonexistent/program", {"/nonexistent/program", "restart"}, "");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace restart_test
}  // namespace zelb_chain::mining::restart
