// Settings of the cloud-storage client that the node's start-up fixes: its
// configuration directory and the key-store passwords it opens keys with.
//
// Written once during start-up, before any task reads them. The passwords
// are never logged.
#pragma once

#include <string>

namespace zelbstorage::global {

inline std::string ConfDir = "conf";
inline std::string DefaultKeystorePwd;
inline std::string ImPwd;

}  // namespace zelbstorage::global
