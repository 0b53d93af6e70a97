// The chain's SQLite package: its package start alone, which makes the
// process-wide mutex. It opens no file and has no operations.
#pragma once

#include <mutex>

namespace zelb_chain::sqlite3_db {

std::mutex& Mutex();
// The package start; once per process.
void Init();

}  // namespace zelb_chain::sqlite3_db
