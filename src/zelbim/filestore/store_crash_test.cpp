#include "zelbim/filestore/store.h"

#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>


namespace zelbim::filestore {
namespace {

std::string Entry(std::uint64_t seq) { return "entry " + std::to_string(seq) + std::string(seq % 200, 'p'); }

// A child appends with flush in place and reports every acknowledged
// sequence down a pipe; it is killed at a random point. Every acknowledged
// record must load after reopening.
TEST(FileStoreCrash, KilledWriterLosesNothingAcknowledged) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot start threads in the child of a threaded fork.
  GTEST_SKIP();
#endif
  std::mt19937 rng(55);
  int total_acked = 0;
  for (int run = 0; run < 200; ++run) {
    utils::testutil::TempDir tmp("crash");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      FileStoreConfig f;
      f.StoreDir = tmp.path();
      f.BlockSize = 4096;  // roll-overs inside the run too
      StreamConfig c;
      c.Name = "db-global";
      auto s = FileStore::NewFileStoreWithCreated(f, c, {});
      if (!s) ::_exit(2);
      std::uint64_t zero = 0;
      if (::write(fds[1], &zero, 8) != 8) ::_exit(3);
      for (std::uint64_t i = 1;; ++i) {
        auto r = (*s)->StoreMsg("log.data", "", Entry(i));
        if (!r || r->seq != i) ::_exit(4);
        if (::write(fds[1], &r->seq, 8) != 8) ::_exit(5);
      }
    }
    ::close(fds[1]);
    std::uint64_t got = 1;
    ASSERT_EQ(::read(fds[0], &got, 8), 8);  // the store is open
    ASSERT_EQ(got, 0u);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    std::uint64_t acked = 0, v = 0;
    while (::read(fds[0], &v, 8) == 8) acked = v;
    ::close(fds[0]);
    total_acked += static_cast<int>(acked);

    FileStoreConfig f;
    f.StoreDir = tmp.path();
    f.BlockSize = 4096;
    StreamConfig c;
    c.Name = "db-global";
    auto s = FileStore::NewFileStoreWithCreated(f, c, {});
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_GE((*s)->State().LastSeq, acked) << "run " << run;
    StoreMsg sm;
    for (std::uint64_t q = 1; q <= acked; ++q) {
      auto m = (*s)->LoadMsg(q, &sm);
      ASSERT_TRUE(m.has_value()) << "run " << run << " seq " << q << ": " << m.error();
      ASSERT_EQ(m->Msg, Entry(q));
    }
    // The store takes appends again after the crash.
    auto r = (*s)->StoreMsg("log.data", "", "after");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*s)->LoadMsg(r->seq)->Msg, "after");
  }
  EXPECT_GT(total_acked, 0);
}

}  // namespace
}  // namespace zelbim::filestore
