// Connecting the client to a node: the host hands over its overlay area and
// its key store. The storage nodes answer every request under MSGID_recv,
// so the connection files that one id on the area, handing each answer to
// the request waiting under its hash.
//
// Safe to call from any thread; a second area replaces the first (its
// answer handler stays filed on the first, which answers nobody).
#pragma once

#include "zelbstorage/areaspace/handles.h"

namespace zelbstorage::p2p {

void ConnectClient(areaspace::AreaPtr area, areaspace::KeyStoreFunc keyStore);
// Unsets both handles: the client answers "cloud storage not connected".
void DisconnectClient();

}  // namespace zelbstorage::p2p
