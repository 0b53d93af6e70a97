// Runs the record decode fuzz target without libFuzzer, for the regular test
// run: seeds of routed-message and node records, then a fixed number of
// deterministic mutations of them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      "",
      std::string("\x0a\x00\x12\x00", 4),                          // empty head and body
      std::string("\x38\x01\x62\x02m1\x72\x01\x78", 9),            // head, unknown field 14
      std::string("\x08\xe8\x07\x42\x03" "abc", 8),                // body
      std::string("\x0a\x02\x38\x01\x12\x03\x08\xe8\x07", 9),      // multicast store
      std::string("\x0a\x05\x1a\x01\x03\x20\x07\x20\x88\x27", 10), // node with identity
      std::string("\x7b\x08\x01\x7c\x10\x01", 6),                  // unknown group
      std::string("\x0a\x06\x0a\x01\x01\x1a\x01\x01\x12\x00", 10), // vnode query
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
