// The media records' registration: the agent file with its enumerations
// and records, then the live file, then the negotiation file that both
// import. Runs once, from the start-up or whichever file is initialised
// first; naming every file here also links every file in.
#include "protort/registry.h"
#include "zelb_media/protos/media_agent.pb.h"
#include "zelb_media/protos/media_live.pb.h"
#include "zelb_media/protos/media_negotiation.pb.h"

namespace go_protos {

void RegisterMediaProtos() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterMediaAgent(r);
    RegisterMediaLive(r);
    RegisterMediaNegotiation(r);
    return true;
  }();
  (void)done;
}

}  // namespace go_protos
