#include "zelbim/bean/user_message.h"

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"
#include "zelbim/protos/user_message_sign.h"

namespace zelbim::bean {

namespace {

std::optional<std::string> Bytes(const std::string& b) {
  if (b.empty()) return std::nullopt;
  return b;
}

}  // namespace

std::string UserMessage::Serialize() const {
  std::string out;
  out.reserve(From.size() + To.size() + EDPuk.size() + CurPuk.size() + Sign.size() + Content.size() + 16);
  out += From;
  out += To;
  out += EDPuk;
  out += CurPuk;
  out += Sign;
  out += utils::Uint64ToBytes(Version);
  out += Content;
  out += utils::Uint64ToBytes(Time);
  return out;
}

std::string UserMessage::GetSign() const { return Serialize(); }

bool UserMessage::CheckSign() const {
  UserMessage unsigned_copy = *this;
  unsigned_copy.Sign.clear();
  return keystore::v1::crypto::Ed25519Verify(EDPuk, unsigned_copy.Serialize(), Sign);
}

go_protos::UserMessage ParseGoUserMessage(const UserMessage& m) {
  go_protos::UserMessage w;
  w.From = Bytes(m.From);
  w.To = Bytes(m.To);
  w.EDPuk = Bytes(m.EDPuk);
  w.CurPuk = Bytes(m.CurPuk);
  w.Sign = Bytes(m.Sign);
  w.Version = m.Version;
  w.Content = Bytes(m.Content);
  w.Time = m.Time;
  w.EncryptToken = Bytes(m.EncryptToken);
  w.AdminCruPuk = Bytes(m.AdminCurPuk);
  w.MsgType = m.MsgType;
  w.MemberVersion = m.MemberVersion;
  w.ProxyId = m.ProxyId;
  w.ClientTime = m.ClientTime;
  w.Hash = m.Hash;
  // The wire's raw content is the message's content: receivers read it there.
  w.RawContent = Bytes(m.Content);
  w.MachineId = m.MachineId;
  w.IsNotSign = m.IsNotSign;
  w.GroupId = m.GroupId;
  w.Cmd = m.Cmd;
  w.Data = m.Data;
  if (m.DomainList) w.DomainList = *m.DomainList;
  w.GsVer = m.GsVer;
  if (m.GsModel) {
    go_protos::GsModel& g = w.GsModel.Emplace();
    g.KeepGs = m.GsModel->KeepGs;
    g.Ver = m.GsVer;
    g.Updates.reserve(m.GsModel->Updates.size());
    for (const GsMember& u : m.GsModel->Updates) {
      go_protos::GsMember& wu = g.Updates.emplace_back();
      wu.Addr = u.Addr;
      wu.UpdateGs = u.UpdateGs;
      wu.ToPuk = u.ToPuk;
    }
  }
  if (m.Ext) w.Ext = *m.Ext;
  w.GroupVersion = m.GroupVersion;
  return w;
}

utils::Result<std::string> UserMessage::Proto() const { return ParseGoUserMessage(*this).Marshal(); }

std::string UserMessage::SignProto() const {
  // The shared signing form leaves Sign out; a record that holds one gets it
  // back in its place.
  std::string form = go_protos::UserMessageSigningForm(ParseGoUserMessage(*this));
  if (Sign.empty()) return form;
  go_protos::UserMessage c;
  if (!c.Unmarshal(form)) return {};
  c.Sign = Sign;
  return c.Marshal();
}

bool UserMessage::Verify_UserMsg() const {
  // The shared check verifies over the form with Sign left out.
  return go_protos::VerifyUserMessage(ParseGoUserMessage(*this));
}

std::string UserMessage::GetFromAddr() const { return rive2duraz::nodestore::BuildAddr(EDPuk); }

utils::Result<UserMessage> ParseUserMessage(std::optional<std::string_view> bs) {
  if (!bs) return utils::Fail(kErrUserNil);
  go_protos::UserMessage w;
  if (auto st = w.Unmarshal(*bs); !st) {
    rive2duraz::engine::Log().Error("ParseUserMessage Unmarshal =======> error: {}", st.error().message());
    return utils::Fail(st.error());
  }
  UserMessage m;
  m.From = w.GetFrom();
  m.To = w.GetTo();
  m.EDPuk = w.GetEDPuk();
  m.CurPuk = w.GetCurPuk();
  m.Sign = w.GetSign();
  m.Version = w.Version;
  m.Content = w.GetContent();
  m.Time = w.Time;
  m.EncryptToken = w.GetEncryptToken();
  m.AdminCurPuk = w.GetAdminCruPuk();
  m.MsgType = w.MsgType;
  m.MemberVersion = w.MemberVersion;
  m.ProxyId = std::move(w.ProxyId);
  m.ClientTime = w.ClientTime;
  m.Hash = w.Hash;
  m.RawContent = w.GetRawContent();
  m.MachineId = std::move(w.MachineId);
  m.IsNotSign = w.IsNotSign;
  m.GroupId = std::move(w.GroupId);
  m.Cmd = std::move(w.Cmd);
  m.Data = std::move(w.Data);
  if (w.DomainList) m.DomainList = std::make_shared<const go_protos::BindDomainList>(std::move(*w.DomainList));
  m.GsVer = w.GsVer;
  if (w.GsModel) {
    bean::GsModel& g = m.GsModel.emplace();
    g.KeepGs = w.GsModel->KeepGs;
    g.Ver = w.GsVer;
    g.Updates.reserve(w.GsModel->Updates.size());
    for (go_protos::GsMember& u : w.GsModel->Updates) {
      g.Updates.push_back(GsMember{std::move(u.Addr), std::move(u.UpdateGs), std::move(u.ToPuk)});
    }
  }
  if (w.Ext) m.Ext = std::make_shared<const go_protos::Extend>(std::move(*w.Ext));
  m.GroupVersion = w.GroupVersion;
  return m;
}

}  // namespace zelbim::bean
