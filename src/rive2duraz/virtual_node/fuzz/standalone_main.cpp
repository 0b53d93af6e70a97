// Runs the virtual-node record fuzz target without libFuzzer, for the regular
// test run: seeds of each reader (the first byte picks it), then a fixed
// number of deterministic mutations of them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      std::string("\x00\x0a\x01\x01\x10\x05\x1a\x01\x01", 9),             // record
      std::string("\x01\x0a\x06\x0a\x01\x01\x1a\x01\x01\x12\x00", 11),    // request, empty target
      std::string("\x02") + R"({"nid":"YWJj","index":0,"vid":"YWJj"})",   // record as JSON
      std::string("\x03") + R"({"nid":"","index":2,"vid":"","addr":"h\u2028\u003c","tcpport":1,)"
                            R"("quicport":0,"wsport":18446744073709551615})",  // ring record as JSON
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
