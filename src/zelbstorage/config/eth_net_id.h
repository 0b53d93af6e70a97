// The chain id of Ethereum's main network as the client's big-integer
// setting; nothing in the client reads it. A header of its own, so the
// big-integer templates stay out of the settings most files include.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

namespace zelbstorage::config {

inline const boost::multiprecision::cpp_int EthMainNetNetId{1};

}  // namespace zelbstorage::config
