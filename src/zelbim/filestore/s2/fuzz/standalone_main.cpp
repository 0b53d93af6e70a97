// Runs the S2 codec's fuzz target without libFuzzer, for the regular test
// run: seeds, then deterministic mutations of them.
#include <string>
#include <vector>

#include <snappy.h>

#include "fuzz/standalone_driver.h"
#include "zelbim/filestore/s2/stream.h"

int main(int argc, char** argv) {
  namespace s2 = zelbim::filestore::s2;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "log.data entry " + std::to_string(i % 17) + " payload\n";
  std::string snappy_block;
  snappy::Compress(text.data(), text.size(), &snappy_block);
  const std::vector<std::string> seeds = {
      "",
      s2::EncodeStream(""),
      s2::EncodeStream(text),
      s2::EncodeStream("abc"),
      snappy_block,
      // A block of 22 bytes: literal "abcd", copy of 4 at offset 4, repeats
      // of 6 and of 8 + 0 bytes at that offset.
      std::string("\x16\x0c" "abcd" "\x01\x04" "\x09\x00" "\x15\x00\x00", 13),
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
