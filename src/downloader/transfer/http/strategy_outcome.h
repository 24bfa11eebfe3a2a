// How a transfer strategy of the HTTP engine ends: a transfer outcome that may also say the
// server began to send another version of the resource while the strategy ran, or an answer
// whose version could not be told.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "downloader/model/transfer_outcome.h"

namespace tdm {

inline constexpr std::string_view kResourceChanged =
    "el archivo cambió en el servidor durante la descarga";

// Taken as a plain TransferOutcome, a change is a failure with its message; the engine instead
// starts over from its probe, a bounded number of times.
struct StrategyOutcome : TransferOutcome {
  bool resource_changed = false;
  // An answer under other validators than the probe's, of the same length, with no bytes on
  // disk to compare it with: the engine decides how to go on.
  bool version_untold = false;

  StrategyOutcome() = default;
  StrategyOutcome(TransferOutcome outcome) : TransferOutcome(std::move(outcome)) {}

  static StrategyOutcome changed() {
    StrategyOutcome outcome(TransferOutcome::failed(std::string(kResourceChanged)));
    outcome.resource_changed = true;
    return outcome;
  }
  static StrategyOutcome untold() {
    StrategyOutcome outcome(TransferOutcome::failed(std::string(kResourceChanged)));
    outcome.version_untold = true;
    return outcome;
  }
};

}  // namespace tdm
