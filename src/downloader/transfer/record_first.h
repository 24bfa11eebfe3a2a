// The step both engines take between learning what they fetch and writing its first byte.
#pragma once

#include <optional>

#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"

namespace tdm {

// Has the record's owner put what the run learned of the resource on disk. Empty when it did (or
// nobody keeps a record); else the failure that ends the run before it writes anything.
inline std::optional<TransferOutcome> record_before_first_write(TransferProgress& progress) {
  if (!progress.before_first_write || progress.before_first_write()) return std::nullopt;
  return TransferOutcome::failed(
      "no se pudo guardar el registro de la descarga antes de escribir sus datos");
}

}  // namespace tdm
