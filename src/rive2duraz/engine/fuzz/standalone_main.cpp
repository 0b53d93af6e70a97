// Runs the frame fuzz target without libFuzzer, for the regular test run:
// frame seeds, then deterministic mutations of them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

namespace {

std::string Frame(uint64_t n, const std::string& body) {
  std::string h(8, '\0');
  for (int i = 0; i < 8; ++i) h[i] = static_cast<char>(n >> (8 * i));
  return h + body;
}

}  // namespace

int main(int argc, char** argv) {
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
  return RunFuzzSeeds(argc, argv, seeds);
}
