// The node's place on the overlay: its network name, its machine id (the
// file "machineID" beside the configuration directory, with the local
// client store as the earlier copy) and the start of its area as an app
// node behind one proxy node, with the SDK's overlay handlers.
//
// The front calls these once each during start-up; `RunP2p` may run again
// and runs one at a time. The device name is locked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/message_center/router.h"
#include "utils/error.h"

namespace zelbsdk::module::im {

inline const ::utils::Error kErrKStore{"server.KStore error"};
inline const ::utils::Error kErrSetAreaGodAddr{"SetAreaGodAddr error"};
inline const ::utils::Error kErrNoOverlay{"overlay context is not set"};
inline const ::utils::Error kErrNoPort{"remote address has no port"};
inline const ::utils::Error kErrBadPort{"remote address port is not a number"};

std::string DevName();

// {"code":200,"data":"ok"}; a name of blanks only: {"code":500,"data":"fail"}.
std::string SetAreaName(std::string_view name);

// The machine id kept in the local client store ("" when none).
std::string getOldMachineId();
// Fixes the machine id from the file in dir (made with dir when missing).
::utils::Status InitMachineIdV2(const std::string& dir);

// The JSON result text; remoteaddr is "host:port"; nodeAddr is not used.
std::string RunP2p(std::string_view remoteaddr, std::string_view nodeAddr, std::string_view devName);
::utils::Status runP2p(std::string_view remoteaddr, std::string_view nodeAddr,
                       std::shared_ptr<::keystore::adapter::KeystoreInterface> keys, std::string_view devName);

// Message 14002: the common database's answer to the client queue.
void HandleCommonDatabaseReply(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                               rive2duraz::message_center::Message& m);

// Overlay starts whose background task has not ended (tests wait on it).
int64_t StartTasksRunning();

}  // namespace zelbsdk::module::im
