// The social-finance records' start: enters the 53 records and their file
// into the process's registry, once, whoever calls first. For the start-up,
// which needs no record's code.
#pragma once

namespace go_proto_server {

void RegisterSocialfiProtos();

}  // namespace go_proto_server
