// Error values the stores of the messaging database share.
#pragma once

#include "utils/error.h"

namespace zelbim::imdb::db {

// GetDB gave no handle for the address: its store could not be opened.
inline const utils::Error& kErrNoStore = ::utils::ErrorConstant("store not available");

}  // namespace zelbim::imdb::db
