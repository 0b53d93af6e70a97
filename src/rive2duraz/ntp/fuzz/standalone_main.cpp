// Runs the SNTP fuzz target without libFuzzer, for the regular test run.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  std::string answer(16 + 48, '\0');
  answer[16] = 0x24;
  answer[17] = 2;
  answer[16 + 43] = 1;
  const std::vector<std::string> seeds = {
      "",
      std::string(16, '\xff'),
      answer,
      std::string(16 + 48, '\xff'),
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
