// Runs the entry-file fuzz target without libFuzzer, for the regular test run.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      "",
      R"({"1.2.3.4:19960": "", "seed.example.org:80": "x"})",
      R"({"a": 1})",
      "[::1]:80",
      "node.example.org",
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
