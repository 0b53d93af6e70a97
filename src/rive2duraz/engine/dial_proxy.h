// How an app node reaches its proxy: QUIC first, TCP when QUIC fails. It
// sits above both transports, which know nothing of each other.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "utils/error.h"

namespace rive2duraz::engine {

// Both dials file the session as "both". A result with neither session nor
// error (the node dialled itself) counts as a failed QUIC dial.
utils::Result<SessionPtr> DialProxy(QuicTransport& quic, TcpTransport& tcp, const std::string& areaName,
                                    const std::string& ip, uint32_t port);

}  // namespace rive2duraz::engine
