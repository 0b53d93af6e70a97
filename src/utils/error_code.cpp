#include "utils/error_code.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "utils/json_log.h"
#include "utils/json_writer.h"

namespace utils {
namespace {

class CodeRegistry {
 public:
  // This package's own codes go in when the registry is made, so they come
  // before any other package's codes whatever the order of static start-up
  // (or of the objects the linker happens to keep).
  CodeRegistry() {
    texts_.emplace(ERROR_CODE_success, "成功");
    texts_.emplace(ERROR_CODE_system_error_remote, "系统错误--远程节点");
    texts_.emplace(ERROR_CODE_system_error_self, "系统错误--自己节点");
  }

  // Load-or-store: true when desc was stored, false when code was present.
  bool Add(uint64_t code, std::string_view desc) {
    std::lock_guard lock(mu_);
    return texts_.try_emplace(code, desc).second;
  }

  std::optional<std::string> Find(uint64_t code) const {
    std::lock_guard lock(mu_);
    auto it = texts_.find(code);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::string> texts_;  // guarded by mu_; entries only added
};

CodeRegistry& Registry() {
  // Never destroyed: registrations may come from other statics' start-up.
  static CodeRegistry* registry = new CodeRegistry();
  return *registry;
}

}  // namespace

std::string ERROR::String() const {
  JsonWriter w;
  w.BeginObject().Key("c").Uint(Code).Key("m").String(Msg).EndObject();
  return w.Take();
}

std::string String(const ERROR* e) { return e == nullptr ? std::string("null") : e->String(); }

ERROR NewErrorSuccess() { return ERROR{ERROR_CODE_success, ""}; }

ERROR NewErrorSysSelf(const utils::Error& err) { return ERROR{ERROR_CODE_system_error_self, err.message()}; }

Status RegisterErrorCode(uint64_t code, std::string_view desc) {
  if (Registry().Add(code, desc)) return {};
  LogZero().Error().Uint("error code repeat", code).Msg("");
  return Fail("error code repeat:" + std::to_string(code));
}

uint64_t RegErrCodeExistPanic(uint64_t code, std::string_view desc) {
  Status s = RegisterErrorCode(code, desc);
  if (!s) {
    std::fprintf(stderr, "panic: %s\n", s.error().message().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return code;
}

std::optional<std::string> RegisteredErrorText(uint64_t code) { return Registry().Find(code); }

}  // namespace utils
