// The user's address-book data at the messaging service (friend and login
// records: save 7004, fetch 7005), chamber data (18000) and stranger
// blocking (7062). Every accepted call runs its network work in a pool task
// of its own; all but stranger blocking queue one result record carrying
// the client's envelope back.
//
// Safe from any thread; a task owns the records handed to it.
#pragma once

#include <memory>
#include <string_view>

#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im {

// Save (list OpType other than 0 and 3) or fetch; returns once its task
// has ended. False (nothing queued) for a refused input.
bool DoNewAddrDataWithApi(std::string_view content, std::shared_ptr<const GroupNode> info);

// Chamber data for a locally held identity, encrypted under its self key.
bool SetChamberDataWithApi(std::string_view content, std::shared_ptr<const GroupNode> info);
// Chamber data under caller-given keys; "reach" "false" on any error.
bool SetChamberDataWithApi2(std::string_view nodeID, std::string_view pubKey, std::string_view curPub,
                            std::string_view pri, std::string_view content);

// Queues nothing; the identity is not used.
bool setBlockStrangerWithApi(std::string_view content, std::shared_ptr<const GroupNode> nodeInfo);

}  // namespace zelbsdk::module::im
