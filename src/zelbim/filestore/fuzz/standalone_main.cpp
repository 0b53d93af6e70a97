// Runs the log store's decoder fuzz target without libFuzzer, for the
// regular test run: seeds, then deterministic mutations of them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"
#include "zelbim/filestore/avl/seqset.h"
#include "zelbim/filestore/record.h"

int main(int argc, char** argv) {
  using namespace zelbim::filestore;
  avl::SequenceSet ss;
  for (std::uint64_t v : {1u, 5u, 3000u, 70000u}) ss.Insert(v);
  std::string block;
  const BlockHash hh(HashKeyForBlock("fuzz", 1));
  AppendRecord(block, hh, 1, 5, "log.data", "", "payload");
  AppendRecord(block, hh, 2, 6, "a", "h", "m");
  AppendRecord(block, hh, 3 | tbit, 7, "", "", "");
  const std::vector<std::string> seeds = {
      "", ss.Encode(), avl::SequenceSet().Encode(), block, std::string("\x16\x01\x01\0\0\0\x01\0\0\0", 10),
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
