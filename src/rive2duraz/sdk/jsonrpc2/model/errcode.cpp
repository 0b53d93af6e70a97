#include "rive2duraz/sdk/jsonrpc2/model/errcode.h"

#include <map>
#include <mutex>

#include "rive2duraz/engine/log.h"

namespace rive2duraz::sdk::jsonrpc2::model {

namespace {

struct Table {
  std::mutex mu;
  std::map<int, std::string> msgs;  // guarded by mu
};

Table& Codes() {
  static Table* table = [] {
    auto* t = new Table;
    t->msgs = {
        {Success, "success"},   {NoMethod, "no method"}, {TypeWrong, "param type wrong"},
        {NoField, "no field"},  {Nomarl, ""},            {Timeout, "time out"},
        {Exist, "exist"},       {FailPwd, "fail password"}, {NotExist, "not exist"},
    };
    return t;
  }();
  return *table;
}

// The table exists from program start, not from its first use.
[[maybe_unused]] const bool filled_at_start = (Codes(), true);

}  // namespace

void RegisterErrcode(int code, std::string msg) {
  Table& t = Codes();
  bool inserted;
  {
    std::lock_guard lock(t.mu);
    inserted = t.msgs.emplace(code, std::move(msg)).second;
  }
  if (!inserted) engine::Log().Info("register rpc Errcode exist:{}", code);
}

std::optional<std::string> Errmsg(int code) {
  Table& t = Codes();
  std::lock_guard lock(t.mu);
  auto it = t.msgs.find(code);
  if (it == t.msgs.end()) return std::nullopt;
  return it->second;
}

}  // namespace rive2duraz::sdk::jsonrpc2::model
