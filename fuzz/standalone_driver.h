// Runs a fuzz target without libFuzzer, for the regular test run: the seed
// inputs, then a fixed number of deterministic mutations of them (the first
// command-line argument, 20000 by default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

inline int RunFuzzSeeds(int argc, char** argv, const std::vector<std::string>& seeds) {
  // An argument that does not start with a number reads as 0, and then the seeds alone are run.
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  // The fixed start makes the same sequence come out on each run. It must not be zero, since
  // shifts and xors of zero stay zero.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const std::string& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (long i = 0; i < iterations; ++i) {
    // The remainder needs a non-empty seed list. Seeds are copied here, so edits never build up
    // from one input to the next.
    std::string in = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (next() % 4) {
        case 0:
          if (!in.empty()) in[next() % in.size()] = static_cast<char>(next());
          break;
        case 1:
          // An empty input is handled apart because a remainder by its size would divide by zero.
          in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : next() % in.size()), static_cast<char>(next()));
          break;
        case 2:
          if (!in.empty()) in.erase(next() % in.size(), 1);
          break;
        // Appending a whole seed makes inputs longer than one edit at a time could.
        default:
          in += seeds[next() % seeds.size()];
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  std::printf("ran %ld inputs\n", iterations + static_cast<long>(seeds.size()));
  return 0;
}
