#include "zelbstorage/p2p/connect.h"

#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "zelbstorage/p2p/msgid.h"

namespace zelbstorage::p2p {

void ConnectClient(areaspace::AreaPtr area, areaspace::KeyStoreFunc keyStore) {
  if (area) {
    (void)area->Messaging().Register_p2p(
        filecenter::MSGID_recv,
        [](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, rive2duraz::message_center::Message& m) {
          if (!m.Body) return;
          (void)rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
        });
  }
  areaspace::SetKeyStore(std::move(keyStore));
  areaspace::SetArea(std::move(area));
}

void DisconnectClient() {
  areaspace::SetArea(nullptr);
  areaspace::SetKeyStore(nullptr);
}

}  // namespace zelbstorage::p2p
