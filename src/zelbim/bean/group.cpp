#include "zelbim/bean/group.h"

namespace zelbim::bean {
namespace {

namespace wire = go_protos;

// Empty byte fields stay absent on the wire either way.
std::optional<std::string> B(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

wire::GroupConfig ToWire(const GroupConfig& c) {
  wire::GroupConfig w;
  w.IsRename = c.IsRename;
  w.IsAstrict = c.IsAstrict;
  w.IsAllChat = c.IsAllChat;
  w.IsQrAllow = c.IsQrAllow;
  w.IsApplied = c.IsApplied;
  w.Num = c.Num;
  w.AdminNum = c.AdminNum;
  w.MbrChat = c.MbrChat;
  w.GroupId = c.GroupId;
  w.Version = c.Version;
  w.LimitsOfAuthority = c.LimitsOfAuthority;
  return w;
}

GroupConfig FromWire(const wire::GroupConfig& w) {
  GroupConfig c;
  c.IsRename = w.IsRename;
  c.IsAstrict = w.IsAstrict;
  c.IsAllChat = w.IsAllChat;
  c.IsQrAllow = w.IsQrAllow;
  c.IsApplied = w.IsApplied;
  c.Num = w.Num;
  c.AdminNum = w.AdminNum;
  c.MbrChat = w.MbrChat;
  c.GroupId = w.GroupId;
  c.Version = w.Version;
  c.LimitsOfAuthority = w.LimitsOfAuthority;
  return c;
}

// Fields 2 to 14, 19 to 21 and 23: common to every road of a profile.
void CommonToWire(const GroupInfo& g, wire::GroupInfo& w) {
  w.Sender = B(g.Sender);
  w.Owner = B(g.Owner);
  w.NickName = B(g.NickName);
  w.Img = B(g.Img);
  w.Announcement = B(g.Announcement);
  w.Notices = B(g.Notices);
  w.QrCode = B(g.QrCode);
  w.Edpuk = B(g.Edpuk);
  w.CurPuk = B(g.CurPuk);
  w.Sign = B(g.Sign);
  w.Version = g.Version;
  w.Content = B(g.Content);
  w.CreateTime = g.CreateTime;
  if (g.DomainList) w.DomainList = *g.DomainList;
  w.IsOfficial = g.IsOfficial;
  w.InGroup = g.InGroup;
  w.TopMessage = g.TopMessage;
}

void CommonFromWire(const wire::GroupInfo& w, GroupInfo& g) {
  g.Sender = w.GetSender();
  g.Owner = w.GetOwner();
  g.NickName = w.GetNickName();
  g.Img = w.GetImg();
  g.Announcement = w.GetAnnouncement();
  g.Notices = w.GetNotices();
  g.QrCode = w.GetQrCode();
  g.Edpuk = w.GetEdpuk();
  g.CurPuk = w.GetCurPuk();
  g.Sign = w.GetSign();
  g.Version = w.Version;
  g.Content = w.GetContent();
  g.CreateTime = w.CreateTime;
  if (w.DomainList) g.DomainList = std::make_shared<wire::BindDomainList>(*w.DomainList);
  g.IsOfficial = w.IsOfficial;
  g.InGroup = w.InGroup;
  g.TopMessage = w.TopMessage;
}

// Which member fields a road carries besides the ten every road carries.
struct MemberRoad {
  bool contents;     // msg_content 10, addr_data_content 11
  bool flags;        // not_disturb 12, topping 13
  bool edit_nice;    // gIsEditNice 16
};
constexpr MemberRoad kParseList{false, true, false};
constexpr MemberRoad kTxProto{true, true, false};
constexpr MemberRoad kTxParse{true, false, true};

wire::GroupMember MemberToWire(const GroupMember& m, MemberRoad road) {
  wire::GroupMember w;
  w.GroupId = B(m.GroupId);
  w.MemberId = B(m.MemberId);
  w.MemberStatus = static_cast<wire::Member_Status>(m.MemberStatus);
  w.MemberImg = B(m.MemberImg);
  w.NickName = B(m.NickName);
  w.MemberEdpuk = B(m.MemberEdpuk);
  w.EncryptToken = B(m.EncryptToken);
  w.CreateTime = m.CreateTime;
  w.CurPuk = B(m.CurPuk);
  w.InviteId = m.InviteId;
  if (road.contents) {
    w.MsgContent = B(m.MsgContent);
    w.AddrDataContent = B(m.AddrDataContent);
  }
  if (road.flags) {
    w.NotDisturb = m.NotDisturb;
    w.Topping = m.Topping;
  }
  if (road.edit_nice) w.GIsEditNice = m.GIsEditNice;
  return w;
}

std::shared_ptr<GroupMember> MemberFromWire(const wire::GroupMember& w, MemberRoad road) {
  auto m = std::make_shared<GroupMember>();
  m->GroupId = w.GetGroupId();
  m->MemberId = w.GetMemberId();
  m->MemberStatus = static_cast<int32_t>(w.MemberStatus);
  m->MemberImg = w.GetMemberImg();
  m->NickName = w.GetNickName();
  m->MemberEdpuk = w.GetMemberEdpuk();
  m->EncryptToken = w.GetEncryptToken();
  m->CreateTime = w.CreateTime;
  m->CurPuk = w.GetCurPuk();
  m->InviteId = w.InviteId;
  if (road.contents) {
    m->MsgContent = w.GetMsgContent();
    m->AddrDataContent = w.GetAddrDataContent();
  }
  if (road.flags) {
    m->NotDisturb = w.NotDisturb;
    m->Topping = w.Topping;
  }
  if (road.edit_nice) m->GIsEditNice = w.GIsEditNice;
  return m;
}

wire::GroupMemberList ListToWire(const GroupMemberList& l, MemberRoad road) {
  wire::GroupMemberList w;
  w.GroupId = B(l.GroupId);
  w.Version = l.Version;
  w.Sender = B(l.Sender);
  w.Edpuk = B(l.Edpuk);
  w.CurPuk = B(l.CurPuk);
  w.Sign = B(l.Sign);
  for (const auto& m : l.List) w.List.push_back(m ? MemberToWire(*m, road) : wire::GroupMember{});
  w.JoinGroupStatus = l.JoinGroupStatus;
  w.Passwd = B(l.Passwd);
  w.GsVer = l.GsVer;
  return w;
}

GroupMemberList ListFromWire(const wire::GroupMemberList& w, MemberRoad road) {
  GroupMemberList l;
  l.GroupId = w.GetGroupId();
  l.Version = w.Version;
  l.Sender = w.GetSender();
  l.Edpuk = w.GetEdpuk();
  l.CurPuk = w.GetCurPuk();
  l.Sign = w.GetSign();
  l.List.reserve(w.List.size());
  for (const auto& m : w.List) l.List.push_back(MemberFromWire(m, road));
  l.JoinGroupStatus = w.JoinGroupStatus;
  l.Passwd = w.GetPasswd();
  l.GsVer = w.GsVer;
  return l;
}

}  // namespace

utils::Result<std::string> GroupInfo::Proto() const {
  wire::GroupInfo w;
  w.GroupId = B(GroupId);
  CommonToWire(*this, w);
  w.GroupConfig = ToWire(GroupConfig);
  w.Timestamp = Timestamp;
  w.Status = Status;
  return w.Marshal();
}

utils::Result<std::string> Proto(const GroupInfo* info) {
  if (!info) return utils::Fail(kErrGroupInfoNil);
  return info->Proto();
}

utils::Result<GroupInfo> ParseGroupInfo(MaybeBytes data) {
  if (!data) return utils::Fail(kErrParseGroupInfoNil);
  wire::GroupInfo w;
  if (auto st = w.Unmarshal(*data); !st) return std::unexpected(st.error());
  GroupInfo g;
  g.GroupId = w.GetGroupId();
  CommonFromWire(w, g);
  if (w.GroupConfig) g.GroupConfig = FromWire(*w.GroupConfig);
  g.Timestamp = w.Timestamp;
  g.Status = w.Status;
  return g;
}

utils::Result<std::optional<GroupMemberList>> ParseGroupMemberList(MaybeBytes data) {
  if (!data) return std::optional<GroupMemberList>();
  wire::GroupMemberList w;
  if (auto st = w.Unmarshal(*data); !st) return std::unexpected(st.error());
  return std::optional<GroupMemberList>(ListFromWire(w, kParseList));
}

utils::Result<std::string> GroupTransactions::Proto() const {
  wire::GroupTransactions w;
  w.GroupId = B(GroupId);
  // The profile on this road: the transaction's group id, empty settings,
  // no timestamp or status.
  static const bean::GroupInfo kEmptyInfo;
  const bean::GroupInfo& g = GroupInfo ? *GroupInfo : kEmptyInfo;
  wire::GroupInfo& wi = w.GroupInfo.Emplace();
  wi.GroupId = B(GroupId);
  CommonToWire(g, wi);
  wi.GroupConfig.Emplace();
  static const bean::GroupMemberList kEmptyList;
  w.GroupMemberList = ListToWire(GroupMemberList ? *GroupMemberList : kEmptyList, kTxProto);
  w.RawContent = B(RawContent);
  w.Types = Types;
  w.AddrData = B(AddrData);
  return w.Marshal();
}

utils::Result<std::string> Proto(const GroupTransactions* tx) {
  if (!tx) return utils::Fail(kErrGroupTransactionsNil);
  return tx->Proto();
}

utils::Result<GroupTransactions> ParseGroupTransactions(MaybeBytes data) {
  if (!data) return utils::Fail(kErrParseGroupTransactionsNil);
  wire::GroupTransactions w;
  if (auto st = w.Unmarshal(*data); !st) return std::unexpected(st.error());
  GroupTransactions tx;
  tx.GroupId = w.GetGroupId();
  tx.RawContent = w.GetRawContent();
  tx.Types = w.Types;
  tx.AddrData = w.GetAddrData();
  tx.GroupInfo = std::make_shared<bean::GroupInfo>();
  tx.GroupInfo->GroupId = tx.GroupId;
  if (w.GroupInfo) CommonFromWire(*w.GroupInfo, *tx.GroupInfo);
  tx.GroupMemberList = std::make_shared<bean::GroupMemberList>(
      w.GroupMemberList ? ListFromWire(*w.GroupMemberList, kTxParse) : bean::GroupMemberList{});
  return tx;
}

}  // namespace zelbim::bean
