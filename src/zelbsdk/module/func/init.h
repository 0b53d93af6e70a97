// The SDK's initialisation for the node program: settings from the node
// configuration, the key store, the overlay key source and the shared
// overlay context, the node's identity, the logs, the local client store
// and the machine id.
//
// A start-up call on the main thread. It may run again: the key store and
// identity are replaced, the overlay context of the first call stays.
#pragma once

#include <string>

namespace zelbsdk::module::func {

// The JSON text {"code":200,"data":{"nodeid","edpub","curpub"}}, or code
// 500 with the failure's text as data. A key store without keystore in use,
// a network key that the password does not open, a refused key source or a
// machine id that cannot be fixed stop the process.
std::string InitWithApi2(const std::string& conf, const std::string& addrPre, const std::string& rootPwd,
                         const std::string& imPwd);

}  // namespace zelbsdk::module::func
