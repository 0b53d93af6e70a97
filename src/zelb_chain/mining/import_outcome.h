// What became of a block handed to the import, beside the success or
// refusal its sender is answered with: a block stored but left for later
// (its previous block unknown, or on a branch shorter than the chain)
// answers success to its sender, yet is not imported.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace zelb_chain::mining {

enum class ImportOutcome : uint8_t {
  kImported,  // attached to its witness slot
  kDeferred,  // stored, not attached: it may be taken later
  kRefused,   // the import's error says why
};

constexpr std::string_view ImportOutcomeName(ImportOutcome o) {
  switch (o) {
    case ImportOutcome::kImported:
      return "imported";
    case ImportOutcome::kDeferred:
      return "deferred";
    case ImportOutcome::kRefused:
      return "refused";
  }
  return "refused";
}

// The import's answer: the status the protocol needs and the outcome.
struct ImportResult {
  utils::Status status;
  ImportOutcome outcome = ImportOutcome::kRefused;
};

}  // namespace zelb_chain::mining
