// Runs the payload fuzz target without libFuzzer, for the regular test run.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

// Feeds the driver one seed for each shape the fuzz target reads: an empty input, method ids
// followed by 32-byte argument words, and amount texts whose first byte is the decimal count, such
// as 0x12 (18) before 1.5e-3.
int main(int argc, char** argv) {
  const auto word = [](unsigned char last) { return std::string(31, '\0') + static_cast<char>(last); };
  const std::vector<std::string> seeds = {
      "",
      "\x5d\x78\x71\xba" + word(7) + word(5) + word(96) + word(2) + "ab" + std::string(30, '\0'),
      "\x6c\xea\x0e\x46" + word(9),
      "\x93\x51\xf4\xf2" + std::string(32, '\xff'),
      "\x4a\xfe\x2f\x80" + word(200),
      "\xa9\x05\x9c\xbb" + word(1) + word(1000),
      "\x23\xb8\x72\xdd" + word(1) + word(2) + std::string(32, '\xff'),
      "\x12" "1.5e-3",
      "\xff" "-99999999999999999999.99999e60",
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
