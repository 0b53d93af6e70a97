// The group-information fetch the front starts: the node asks a server node
// of the group's cluster for the group's profile as its own identity, in a
// pool task, and puts the answer on the client queue `CH` in the caller's
// envelope.
//
// Safe from any thread: each fetch works on its own copy of the envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbsdk::module::im {

// Tasks of this file started and not yet ended (tests wait on it).
int64_t GroupInfoFetchesRunning();

// content: the Base64 envelope whose body is an encoded data-model group
// profile naming the group by its Base58 address text. The result text
// {"code","data"}: 500 when the fetch cannot start (empty or undecodable
// text, a group id that is not Base58), 200 once it runs. The queued
// envelope carries the fetched profile as its wire record, reach "true";
// an empty body when the service holds no such group; the caller's body
// and reach "false" when the request fails.
std::string GetGroupInfo(std::string_view content);

}  // namespace zelbsdk::module::im
