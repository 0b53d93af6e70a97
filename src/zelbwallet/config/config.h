// Settings of the multi-coin wallet that the node's start-up fixes.
//
// Written once during start-up, before any task reads them.
#pragma once

#include <string>

namespace zelbwallet::config {

// The chain coin's name: the upper-cased address prefix of the node.
inline std::string Vorlk;

}  // namespace zelbwallet::config
