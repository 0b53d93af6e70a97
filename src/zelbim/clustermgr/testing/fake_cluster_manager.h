// Test helper: the one fake of the messaging cluster manager. It holds
// clusters by id, raft nodes and this node's id, captures the tasks queued
// for the task pump, and installs itself while it lives.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelbim/clustermgr/cluster_manager.h"

namespace zelbim::clustermgr::testing {

class FakeClusterManager : public ClusterManager {
 public:
  struct Queued {
    Task task;
    int64_t taskClass;
    uint64_t msgId;
    bool isBatch;
  };
  inline static const utils::Error& kErrRepeatedHash = ::utils::ErrorConstant("task hash repeated");

  std::string SelfId() const override {
    std::lock_guard lock(mu_);
    return self_;
  }
  std::optional<DbCluster> Cluster(int64_t vid) const override {
    std::lock_guard lock(mu_);
    if (everyCluster_) return *everyCluster_;
    auto it = clusters_.find(vid);
    if (it == clusters_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<RaftNode> RaftNodes() const override {
    std::lock_guard lock(mu_);
    return raft_;
  }
  std::vector<std::string> OnlineNodes() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& n : raft_) {
      if (n.State != RaftNodeState_Offline) out.push_back(n.Id);
    }
    return out;
  }
  TaskManagerCommon CommonTaskManager() const override {
    std::lock_guard lock(mu_);
    return common_;
  }
  // Captures the task; a repeated hash is refused as the pump does.
  utils::Status AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch) override {
    std::lock_guard lock(mu_);
    for (const auto& q : queued_) {
      if (q.task.Hash == t.Hash) return utils::Fail(kErrRepeatedHash);
    }
    queued_.push_back({t, taskClass, msgId, isBatch});
    return {};
  }
  void SetCommonTaskManager(TaskManagerCommon c) {
    std::lock_guard lock(mu_);
    common_ = c;
  }
  std::vector<Queued> QueuedTasks() const {
    std::lock_guard lock(mu_);
    return queued_;
  }
  void ClearQueuedTasks() {
    std::lock_guard lock(mu_);
    queued_.clear();
  }

  void SetSelf(std::string id) {
    std::lock_guard lock(mu_);
    self_ = std::move(id);
  }
  void SetCluster(int64_t vid, DbCluster c) {
    std::lock_guard lock(mu_);
    clusters_[vid] = std::move(c);
  }
  // Every cluster id answers with c.
  void SetEveryCluster(DbCluster c) {
    std::lock_guard lock(mu_);
    everyCluster_ = std::move(c);
  }
  void SetRaftNodes(std::vector<RaftNode> nodes) {
    std::lock_guard lock(mu_);
    raft_ = std::move(nodes);
  }

 private:
  mutable std::mutex mu_;
  std::string self_ = "self";
  std::map<int64_t, DbCluster> clusters_;
  std::optional<DbCluster> everyCluster_;
  std::vector<RaftNode> raft_;
  TaskManagerCommon common_;
  std::vector<Queued> queued_;
};

// Installs a fake for the scope; this node is (or is not) the pusher and a
// member of every cluster.
class ScopedClusterManager {
 public:
  explicit ScopedClusterManager(bool pusher = true) : fake_(std::make_shared<FakeClusterManager>()) {
    DbCluster c;
    c.inCluster = pusher;
    c.masterNodeId = pusher ? "self" : "other";
    c.sortNodes = {pusher ? "self" : "other"};
    fake_->SetEveryCluster(std::move(c));
    SetClusterManager(fake_);
  }
  ~ScopedClusterManager() { SetClusterManager(nullptr); }
  ScopedClusterManager(const ScopedClusterManager&) = delete;
  ScopedClusterManager& operator=(const ScopedClusterManager&) = delete;
  FakeClusterManager& fake() { return *fake_; }
  const std::shared_ptr<FakeClusterManager>& shared() { return fake_; }

 private:
  std::shared_ptr<FakeClusterManager> fake_;
};

}  // namespace zelbim::clustermgr::testing
