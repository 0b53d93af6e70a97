#include "zelb_chain/sqlite3_db/sqlite3_db.h"

namespace zelb_chain::sqlite3_db {

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

void Init() { (void)Mutex(); }

}  // namespace zelb_chain::sqlite3_db
