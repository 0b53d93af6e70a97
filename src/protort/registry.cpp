#include "protort/registry.h"

#include <cstdio>
#include <cstdlib>

namespace protort {

utils::Status Registry::Claim(std::string_view name) {
  if (messages_.contains(name) || enums_.contains(name)) {
    return utils::Fail("proto: duplicate registration of " + std::string(name));
  }
  order_.emplace_back(name);
  return {};
}

utils::Status Registry::AddMessage(MessageInfo info) {
  if (auto s = Claim(info.full_name); !s) return s;
  std::string key(info.full_name);
  messages_.emplace(std::move(key), std::move(info));
  return {};
}

utils::Status Registry::AddEnum(EnumInfo info) {
  if (auto s = Claim(info.full_name); !s) return s;
  std::string key(info.full_name);
  enums_.emplace(std::move(key), std::move(info));
  return {};
}

utils::Status Registry::AddFile(FileInfo info) {
  if (files_.contains(info.name)) return utils::Fail("proto: duplicate registration of file " + std::string(info.name));
  file_order_.emplace_back(info.name);
  files_.emplace(std::string(info.name), info);
  return {};
}

const MessageInfo* Registry::FindMessage(std::string_view full_name) const {
  auto it = messages_.find(full_name);
  return it == messages_.end() ? nullptr : &it->second;
}

const EnumInfo* Registry::FindEnum(std::string_view full_name) const {
  auto it = enums_.find(full_name);
  return it == enums_.end() ? nullptr : &it->second;
}

const FileInfo* Registry::FindFile(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

std::unique_ptr<Message> Registry::New(std::string_view full_name) const {
  const MessageInfo* info = FindMessage(full_name);
  if (!info || !info->make) return nullptr;
  return info->make();
}

Registry& GlobalRegistry() {
  // Built on first use, so generated initialisers in any order find it.
  static Registry* registry = new Registry();
  return *registry;
}

void MustRegister(const utils::Status& s) {
  if (s) return;
  std::fprintf(stderr, "fatal: %s\n", s.error().message().c_str());
  std::abort();
}

}  // namespace protort
