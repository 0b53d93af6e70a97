// The L2 chain's address prefix as its contract machine reads it: "XDD"
// until the configuration's start (Init) sets it. An empty prefix is taken
// as it is.
//
// Safe from any thread: each value is published whole and kept.
#pragma once

#include <string>
#include <string_view>

namespace zelb_l2::l2_chain::config {

void SetAddrPre(std::string_view pre);
const std::string& AddrPre();

}  // namespace zelb_l2::l2_chain::config
