// What the ledger announces on its event bus, and the ids by which a
// listener knows the reward contract's events.
#pragma once

#include <string>
#include <string_view>

namespace zelb_chain::mining {

// Carries a go_protos::ContractEventInfoList: the events of one contract
// transaction.
inline constexpr std::string_view kTopicEventContract{"event_contract"};

// The event ids (topics) of the reward contract's LogRewardHistory and
// LogCommunityRewardPool, 64 lower-case hex digits.
const std::string& Event_LogRewardHistory();
const std::string& Event_CommunityRewardPool();

}  // namespace zelb_chain::mining
