// Runs the text fuzz target without libFuzzer, for the regular test run.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      "",
      "0x",
      "0x0x12",
      "12zz34",
      "0X" + std::string(64, 'A'),
      "0x" + std::string(40, 'f'),
      "\"0x" + std::string(64, '0') + "\"",
      "\"12\"",
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
