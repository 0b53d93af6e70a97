// For the built-in contracts' tests: the python-made vectors of testdata/,
// hand-assembled contracts that answer fixed bytes per selector, and their
// deployment into the chain stores.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/storage/state.h"

namespace zelb_chain::evm::precompiled::testing {

inline std::string TestdataPath(std::string_view file) {
  return std::string(ZELB_SOURCE_DIR) + "/src/zelb_chain/evm/precompiled/testdata/" + std::string(file);
}

// call_vectors.txt: name -> bytes.
inline const std::map<std::string, std::string>& CallVectors() {
  static const std::map<std::string, std::string> v = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(TestdataPath("call_vectors.txt"));
    std::string name, hex;
    while (in >> name >> hex) m[name] = *utils::HexDecode(hex);
    return m;
  }();
  return v;
}
inline std::string Vec(const std::string& name) {
  auto it = CallVectors().find(name);
  EXPECT_NE(it, CallVectors().end()) << name;
  return it == CallVectors().end() ? std::string() : it->second;
}

// Every function and event of one description in abi_ids.txt has the
// python-computed selector or id, and there are exactly that many.
inline void ExpectIds(const abi::ABI& a, std::string_view which) {
  std::ifstream in(TestdataPath("abi_ids.txt"));
  std::string line;
  size_t functions = 0, events = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string owner, kind, sig, id;
    f >> owner >> kind >> sig >> id;
    if (owner != which) continue;
    bool found = false;
    if (kind == "function") {
      ++functions;
      for (const auto& [name, m] : a.Methods) {
        if (m.Sig == sig) {
          found = true;
          EXPECT_EQ(utils::HexEncode(m.ID), id) << sig;
        }
      }
    } else {
      ++events;
      for (const auto& [name, e] : a.Events) {
        if (e.Sig == sig) {
          found = true;
          EXPECT_EQ(utils::HexEncode(e.ID.Bytes()), id) << sig;
        }
      }
    }
    EXPECT_TRUE(found) << sig;
  }
  EXPECT_EQ(a.Methods.size(), functions);
  EXPECT_EQ(a.Events.size(), events);
}

inline std::string U16(size_t v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

struct Answer {
  std::string selector;  // 4 bytes
  std::string data;      // returned as it stands
  std::string before;    // code run before returning (must leave the stack as it found it)
  bool revert = false;   // REVERT with the data instead of RETURN
};

// A contract that reads the call's selector and answers each known one
// with its fixed bytes; unknown selectors (and no selector) revert.
inline std::string Dispatcher(const std::vector<Answer>& answers) {
  const size_t head = 6 + 11 * answers.size() + 5;
  std::vector<size_t> bodyAt, dataAt;
  size_t at = head;
  for (const auto& a : answers) {
    bodyAt.push_back(at);
    at += 16 + a.before.size();
  }
  for (const auto& a : answers) {
    dataAt.push_back(at);
    at += a.data.size();
  }
  std::string code = *utils::HexDecode("600035" "60e01c");  // selector = CALLDATALOAD(0) >> 224
  for (size_t i = 0; i < answers.size(); ++i) {
    code += '\x80';  // DUP1
    code += '\x63' + answers[i].selector;
    code += '\x14';  // EQ
    code += '\x61' + U16(bodyAt[i]);
    code += '\x57';  // JUMPI
  }
  code += *utils::HexDecode("60006000fd");
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    code += '\x5b';
    code += a.before;
    code += '\x61' + U16(a.data.size());
    code += '\x61' + U16(dataAt[i]);
    code += *utils::HexDecode("600039");  // CODECOPY to memory 0
    code += '\x61' + U16(a.data.size());
    code += *utils::HexDecode("6000");
    code += a.revert ? '\xfd' : '\xf3';
  }
  for (const auto& a : answers) code += a.data;
  return code;
}

inline std::string Sel(std::string_view hex) { return *utils::HexDecode(hex); }

// Stores code at the address, committed to the chain stores.
inline void Deploy(const db::Stores& stores, const storage::AddressCoin& a, std::string_view code) {
  storage::Storage s(stores);
  s.SetCode(a, code);
  s.Commit();
}

inline storage::AddressCoin EvmAddr(uint8_t last) {
  return common::evmutils::AddressToAddressCoin(std::string(19, '\0') + static_cast<char>(last));
}

}  // namespace zelb_chain::evm::precompiled::testing
