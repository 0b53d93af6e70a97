// Runs the record decode fuzz target without libFuzzer, for the regular test
// run: seeds of routed-message and node records, then a fixed number of
// deterministic mutations of them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const std::vector<std::string> seeds = {
      "",
      std::string("\x0a\x00\x12\x00", 4),                          // empty head and body
      std::string("\x38\x01\x62\x02m1\x72\x01\x78", 9),            // head, unknown field 14
      std::string("\x08\xe8\x07\x42\x03" "abc", 8),                // body
      std::string("\x0a\x02\x38\x01\x12\x03\x08\xe8\x07", 9),      // multicast store
      std::string("\x0a\x05\x1a\x01\x03\x20\x07\x20\x88\x27", 10), // node with identity
      std::string("\x7b\x08\x01\x7c\x10\x01", 6),                  // unknown group
      std::string("\x0a\x06\x0a\x01\x01\x1a\x01\x01\x12\x00", 10), // vnode query
  };
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const std::string& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (long i = 0; i < iterations; ++i) {
    std::string in = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (next() % 4) {
        case 0:
          if (!in.empty()) in[next() % in.size()] = static_cast<char>(next());
          break;
        case 1:
          in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : next() % in.size()), static_cast<char>(next()));
          break;
        case 2:
          if (!in.empty()) in.erase(next() % in.size(), 1);
          break;
        default:
          in += seeds[next() % seeds.size()];
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  std::printf("ran %ld inputs\n", iterations + static_cast<long>(seeds.size()));
  return 0;
}
