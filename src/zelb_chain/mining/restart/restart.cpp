/*
 * Replaces the running process with a fresh copy of its own program. NotifyRestart resolves the
 * executable, records this process's id, spawns the copy and only then kills itself, so a failed
 * spawn leaves the old process running. The recorded id is shared state: the log lines and the
 * kill both read it.
 */
#include "zelb_chain/mining/restart/restart.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"

extern char** environ;

namespace zelb_chain::mining::restart {
namespace {

using rive2duraz::engine::Log;

// Zero until NotifyRestart sets it, which must happen before exitProcess uses it as the kill's
// target.
pid_t mainPID = 0;

utils::Error RestartErrno(const char* what, int err) { return utils::Error(std::string(what) + ": " + std::strerror(err)); }

std::string RestartArgsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

utils::Result<std::string> ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return utils::Fail("program path: " + ec.message());
  return p.string();
}

utils::Result<pid_t> forkProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& envEntry) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (!envEntry.empty()) env.push_back(envEntry);
  // These arrays only borrow the characters of args and env, so env must be complete before its
  // pointers are taken: a later push_back could move the strings.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string dir = std::filesystem::path(program).parent_path().string();
  // The folder change happens in the child before the program is started, so a relative program
  // path would be resolved from the new folder; ProgramPath gives an absolute one.
  if (int rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str()); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(RestartErrno("spawn chdir", rc));
  }
  pid_t child = 0;
  const int rc = posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, hence rc is what gets reported.
  if (rc != 0) return std::unexpected(RestartErrno("spawn", rc));
  Log().Info("Process PID {} Starting Child Process PID {} With Args:{}", mainPID, child, RestartArgsText(args));
  return child;
}

utils::Status exitProcess() {
  Log().Info("Exit Process PID:{}", mainPID);
  // The kill leaves no exit to write out what the logger still holds.
  Log().Flush();
  if (::kill(mainPID, SIGKILL) != 0) return std::unexpected(RestartErrno("kill", errno));
  // Only reached when the kill did not end this process.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(RestartErrno("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(config::Settings().WebPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  // Kept before the close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(RestartErrno("listen", err));
  return {};
}

utils::Status NotifyRestart(std::string_view arg) {
  auto path = ProgramPath();
  if (!path) return std::unexpected(path.error());
  mainPID = ::getpid();
  std::string entry = std::string(kEnvRestartArgKey) + "=" + std::string(arg);
  // For the argument "settings.json" the copy sees envRestartArgKey=settings.json in its
  // environment, while its command line holds just the path and "restart".
  auto child = forkProcess(*path, {*path, std::string(kRestartArg)}, entry);
  if (!child) return std::unexpected(child.error());
  return exitProcess();
}

}  // namespace zelb_chain::mining::restart
