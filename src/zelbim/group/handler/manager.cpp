#include "zelbim/group/handler/manager.h"

#include <algorithm>

#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "zelbim/bean/tables.h"
#include "zelbim/group/handler/delivery.h"
#include "zelbim/group/handler/links.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::group::handler {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::B58String;

class SleepTicker final : public Ticker {
 public:
  SleepTicker(utils::Clock& clock, std::chrono::nanoseconds every) : clock_(clock), every_(every) {}
  bool Wait() override {
    clock_.SleepFor(every_);
    return true;
  }

 private:
  utils::Clock& clock_;
  const std::chrono::nanoseconds every_;
};

class SleepTicks final : public TickSource {
 public:
  SleepTicks(utils::Clock& clock, std::chrono::nanoseconds every) : clock_(clock), every_(every) {}
  std::unique_ptr<Ticker> Start() override { return std::make_unique<SleepTicker>(clock_, every_); }

 private:
  utils::Clock& clock_;
  const std::chrono::nanoseconds every_;
};

bool Removed(const go_protos::GroupMember& m) {
  return m.MemberStatus == go_protos::Member_Status{3} || m.MemberStatus == go_protos::Member_Status{4};
}

}  // namespace

std::shared_ptr<TickSource> ClockTicks(utils::Clock& clock, std::chrono::nanoseconds every) {
  return std::make_shared<SleepTicks>(clock, every);
}

std::string MemberText(std::string_view memberId) { return imdb::NormaliseMemberId(memberId); }

// ---- GroupMsgManager ----

GroupMsgManager::GroupMsgManager(AddressNet groupId, std::shared_ptr<imdb::db::IDB> db, int64_t now)
    : GroupId(std::move(groupId)), groupText(B58String(GroupId)), dbConn(std::move(db)) {
  activeTime = now;
}

utils::Status GroupMsgManager::ReadGroupInfo(bool talkLists) {
  auto stored = imdb::GetGroupInfo_DB(GroupId);
  if (!stored) return std::unexpected(stored.error());
  go_protos::GroupInfo rec;
  if (!stored->empty()) {
    if (auto st = rec.Unmarshal(*stored); !st) return st;
  }
  if (rec.GetImg().find("http:") != std::string::npos) {
    go_protos::ImageRepairList req;
    req.NodeId = groupText;
    const go_protos::RespBase resp = CallImageRepairApi(req);
    if (!resp.GetBody().empty()) {
      go_protos::ImageRepair repair;
      if (auto st = repair.Unmarshal(resp.GetBody()); !st) return st;
      if (!repair.FileHash.empty()) rec.Img = repair.FileHash;
    }
  }
  if (talkLists) {
    rec.TalkConfigMember = imdb::GetGroupDisableSendMsgMemberList(groupText);
    rec.TalkBannedMember = imdb::GetGroupForbiddenMemberList(groupText);
  }
  std::lock_guard lock(infoMu_);
  info_ = std::move(rec);
  return {};
}

utils::Status GroupMsgManager::loadGroupInfo() { return ReadGroupInfo(true); }
utils::Status GroupMsgManager::LoadGroupInfo() { return ReadGroupInfo(false); }

go_protos::GroupInfo GroupMsgManager::GroupInfo() const {
  std::lock_guard lock(infoMu_);
  return info_;
}

std::shared_ptr<const MemberView> GroupMsgManager::Members() const {
  std::lock_guard lock(membersMu_);
  return members_;
}

void GroupMsgManager::SetEmptyMemberList() {
  auto empty = std::make_shared<MemberView>();
  empty->hasList = true;
  std::lock_guard lock(membersMu_);
  members_ = std::move(empty);
}

utils::Status GroupMsgManager::LoadMemberListChecked() {
  std::lock_guard load(loadMu_);
  auto max = imdb::GetGroupMemChangeMaxVer(dbConn, GroupId);
  if (!max) return std::unexpected(max.error());
  const auto cur = Members();
  int64_t from = 1;
  if (cur->hasList) {
    if (cur->mergedTo >= *max) return {};
    from = cur->mergedTo + 1;
  } else if (*max <= 0) {
    return {};
  }
  auto recs = imdb::GetGroupMemChangeRecs(dbConn, GroupId, from, *max, 0);
  if (!recs) return std::unexpected(recs.error());
  if (recs->res.empty()) return {};

  auto next = std::make_shared<MemberView>();
  next->hasList = true;
  next->mergedTo = *max;
  if (cur->hasList) {
    next->list = cur->list;
    next->map = cur->map;
  } else {
    next->list.GroupId = GroupId;
  }
  for (auto& m : recs->res) {
    std::string key = MemberText(m.GetMemberId());
    if (Removed(m)) {
      next->map.erase(key);
    } else {
      next->map.insert_or_assign(std::move(key), m);
    }
  }
  next->list.List.clear();
  next->list.List.reserve(next->map.size());
  for (const auto& [key, m] : next->map) next->list.List.push_back(m);
  next->list.Version = imdb::PushMemberMaxVer(groupText).value_or(0);
  std::lock_guard lock(membersMu_);
  members_ = std::move(next);
  return {};
}

utils::Status GroupMsgManager::LoadMemberList() {
  if (auto st = LoadMemberListChecked(); !st) {
    log::Log().Error("LoadMemberList {} err:{}", groupText, st.error().message());
  }
  return {};
}

int64_t GroupMsgManager::WindowStart(int64_t minSeq) const {
  return std::max<int64_t>(minSeq, static_cast<int64_t>(LatestMsg().seq) - maxPushMsgSize);
}

utils::Result<std::vector<imdb::GroupNewUserMessage>> GroupMsgManager::GetAllMsgByMinSeq(int64_t minSeq) {
  return imdb::NewGroupMsgModel(groupText)->GetGroupNewMsgBySeq(GroupId, WindowStart(minSeq), maxPushMsgSize);
}

utils::Result<std::vector<imdb::ScorePair>> GroupMsgManager::GetAllMsgIndexByMinSeq(int64_t minSeq) {
  return imdb::NewGroupMsgModel(groupText)->GetGroupNewMsgIndex(GroupId, WindowStart(minSeq), maxPushMsgSize);
}

std::vector<imdb::ScorePair> GroupMsgManager::SplitMsgBySeq(int64_t startSeq, int64_t endSeq,
                                                            const std::vector<imdb::ScorePair>& allMsg) {
  if (startSeq == endSeq && startSeq != 0) return {};
  size_t end = allMsg.size();
  size_t start = 0;
  for (size_t i = 0; i < allMsg.size(); ++i) {
    if (allMsg[i].Score == endSeq) end = i + 1;
    if (allMsg[i].Score == startSeq) start = i + 1;
  }
  if (start > end) return {};
  return {allMsg.begin() + static_cast<std::ptrdiff_t>(start), allMsg.begin() + static_cast<std::ptrdiff_t>(end)};
}

void GroupMsgManager::SetGroupDisturb(const std::string& memId, bool open) {
  std::lock_guard lock(disturbMu_);
  if (open) {
    memberMessageDisturb_.insert(memId);
  } else {
    memberMessageDisturb_.erase(memId);
  }
}

bool GroupMsgManager::IsDisturb(const std::string& memId) const {
  std::lock_guard lock(disturbMu_);
  return memberMessageDisturb_.contains(memId);
}

GroupMsgManager::Latest GroupMsgManager::LatestMsg() const {
  std::lock_guard lock(latestMu_);
  return latest_;
}

void GroupMsgManager::SetLatestSeqs(uint64_t seq, uint64_t sysSeq) {
  std::lock_guard lock(latestMu_);
  latest_.seq = seq;
  latest_.sysSeq = sysSeq;
}

void GroupMsgManager::NoteNewMsg(const bean::UserMessage& msg, const imdb::AddedSeqs& seqs) {
  {
    std::lock_guard lock(latestMu_);
    latest_.seq = std::max<uint64_t>(latest_.seq, static_cast<uint64_t>(std::max<int64_t>(seqs.seq, 0)));
    latest_.sysSeq = std::max<uint64_t>(latest_.sysSeq, static_cast<uint64_t>(std::max<int64_t>(seqs.sysSeq, 0)));
    latest_.hash = static_cast<uint32_t>(msg.Hash);
    latest_.from = msg.From;
    latest_.time = static_cast<int64_t>(msg.Time);
  }
  // Raised after the fields, so a pass that takes the flags sees them.
  HasNewMsg = true;
  isPushOffline = true;
}

// ---- GroupRegistry ----

GroupRegistry::GroupRegistry(Options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = &utils::RealClock();
  if (!o_.ticks) o_.ticks = ClockTicks(*o_.clock, intervalDuration);
  if (!o_.sweepTicks) o_.sweepTicks = ClockTicks(*o_.clock, kGroupGcEvery);
  if (!o_.isPusher) o_.isPusher = [](const AddressNet& g) { return msgpool::IsPusherForAddr(g); };
  if (!o_.spawn) o_.spawn = [](std::function<void()> f) { utils::RunGuarded(std::move(f)); };
  if (!o_.pool) o_.pool = &msgpool::DefaultPool();
  if (!o_.noticeCache) o_.noticeCache = &utils::Expire_1_Min_StrK_Lru();
  if (!o_.getDb) o_.getDb = [](std::string_view text) { return imdb::db::GetDB(text); };
}

std::shared_ptr<GroupRegistry> GroupRegistry::New(Options o) {
  return std::shared_ptr<GroupRegistry>(new GroupRegistry(std::move(o)));
}

bool GroupRegistry::IsPusher(const AddressNet& group) const { return o_.isPusher(group); }
void GroupRegistry::Spawn(std::function<void()> f) const { o_.spawn(std::move(f)); }
msgpool::MsgPool& GroupRegistry::Pool() const { return *o_.pool; }

size_t GroupRegistry::Len() {
  std::lock_guard lock(mu_);
  return groupChan_.size();
}

std::shared_ptr<GroupMsgManager> GroupRegistry::Find(std::string_view groupText) {
  std::lock_guard lock(mu_);
  auto it = groupChan_.find(std::string(groupText));
  return it == groupChan_.end() ? nullptr : it->second;
}

utils::Result<std::shared_ptr<GroupMsgManager>> GroupRegistry::GetGroupMsgManager(const AddressNet& groupId) {
  const std::string key = B58String(groupId);
  std::shared_ptr<GroupMsgManager> m;
  bool found = false;
  auto look = [&] {
    std::lock_guard lock(mu_);
    auto it = groupChan_.find(key);
    found = it != groupChan_.end();
    if (found) m = it->second;
  };
  look();
  if (!found) {
    // Creation is serialised per group: one group gets one manager, and a
    // slow creation holds up no other group.
    utils::Result<std::shared_ptr<GroupMsgManager>> made;
    {
      KeyedMutex::Guard creating(creating_, key);
      look();
      if (!found) {
        made = NewGroupMsgManager(groupId);
        if (made) {
          std::lock_guard lock(mu_);
          groupChan_[key] = *made;
        }
      }
    }
    if (!found) return made;
  }
  if (!m) {
    std::lock_guard lock(mu_);
    auto it = groupChan_.find(key);
    if (it != groupChan_.end() && !it->second) groupChan_.erase(it);
    return utils::Fail(kErrGroupInit);
  }
  MaybeStartLoop(m);
  m->activeTime = Now();
  return m;
}

utils::Result<std::shared_ptr<GroupMsgManager>> GroupRegistry::NewGroupMsgManager(const AddressNet& groupId) {
  auto m = std::make_shared<GroupMsgManager>(groupId, o_.getDb(B58String(groupId)), Now());
  tools::Info("NewGroupMsgManager {}", m->groupText);
  if (auto st = m->loadGroupInfo(); !st) {
    log::Log().Error("groupPusher 加载群信息失败err:{}", st.error().message());
    return std::unexpected(st.error());
  }
  if (m->GroupInfo().GetStatus() == "3") {
    m->SetEmptyMemberList();
    return m;
  }
  // Nothing is written here: a group whose members cannot be loaded gets no
  // manager, and its stored profile stays as it is.
  if (auto st = m->LoadMemberListChecked(); !st) {
    log::Log().Error("groupPusher 加载群成员失败err:{}", st.error().message());
    return std::unexpected(st.error());
  }
  if (!m->Members()->hasList) {
    log::Log().Error("groupPusher 加载群成员失败err:{}", imdb::Err_Group_Mem_Change_No_Rec.message());
    return std::shared_ptr<GroupMsgManager>{};
  }
  auto model = imdb::NewGroupMsgModel(m->groupText);
  m->SetLatestSeqs(static_cast<uint64_t>(std::max<int64_t>(model->GetGroupNewMsqSeq(groupId), 0)),
                   static_cast<uint64_t>(std::max<int64_t>(model->GetGroupNewSysMsqSeq(groupId), 0)));
  if (!m->Members()->list.List.empty()) MaybeStartLoop(m);
  return m;
}

void GroupRegistry::MaybeStartLoop(const std::shared_ptr<GroupMsgManager>& m) {
  if (m->isRun.load() || !IsPusher(m->GroupId)) return;
  if (m->isRun.exchange(true)) return;
  // The ticker is taken here, so whoever stops the ticks also waits for
  // this loop.
  std::shared_ptr<Ticker> ticker = o_.ticks->Start();
  utils::RunGuarded([self = shared_from_this(), m, ticker = std::move(ticker)]() mutable {
    self->RunLoop(m, std::move(ticker));
  });
}

void GroupRegistry::RunLoop(std::shared_ptr<GroupMsgManager> m, std::shared_ptr<Ticker> ticker) {
  tools::Info("group push start {}", m->groupText);
  // An official group is announced in the first pass.
  int64_t lastAnnounce = Now() - 2 * kOfficialAnnounceEvery;
  while (ticker->Wait()) {
    if (!Pass(m, lastAnnounce)) break;
  }
  RemoveIf(m->groupText, m.get());
  ticker.reset();
  m->isRun = false;
}

void GroupRegistry::RemoveIf(const std::string& key, const GroupMsgManager* m) {
  std::lock_guard lock(mu_);
  auto it = groupChan_.find(key);
  if (it != groupChan_.end() && it->second.get() == m) groupChan_.erase(it);
}

bool GroupRegistry::Pass(const std::shared_ptr<GroupMsgManager>& m, int64_t& lastAnnounce) {
  const int64_t now = Now();
  // A group dissolved since the manager was made stops being pushed.
  if (!m->isDissolve) {
    if (auto stored = imdb::GetGroupInfo_DB(m->GroupId); stored && !stored->empty()) {
      go_protos::GroupInfo g;
      if (g.Unmarshal(*stored) && g.GetStatus() == "3") m->isDissolve = true;
    }
  }
  if (m->isDissolve || !IsPusher(m->GroupId)) return false;
  if (m->activeTime + groupGcDuration < now) {
    tools::Info("group push end {}", m->groupText);
    return false;
  }
  const auto view = m->Members();
  if (!view->hasList || view->list.List.empty()) {
    // LoadMemberList logs its own failure and always succeeds.
    (void)m->LoadMemberList();
    return true;
  }
  if (m->GroupInfo().GetIsOfficial() && now - lastAnnounce > kOfficialAnnounceEvery) {
    utils::RunGuarded([text = m->groupText] { imdb::PushOfficialGroupId(text); });
    lastAnnounce = now;
  }
  // Taken at the start, so a message stored during the pass is noticed in
  // the next one.
  const bool hasNew = m->HasNewMsg.exchange(false);
  const bool offlineDue = m->isPushOffline.exchange(false);
  const auto latest = m->LatestMsg();
  const std::string fromText = latest.from.empty() ? std::string() : B58String(latest.from);
  auto self = shared_from_this();
  for (const auto& member : view->list.List) {
    const std::string text = MemberText(member.GetMemberId());
    for (auto& device : imdb::db::GetDeviceProxyList(text)) {
      GroupMsgMemberMachineProxy proxy;
      proxy.GroupId = m->groupText;
      proxy.MachineProxy = device;
      proxy.isRemove = false;
      proxy.isDelReadMsg = member.GetIsDelReadMsg();
      const bool online = bean::IsOnline(bean::DeviceIsOnline(device.Addr, device.MachineId));
      if (online) {
        Spawn([self, m, proxy = std::move(proxy)] { DeliverOnline(*self, *m, proxy); });
      } else if (hasNew && offlineDue && !m->IsDisturb(text) && device.Addr != fromText) {
        Spawn([self, proxy = std::move(proxy), latest] { proxy.pushNotice(*self, latest.hash, latest.time); });
      }
    }
  }
  return true;
}

void GroupRegistry::Sweep() {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  for (auto it = groupChan_.begin(); it != groupChan_.end();) {
    if (!it->second) {
      it = groupChan_.erase(it);
    } else if (it->second->activeTime + groupGcDuration < now) {
      tools::Info("group push end {}", it->first);
      it = groupChan_.erase(it);
    } else {
      ++it;
    }
  }
}

void GroupRegistry::StartSweep() {
  std::call_once(sweepOnce_, [this] {
    utils::RunGuarded([weak = weak_from_this(), ticker = std::shared_ptr<Ticker>(o_.sweepTicks->Start())] {
      while (ticker->Wait()) {
        auto self = weak.lock();
        if (!self) return;
        self->Sweep();
      }
    });
  });
}

void GroupRegistry::TakeAppends() {
  imdb::SetGroupMsgAppended([weak = weak_from_this()](const bean::UserMessage& msg, const imdb::AddedSeqs& seqs) {
    auto self = weak.lock();
    if (!self) return;
    if (auto m = self->Find(B58String(msg.To))) m->NoteNewMsg(msg, seqs);
  });
}

// ---- the process's registry ----

namespace {
struct ProcessRegistry {
  std::mutex mu;
  GroupRegistry::Options options;  // guarded by mu
  bool made = false;               // guarded by mu
};
ProcessRegistry& Process() {
  static auto* p = new ProcessRegistry();
  return *p;
}
}  // namespace

bool ConfigureRegistry(GroupRegistry::Options o) {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  if (p.made) return false;
  p.options = std::move(o);
  return true;
}

GroupRegistry& Registry() {
  // Kept for the life of the process.
  static std::shared_ptr<GroupRegistry>* r = [] {
    GroupRegistry::Options o;
    {
      auto& p = Process();
      std::lock_guard lock(p.mu);
      p.made = true;
      o = p.options;
    }
    auto* keep = new std::shared_ptr<GroupRegistry>(GroupRegistry::New(std::move(o)));
    (*keep)->TakeAppends();
    (*keep)->StartSweep();
    return keep;
  }();
  return **r;
}

utils::Result<std::shared_ptr<GroupMsgManager>> GetGroupMsgManager(const AddressNet& groupId) {
  return Registry().GetGroupMsgManager(groupId);
}

}  // namespace zelbim::group::handler
