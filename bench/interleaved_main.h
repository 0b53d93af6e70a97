// The entry of the benchmarks that compare our code with its anchor in one
// run: their cases interleave in random order, so a slow spell of a shared
// machine does not fall on one side only. Flags on the command line come
// after the defaults and win.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zelb_bench {

// reporter, when given, sees the runs instead of the console's default.
inline int RunInterleaved(int argc, char** argv, std::vector<std::string> defaults = {},
                          benchmark::BenchmarkReporter* reporter = nullptr) {
  defaults.insert(defaults.begin(), "--benchmark_enable_random_interleaving=true");
  std::vector<char*> args{argv[0]};
  for (auto& d : defaults) args.push_back(d.data());
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zelb_bench
