// Reads of a node's chambers (named member groups with an operation log),
// kept in the database of the node's address, and of the sync user list of
// the local-node database.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::imdb::db {

// The node's latest chamber version: 1 when absent, unreadable, not a number
// or 0; any other value, negative ones included, as stored.
int64_t GetChamberDataVersion(IDB& db, std::string_view node);

// Every chamber of req.nodeId with its members and the operations from
// req.version on, as an encoded ChamberDataList; a negative node version
// gives an empty list with that version.
utils::Result<std::string> GetChamberData(const go_protos::ChamberData& req);
// GetChamberData of req.NodeId with every operation.
utils::Result<std::string> GetChamberVersionListByMachine(const go_protos::NodeMachineByVersion& req);

// One operation per uid followed by id (the latest timestamp wins), ordered
// by timestamp.
std::vector<go_protos::ChamberOperate> dedupAndSort(std::vector<go_protos::ChamberOperate> ops);

// The pairs of the hash key in the local-node database.
utils::Result<std::vector<FVPair>> GetUserListBykey(std::string_view key);
// The non-empty values of the sync user list, raw addresses, in store order.
utils::Result<std::vector<std::string>> FindSyncUserListId();

}  // namespace zelbim::imdb::db
