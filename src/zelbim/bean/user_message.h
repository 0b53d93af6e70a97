// The service's in-memory user message and its conversions to and from the
// wire record, with the two signing forms peers check: the legacy byte
// concatenation (`Serialize`) and the encoding of the covered fields
// (`SignProto`).
//
// Records are plain values; the shared nested records (`DomainList`, `Ext`)
// are never changed through a record, so copies may travel between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::bean {

inline const utils::Error& kErrUserNil = ::utils::ErrorConstant(" user is nil");

struct GsMember {
  std::string Addr;
  std::string UpdateGs;
  std::string ToPuk;
  friend bool operator==(const GsMember&, const GsMember&) = default;
};

// A group-key update carried by a message.
struct GsModel {
  std::vector<GsMember> Updates;
  std::string KeepGs;
  int64_t Ver = 0;
  friend bool operator==(const GsModel&, const GsModel&) = default;
};

struct UserMessage {
  std::string From;    // 32 address bytes
  std::string To;      // 32 address bytes
  std::string EDPuk;   // sender's Ed25519 public key
  std::string CurPuk;  // sender's X25519 public key
  std::string Sign;    // 64-byte Ed25519 signature
  uint64_t Version = 0;
  std::string Content;
  uint64_t Time = 0;
  std::string EncryptToken;
  std::string AdminCurPuk;
  int64_t MsgType = 0;
  int64_t MemberVersion = 0;
  std::string ProxyId;
  int64_t ClientTime = 0;
  uint64_t Hash = 0;
  std::string RawContent;
  std::string MachineId;
  bool IsNotSign = false;
  std::string GroupId;
  std::string MsgContent;  // never carried on the wire
  std::string Cmd;
  std::string Data;
  std::shared_ptr<const go_protos::BindDomainList> DomainList;  // shared between copies
  int64_t GsVer = 0;
  std::optional<bean::GsModel> GsModel;
  std::shared_ptr<const go_protos::Extend> Ext;  // shared between copies
  int64_t GroupVersion = 0;

  // Legacy signing form: From, To, EDPuk, CurPuk, Sign, Version (8 bytes
  // little-endian), Content, Time (8 bytes little-endian), concatenated.
  std::string Serialize() const;
  // What a legacy signer signs while Sign is still empty: Serialize().
  std::string GetSign() const;
  // Sign verifies under EDPuk over Serialize() of a copy with Sign empty.
  bool CheckSign() const;

  // The whole record as the wire encodes it; wire raw_content carries
  // Content, msg_content stays empty. Encoding does not fail.
  utils::Result<std::string> Proto() const;
  // Encoding of the covered fields only: From, To, EDPuk, CurPuk, Sign (as
  // held), Version, Content, Time, EncryptToken, AdminCurPuk, MsgType,
  // MemberVersion, ProxyId, Hash, IsNotSign, GsVer.
  std::string SignProto() const;
  // Sign verifies under a 32-byte EDPuk over SignProto() with Sign empty.
  bool Verify_UserMsg() const;
  // The address that owns the signing key: SHA-256 of SHA-256 of EDPuk.
  std::string GetFromAddr() const;
};

// The wire record of m (not encoded), mapped as Proto() maps it.
go_protos::UserMessage ParseGoUserMessage(const UserMessage& m);

// Absent input (std::nullopt) gives kErrUserNil; an empty byte string an
// empty record. Wire raw_content lands in RawContent; MsgContent stays
// empty; the group-key model takes its Ver from the message's gs_ver.
utils::Result<UserMessage> ParseUserMessage(std::optional<std::string_view> bs);

}  // namespace zelbim::bean
