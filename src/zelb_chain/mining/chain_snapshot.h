// The chain's light snapshot face as a snapshot participant: its operations
// carry names of their own, so it joins the registry through this adapter,
// under "light_snapshot_chain". Nothing registers it; a host that wants
// light snapshots does.
//
// Safe to share as the chain is: the registry calls it from the import
// thread only.
#pragma once

#include <memory>
#include <string>

#include "zelb_chain/mining/chain.h"

namespace zelb_chain::mining {

class LightSnapshotAdapter : public snapshot::SnapshotMgr {
 public:
  explicit LightSnapshotAdapter(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
  Status SnapshotDeSerialize(const std::string& record) override { return chain_->LightSnapshotDeSerialize(record); }
  std::string SnapshotName() const override { return chain_->LightSnapshotName(); }
  Result<std::string> SnapshotSerialize() override { return chain_->LightSnapshotSerialize(); }

 private:
  std::shared_ptr<Chain> chain_;
};

}  // namespace zelb_chain::mining
