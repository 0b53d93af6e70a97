// The process's CPU time and voluntary context switches over a timed
// loop, for the benchmarks that report them per item.
#pragma once

#include <sys/resource.h>

#include <cstdint>

#include <benchmark/benchmark.h>

namespace zelb_bench {

// The process's CPU time and voluntary context switches over a timed loop,
// reported per packet ("cpu_us", "vcsw"): every thread counts, the
// reader's and the I/O threads' included.
class ProcessCost {
 public:
  ProcessCost() { ::getrusage(RUSAGE_SELF, &start_); }
  // The CPU microseconds and voluntary switches since the start.
  double CpuUs() const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    return Us(end.ru_utime) + Us(end.ru_stime) - Us(start_.ru_utime) - Us(start_.ru_stime);
  }
  int64_t Switches() const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    return end.ru_nvcsw - start_.ru_nvcsw;
  }
  // Per item: "cpu_us" and "vcsw".
  void Report(benchmark::State& state, int64_t items) const {
    if (items <= 0) return;
    state.counters["cpu_us"] = CpuUs() / static_cast<double>(items);
    state.counters["vcsw"] = static_cast<double>(Switches()) / static_cast<double>(items);
  }

 private:
  static double Us(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }
  rusage start_{};
};

}  // namespace zelb_bench
