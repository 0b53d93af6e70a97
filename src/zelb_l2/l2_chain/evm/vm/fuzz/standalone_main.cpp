// Runs the L2 bytecode fuzz target without libFuzzer, seeded with small
// programs: arithmetic, memory, storage, logs, a self-call and creations.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"
#include "utils/hex.h"

int main(int argc, char** argv) {
  const std::vector<const char*> hex = {
      "00" "6007600303600760030400",
      "00" "6001600052600051602060002000",
      "00" "600160005560005460016000a1",
      "20" "0000000000000000000000000000000000000000000000000000000000000003"
      "600035806008570060016090036000526000600060206000600030" "5a" "f100",
      "00" "7f6001600055000000000000000000000000000000000000000000000000000000600052600560206000f000",
      "00" "6005602060006000f5" "3b00",
      "00" "60006000600060006000305af4" "3d600060003e00",
      "01" "ff" "6000600060fd",
      "00" "61ab" "5b600056",
  };
  std::vector<std::string> seeds = {""};
  for (const char* h : hex) seeds.push_back(*utils::HexDecode(h));
  return RunFuzzSeeds(argc, argv, seeds);
}
