// Runs the document store's fuzz target without libFuzzer, for the regular
// test run: seeds, then deterministic mutations of them.
#include <string>
#include <vector>

#include "docstore/data/config.h"
#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  using namespace docstore::data;
  // A collection file with two records, and a hash table with a chain.
  std::string records;
  for (std::string doc : {"{\"a\":1}", "{\"a\":[{\"b\":\"x\"},2]}"}) {
    std::string rec(11 + 2 * doc.size(), ' ');
    rec[0] = 1;
    std::fill(rec.begin() + 1, rec.begin() + 11, '\0');
    PutVarint(reinterpret_cast<uint8_t*>(rec.data() + 1), static_cast<int64_t>(2 * doc.size()));
    rec.replace(11, doc.size(), doc);
    records += rec;
  }
  std::string table(5 * (3 * 21 + 10), '\0');
  PutVarint(reinterpret_cast<uint8_t*>(table.data()), 4);  // bucket 0 -> 4
  table[10] = 1;
  PutVarint(reinterpret_cast<uint8_t*>(table.data() + 11), 8);
  PutVarint(reinterpret_cast<uint8_t*>(table.data() + 21), 9);
  const std::vector<std::string> seeds = {
      "", "{}", "null", R"({"a":{"b":[1,2.5e3,"x",true,null,{"c":[]}]},"d":"\u00e9"})", records, table,
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
