#include "zelbstorage/p2p/sender.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/config/codes.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/global/cloud_log.h"
#include "zelbstorage/p2p/msgid.h"

namespace zelbstorage::p2p {

using global::Log;

Option WithNums(int n) {
  return [n](Sender& s) { s.nums = n; };
}
Option WithGenCheckKey(Sender::CheckKey f) {
  return [f = std::move(f)](Sender& s) { s.genCheckKey = f; };
}
Option WithNodeLookup(Sender::NodeLookup f) {
  return [f = std::move(f)](Sender& s) { s.lookup = f; };
}
Option WithNodeSend(Sender::NodeSend f) {
  return [f = std::move(f)](Sender& s) { s.send = f; };
}
Option WithAfterQueued(std::function<void(size_t)> f) {
  return [f = std::move(f)](Sender& s) { s.afterQueued = f; };
}

std::string DefaultCheckKey(std::string_view answer) { return utils::Hash_SHA3_256(answer); }

int MajorThreshold(int n) { return n < 3 ? (n + 1) / 2 : (n + 2) / 2; }

Sender NewSender(uint64_t messageId, std::shared_ptr<const std::string> content, std::vector<Option> opts) {
  Sender s;
  s.messageId = messageId;
  s.content = content ? std::move(content) : std::make_shared<const std::string>();
  if (auto area = areaspace::Area()) {
    auto own = area->Vm().GetVnodeSelf();
    if (!own.empty()) s.vid = own.front().Vid;
  }
  if (s.vid.empty()) Log().Error("p2p not start");
  s.nums = FileNodeCount;
  s.genCheckKey = DefaultCheckKey;
  for (const Option& o : opts) o(s);
  return s;
}

namespace {

void WaitAutonomyOnce(rive2duraz::Area& area) {
  if (waitAutonomyFinishVnode.load()) return;
  area.WaitAutonomyFinishVnode();
  waitAutonomyFinishVnode.store(true);
}

// A duration as the log shows it: milliseconds with their fraction.
std::string Took(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

std::string RequestGetNodeJson(std::string_view id, int num, std::string_view tag, std::string_view netId) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("Hash").String(protort::Base64(id));
  w.Key("Num").Int(num);
  w.Key("RequestTime").Int(0);
  w.Key("NetID").String(protort::Base64(netId));
  w.Key("Tag").String(tag);
  w.EndObject();
  return w.Take();
}

Nodes ParseResponseNodes(std::string_view json) {
  nlohmann::json o = nlohmann::json::parse(json, nullptr, false);
  Nodes out;
  if (o.is_discarded() || !o.is_object()) return out;
  auto it = o.find("Nodes");
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) return {};
    Node n;
    for (auto [key, field] : {std::pair{"RealId", &n.RealId}, std::pair{"VId", &n.VId}}) {
      auto v = e.find(key);
      if (v == e.end() || v->is_null()) continue;
      if (!v->is_string()) return {};
      auto bytes = protort::FromBase64(v->get<std::string>());
      if (!bytes) return {};
      *field = std::move(*bytes);
    }
    out.push_back(std::move(n));
  }
  return out;
}

utils::Result<Nodes> GetNodesByProxy(std::string_view id, int num, std::string_view tag, std::string_view netId) {
  auto area = areaspace::Area();
  if (!area) return utils::Fail(config::ConnectErr);
  const auto start = std::chrono::steady_clock::now();
  const std::string question = RequestGetNodeJson(id, num, tag, netId);
  auto r = area->Messaging().SendP2pMsgProxyWaitRequest(p2p::MSGID_getNodesByProxy, area->GodID(), "", "", question,
                                                        kProxyLookupWait);
  Log().Error("GetNodesByProxy Id:{} Sub:{}", keystore::adapter::base58::Encode(id),
              Took(std::chrono::steady_clock::now() - start));
  if (!r.err) return utils::Fail(r.err.error());
  if (!r.reply) return utils::Fail(kErrNoFound);
  return ParseResponseNodes(*r.reply);
}

utils::Result<Nodes> GetNodes(std::string_view id, int num, std::string_view tag) {
  if (id.empty()) {
    Log().Error("GetNodes: ID Empty, Unable to obtain node information。 Tag:{}", tag);
    return Nodes{};
  }
  auto area = areaspace::Area();
  if (!area) return utils::Fail(config::ConnectErr);
  WaitAutonomyOnce(*area);
  const std::string god = area->GodID();
  if (config::HttpRequest && !god.empty()) return GetNodesByProxy(id, num, tag, area->GetNetId());
  auto found = area->Messaging().SearchVnodeIdOnebyoneProxy(std::string(id), "", god,
                                                            static_cast<uint16_t>(std::clamp(num, 0, 65535)));
  if (!found) Log().Error("GetNodes: SearchVnodeIdOnebyoneProxy Err:{}", found.error().message());
  if (!found || found->empty()) return utils::Fail(config::ErrNetWorkAnomaly);
  Nodes out;
  out.reserve(found->size());
  for (const auto& v : *found) out.push_back(Node{v.Nid, v.Vid});
  return out;
}

utils::Result<Answer> Sender::SendWaitRequest(const Node& node, nanoseconds duration) const {
  auto area = areaspace::Area();
  if (!area) return utils::Fail(config::ConnectErr);
  WaitAutonomyOnce(*area);
  auto [offlineId, signal] = area->RegistNodeOfflineC();
  struct Unregister {
    rive2duraz::Area& a;
    uint64_t id;
    ~Unregister() { a.DeleteNodeOfflineC(id); }
  } unregister{*area, offlineId};

  // The task's result and the offline signal meet in the registration's
  // slot: the task offers false once its result is stored, the area true.
  // Whichever comes first is taken; the other is dropped without blocking.
  struct Outcome {
    std::mutex mu;
    std::optional<utils::Result<Answer>> r;  // guarded by mu
  };
  auto out = std::make_shared<Outcome>();
  utils::RunGuarded([area, signal = signal, out, node, duration, id = messageId, content = content, vid = vid] {
    utils::Result<Answer> r;
    const std::string god = area->GodID();
    if (!god.empty()) {
      auto a = area->Messaging().SendVnodeP2pMsgHEProxyWaitRequest(id, node.VId, node.VId, node.RealId, "", god, "",
                                                                   *content, duration);
      r = a ? utils::Result<Answer>(std::move(*a)) : utils::Fail(a.error());
    } else {
      auto list = area->SendVnodeP2pMsgHEAutoWaitRequest(id, vid, node.VId, node.RealId, "", *content, duration, true);
      if (list.empty()) {
        r = Answer{};
      } else if (!list.front().Err) {
        r = utils::Fail(list.front().Err.error());
      } else {
        r = std::move(list.front().Bs);
      }
    }
    {
      std::lock_guard lock(out->mu);
      out->r = std::move(r);
    }
    signal->TryPut(false);
  });
  // The send ends within its own limit (one second at least); the margin
  // only keeps a lost task from holding this one for good.
  const auto bound = std::max<nanoseconds>(duration, std::chrono::seconds(1)) + std::chrono::seconds(30);
  auto v = signal->TakeFor(bound);
  if (!v) return utils::Fail(rive2duraz::config::ERROR_wait_msg_timeout);
  if (*v) return utils::Fail(kErrP2pClosed);
  std::lock_guard lock(out->mu);
  return std::move(*out->r);
}

utils::Result<Answer> Sender::SendAndGetByMajor(std::string_view addr, nanoseconds duration,
                                                std::string_view tag) const {
  auto nodes = lookup ? lookup(addr, nums, tag) : GetNodes(addr, nums, tag);
  if (!nodes) return utils::Fail(nodes.error());
  const size_t n = nodes->size();
  const int t = MajorThreshold(static_cast<int>(n));
  if (n == 0) return Answer{};

  // Room for every node's result, so no node task waits once this one has
  // returned; the last node task to finish closes both queues.
  struct Shared {
    Shared(size_t n) : answers(n), errors(n), left(n) {}
    utils::BoundedQueue<std::string> answers;
    utils::BoundedQueue<utils::Error> errors;
    std::atomic<size_t> left;
  };
  auto shared = std::make_shared<Shared>(n);
  auto self = std::make_shared<const Sender>(*this);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([shared, self, node = (*nodes)[i], i, duration] {
      auto r = self->send ? self->send(*self, node, duration) : self->SendWaitRequest(node, duration);
      if (!r) {
        (void)shared->errors.TryPush(r.error());
      } else if (*r) {
        (void)shared->answers.TryPush(std::move(**r));
      }
      if (self->afterQueued) self->afterQueued(i);
      if (shared->left.fetch_sub(1) == 1) {
        shared->answers.Close();
        shared->errors.Close();
      }
    });
  }
  utils::RunGuardedBatch(std::move(tasks));

  const CheckKey& key = genCheckKey ? genCheckKey : CheckKey(DefaultCheckKey);
  std::unordered_map<std::string, int> votes;
  while (auto a = shared->answers.Pop()) {
    const std::string k = key(*a);
    if (k.empty()) continue;
    if (++votes[k] >= t) return Answer{std::move(*a)};
  }
  if (shared->errors.Size() < static_cast<size_t>(t)) return Answer{};
  auto first = shared->errors.TryPop();
  if (!first) return Answer{};
  return utils::Fail(*first);
}

}  // namespace zelbstorage::p2p
