#include "zelbstorage/areaspace/handles.h"

#include <utility>

namespace zelbstorage::areaspace {

namespace {

struct Handles {
  std::mutex mu;
  AreaPtr area;          // guarded by mu
  KeyStoreFunc keyStore;  // guarded by mu
};

Handles& State() {
  static Handles* h = new Handles;  // never destroyed: tasks may read it at exit
  return *h;
}

}  // namespace

AreaPtr Area() {
  std::lock_guard lock(State().mu);
  return State().area;
}

void SetArea(AreaPtr area) {
  std::lock_guard lock(State().mu);
  State().area = std::move(area);
}

KeyStoreFunc KeyStore() {
  std::lock_guard lock(State().mu);
  return State().keyStore;
}

void SetKeyStore(KeyStoreFunc f) {
  std::lock_guard lock(State().mu);
  State().keyStore = std::move(f);
}

bool Connected() { return Area() != nullptr; }

TaskTable& TaskCenter() {
  static TaskTable* t = new TaskTable;
  return *t;
}

}  // namespace zelbstorage::areaspace
