// Runs the ABI unpack fuzz target without libFuzzer, for the regular test run.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const auto word = [](unsigned char last) { return std::string(31, '\0') + static_cast<char>(last); };
  // The empty seed takes the early return. Otherwise the first byte modulo 6 picks the signature:
  // 3 gives "d", whose uint8 array declares 4611686018427387904 elements while just two words of
  // data follow.
  const std::vector<std::string> seeds = {
      "",
      std::string(1, '\0') + word(64) + word(0),
      std::string(1, '\x01') + word(32) + word(1) + word(32) + word(2),
      std::string(1, '\x02') + std::string(7 * 32, '\0'),
      std::string(1, '\x03') + word(64) + std::string(32, '\xff'),
      std::string(1, '\x04') + word(32) + word(1) + word(64),
      "\x08\xc3\x79\xa0" + word(32) + word(4) + "boom" + std::string(28, '\0'),
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
