#include "zelbsdk/exp/funcs/handler/result_chan.h"

#include <atomic>
#include <mutex>

#include "protort/forms.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/group_info.pb.h"

namespace zelbsdk::exp::funcs::handler {

bool ResultChanInfo::AddResultChan(const std::string& hash) {
  ::utils::WriterLock lock(RWMutex);
  return Que.emplace(hash, std::make_shared<ResultSlot>()).second;
}

void ResultChanInfo::DelResultChan(const std::string& hash) {
  ::utils::WriterLock lock(RWMutex);
  Que.erase(hash);
}

std::shared_ptr<ResultSlot> ResultChanInfo::GetResultChan(const std::string& hash) const {
  ::utils::ReaderLock lock(RWMutex);
  auto it = Que.find(hash);
  return it == Que.end() ? nullptr : it->second;
}

size_t ResultChanInfo::Size() const {
  ::utils::ReaderLock lock(RWMutex);
  return Que.size();
}

ResultChanInfo& ResultChan() {
  static auto* const table = new ResultChanInfo();  // lives for the process
  return *table;
}

namespace {
std::atomic<int64_t> resultTimeoutMs{30'000};
}  // namespace

std::chrono::milliseconds ResultTimeout() { return std::chrono::milliseconds(resultTimeoutMs.load()); }
void SetResultTimeout(std::chrono::milliseconds d) { resultTimeoutMs.store(d.count()); }

::utils::Result<std::string> EncodeContent(const protort::Message& record) { return protort::Base64(record.Marshal()); }

void AwaitResult(response::Reply& w, std::string_view cmd, std::optional<std::string> body,
                 const std::function<bool(const std::string& content)>& send) {
  AwaitResultWithId(w, go_protos::NewUuidText(), cmd, std::move(body), send);
}

void AwaitResultWithId(response::Reply& w, const std::string& hash, std::string_view cmd,
                       std::optional<std::string> body, const std::function<bool(const std::string& content)>& send) {
  go_protos::GroupBufMsg env;
  env.Cmd = std::string(cmd);
  env.Hash = hash;
  env.Body = std::move(body);
  // A filled envelope always encodes.
  const std::string content = *EncodeContent(env);

  auto& table = ResultChan();
  if (!table.AddResultChan(hash)) {
    response::Fail(w, kMsgHashExist);
    return;
  }
  struct Remove {
    ResultChanInfo& t;
    const std::string& h;
    ~Remove() { t.DelResultChan(h); }
  } remove{table, hash};

  if (!send(content)) {
    response::Fail(w, kMsgFaild);
    return;
  }
  auto slot = table.GetResultChan(hash);
  std::optional<Delivery> got = slot ? slot->TakeFor(ResultTimeout()) : std::nullopt;
  if (!got) {
    response::Fail(w, kMsgTimeout);
  } else if (auto* v = std::get_if<ResultValue>(&*got)) {
    response::Ok(w, v->json);
  } else {
    response::Fail(w, std::get<ResultFailure>(*got).msg);
  }
}

}  // namespace zelbsdk::exp::funcs::handler
