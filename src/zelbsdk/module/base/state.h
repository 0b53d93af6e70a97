// Node-wide state of the SDK layer: the client queue `CH` toward the node
// front, the key-store handle, and the keystore in use.
//
// `CH` is safe to share between threads (producers wait while it holds 100
// items; the front's reader is its only consumer). `KStore` is set once
// during start-up and read without locks afterwards.
#pragma once

#include <memory>
#include <optional>

#include "keystore/adapter/keystore_interface.h"
#include "keystore/v2/keystore.h"
#include "utils/sync.h"
#include "zelbsdk/keystore/kstore.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::module::base {

inline constexpr size_t kClientQueueSize = 100;

// The client queue; never closed.
::utils::BoundedQueue<utils::CHMsg>& CH();
// Queues an item, waiting while the queue is full.
void PutCH(utils::CHMsg msg);

inline std::optional<keystore::Kstore> KStore;

// The overlay key source of the key store in use, set by the SDK's
// initialisation; null before it.
std::shared_ptr<::keystore::adapter::KeystoreInterface> P2pUseKeystore();
void SetP2pUseKeystore(std::shared_ptr<::keystore::adapter::KeystoreInterface> keys);

// The wallet's keystore at its use index. A key-store error (or no key
// store) is logged as "GetKeystoreUse err: ..." and stops the process.
::keystore::v2::KeystorePtr GetKeystoreUse();

}  // namespace zelbsdk::module::base
