// Runs the L2 transaction parse fuzz target without libFuzzer, seeded with
// the records of the six classes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/standalone_driver.h"
#include "utils/hex.h"

namespace {
struct L2TxVector {
  const char* name;
  unsigned long long cls;
  const char* sign0;
  const char* signature;
  const char* serialize;
  const char* id;
  const char* record;
  const char* payForm;
};
#include "zelb_l2/l2_chain/mining/tx_vectors.inc"
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds = {""};
  for (const auto& v : kL2TxVectors) {
    const std::string rec = *utils::HexDecode(v.record);
    seeds.push_back(rec);
    seeds.push_back(std::string(1, static_cast<char>(v.cls)) + rec);
  }
  return RunFuzzSeeds(argc, argv, seeds);
}
