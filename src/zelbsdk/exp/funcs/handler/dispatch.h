// Result dispatch: `ReadMsg`, the one reader of the client queue `CH`, and
// `ResponseMsg`, which decodes a result envelope by its command code, hands
// the value to the route that waits under the envelope's hash, writes it to
// the current websocket session and prints it on standard output (secrets
// by their length only).
//
// Every function is safe to call from any thread; the reader handles each
// item itself, in queue order, and never waits on a route.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/json_log.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::exp::funcs::handler {

inline constexpr int64_t kMsgTypeCollect = 80;
inline constexpr int64_t kMsgTypeGroupSendMsgV2 = 62;

// Takes client-queue items in order until stop is requested and handles
// each before the next.
void ReadMsg(std::stop_token stop = {});

// Handles one client-queue item (what the reader does per item): its
// P2PMessage JSON, the Base64 envelope, then the push handling or the
// dispatcher, on the caller's thread.
void HandleClientItem(const zelbsdk::utils::CHMsg& item);

// The dispatcher. reach "false" (the network refused the request) ends the
// wait of the route with "request failed"; the value is still written to
// the websocket and printed.
void ResponseMsg(std::string content, int64_t p2pType, std::string reach);

// Where the result prints go: standard output unless a test sets another
// sink (null restores standard output). Each print is one write.
void SetPrintSink(::utils::LogSink* sink);
void PrintBlock(std::string_view block);

}  // namespace zelbsdk::exp::funcs::handler
