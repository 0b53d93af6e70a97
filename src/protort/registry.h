// Process-wide registry of record, enumeration and schema-file names, filled
// by the generated code at start-up (each file: its enumerations, its records
// in declaration order with their map entry types, then the file itself with
// its gzip-compressed descriptor). A name entered twice stops the start.
//
// Written only during static initialisation, before other threads exist;
// read-only and safe to share afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protort/message.h"
#include "utils/error.h"

namespace protort {

struct MessageInfo {
  std::string_view full_name;
  std::string_view file;
  std::vector<int> path;
  // Null for map entry types, which have no record of their own.
  std::unique_ptr<Message> (*make)() = nullptr;
};

struct EnumInfo {
  std::string_view full_name;
  std::string_view file;
  std::vector<int> path;
  const std::map<int32_t, std::string>* names = nullptr;
  const std::map<std::string, int32_t>* values = nullptr;
};

struct FileInfo {
  std::string_view name;
  std::string_view gz_descriptor;
};

class Registry {
 public:
  // Record and enumeration names share one space; file names have their own.
  utils::Status AddMessage(MessageInfo info);
  utils::Status AddEnum(EnumInfo info);
  utils::Status AddFile(FileInfo info);

  const MessageInfo* FindMessage(std::string_view full_name) const;
  const EnumInfo* FindEnum(std::string_view full_name) const;
  const FileInfo* FindFile(std::string_view name) const;
  // Record and enumeration names in the order they were entered.
  const std::vector<std::string>& TypeNames() const { return order_; }
  const std::vector<std::string>& FileNames() const { return file_order_; }

  // A new empty record of a registered type; null for unknown names.
  std::unique_ptr<Message> New(std::string_view full_name) const;

 private:
  utils::Status Claim(std::string_view name);

  std::map<std::string, MessageInfo, std::less<>> messages_;
  std::map<std::string, EnumInfo, std::less<>> enums_;
  std::map<std::string, FileInfo, std::less<>> files_;
  std::vector<std::string> order_;
  std::vector<std::string> file_order_;
};

Registry& GlobalRegistry();

// Start-up registration: a refusal is printed and ends the process.
void MustRegister(const utils::Status& s);

}  // namespace protort
