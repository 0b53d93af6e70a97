#include "zelbsdk/module/base/node_state.h"

namespace zelbsdk::module::base {
namespace {

struct State {
  std::mutex mu;
  OverlayContext ctx;                       // guarded by mu
  std::shared_ptr<rive2duraz::Area> area;   // guarded by mu
  rive2duraz::nodestore::IdInfo id;         // guarded by mu
};

State& state() {
  static auto* const s = new State();  // lives for the process
  return *s;
}

}  // namespace

void SetGlobal(OverlayContext ctx) {
  std::lock_guard lock(state().mu);
  state().ctx = ctx;
}

OverlayContext Global() {
  std::lock_guard lock(state().mu);
  return state().ctx;
}

std::shared_ptr<rive2duraz::Area> P2PArea() {
  std::lock_guard lock(state().mu);
  return state().area;
}

void SetP2PArea(std::shared_ptr<rive2duraz::Area> area) {
  std::lock_guard lock(state().mu);
  state().area = std::move(area);
}

rive2duraz::nodestore::IdInfo Idinfo() {
  std::lock_guard lock(state().mu);
  return state().id;
}

void SetIdinfo(rive2duraz::nodestore::IdInfo id) {
  std::lock_guard lock(state().mu);
  state().id = std::move(id);
}

const rive2duraz::nodestore::IdInfo& CloudIdInfo() {
  static const rive2duraz::nodestore::IdInfo empty;
  return empty;
}

}  // namespace zelbsdk::module::base
