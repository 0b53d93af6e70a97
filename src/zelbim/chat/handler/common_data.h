// Small versioned key-value records that clients keep per address (23101),
// and signed client reports posted on to the data centre (7209).
//
// Handlers of the message centre: each runs in its message's task. The
// version guard of a record is serialised per address and key, so a lower
// version never replaces an accepted higher one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelbim/chat/common/handler.h"
#include "zelbim/chat/handler/msg_ids.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/tools/http_post.h"

namespace zelbim::chat::handler {

using common::Controller;
using common::Packet;
using common::Message;


inline constexpr std::string_view kCommonDataKey = "commonDataKey";
// Refusal of a report whose addr is not the address of its key.
inline constexpr std::string_view kReportAddrMismatch = "ReportData 地址与公钥不符";

void GetCommonData(Controller* c, const Packet& p, Message& m);  // 23101
void ReportData(Controller* c, const Packet& p, Message& m);     // 7209

go_protos::RespBase addCommonData(imdb::db::IDB& db, const go_protos::CommonData& req);
go_protos::RespBase findCommonData(imdb::db::IDB& db, const go_protos::CommonData& req);
go_protos::RespBase delCommonData(imdb::db::IDB& db, const go_protos::CommonData& req);

// Where reports go: none (the default) reads the data-centre host and time
// limit of the settings.
void SetReportCenter(std::optional<tools::CenterSettings> s);

// The report's data as the JSON object posted: {} for anything but an
// object; key order and escapes of the shared writer.
std::string ReportBody(std::string_view decoded);

}  // namespace zelbim::chat::handler
