// Runs the ABI pack fuzz target without libFuzzer, for the regular test run.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  // Holds one byte, so values up to 255, enough for the small offsets below.
  const auto word = [](unsigned char last) { return std::string(31, '\0') + static_cast<char>(last); };
  const auto zeros = [](int words) { return std::string(32 * static_cast<size_t>(words), '\0'); };
  // The first byte selects the method, 0 for "a" to 5 for "f". In the second seed 64 is the
  // tuple's offset past two heads, 9 is k, and the tuple holds 7, true and offset 96, where "hi"
  // follows its length.
  const std::vector<std::string> seeds = {
      std::string(1, '\0') + word(1) + word(2),
      std::string(1, '\x01') + word(64) + word(9) + word(7) + word(1) + word(96) + word(2) + "hi" +
          std::string(30, '\0'),
      std::string(1, '\x02') + word(32) + word(2) + word(1) + word(2) + word(3) + word(4),
      std::string(1, '\x03') + word(64) + zeros(1) + word(192) + word(1) + word(160) + word(7) + zeros(3),
      std::string(1, '\x04') + word(64) + word(96) + word(64) + word(1) + word(64) + zeros(6),
      std::string(1, '\x05') + word(32) + word(1) + word(1) + word(1) + std::string(32, '\xff') + zeros(4),
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
