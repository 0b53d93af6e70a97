// Runs the node record fuzz target without libFuzzer, for the regular test
// run: seeds of an identity, a node and a node list (the first byte picks the
// reader), then a fixed number of deterministic mutations of them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      std::string("\x00\x0a\x01\x01\x1a\x02\x03\x03\x20\x07", 10),          // identity, short CPuk
      std::string("\x01\x0a\x05\x1a\x01\x03\x20\x07\x20\x88\x27", 11),      // node with identity
      std::string("\x01\x20\xf0\xa2\x04", 5),                               // node without identity
      std::string("\x02\x0a\x02\x0a\x00\x0a\x04\x0a\x02\x0a\x00\x10\x01", 13),  // two nodes, a hash
      std::string("\x02", 1),                                               // empty list
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
