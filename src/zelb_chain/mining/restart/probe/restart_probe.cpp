// Restarts itself once with the argument given on its command line; the
// copy prints its arguments, the restart entry of its environment and its
// working folder, one per line, then ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zelb_chain/mining/restart/restart.h"

int main(int argc, char** argv) {
  namespace r = zelb_chain::mining::restart;
  if (argc >= 2 && std::string(argv[1]) == r::kRestartArg) {
    for (int i = 0; i < argc; ++i) std::printf("arg %s\n", argv[i]);
    const char* v = std::getenv(std::string(r::kEnvRestartArgKey).c_str());
    std::printf("env %s\n", v ? v : "(none)");
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "(unknown)");
    std::printf("pid %d\n", static_cast<int>(getpid()));
    return 0;
  }
  std::printf("parent %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  auto st = r::NotifyRestart(argc >= 2 ? argv[1] : "");
  std::printf("restart failed: %s\n", st ? "returned" : st.error().message().c_str());
  return 3;
}
