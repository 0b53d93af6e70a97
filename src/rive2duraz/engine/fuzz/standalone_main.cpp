// Runs a fuzz target without libFuzzer, for the regular test run: the seed
// inputs, then a fixed number of deterministic mutations of them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string Frame(uint64_t n, const std::string& body) {
  std::string h(8, '\0');
  for (int i = 0; i < 8; ++i) h[i] = static_cast<char>(n >> (8 * i));
  return h + body;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const std::vector<std::string> seeds = {
      "",
      Frame(0, ""),
      Frame(6, std::string("\x12\x04\x01\x00\x00\x00", 6)),
      Frame(8, "\x08\xe8\x07\x12\x03" "abc"),
      Frame(4, "\x08\x01\x22\x00"),
      Frame(uint64_t{1} << 30, "\x08\x01"),
      Frame(3, "\x0a\x01\x00"),
      std::string("\x08\x96\x01\x12\x02hi\x1a\x01x", 10),
      std::string("\x12\x00", 2),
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
