// Acting on a download outside its transfer: hashing its file again, showing its folder, and the
// one-time notice of the downloads resumed at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/download_manager.h"

namespace tdm {

struct RehashResult {
  std::string sha256;
  std::optional<bool> hash_valid;  // none without an expected digest
  bool changed = false;            // no digest before, or a different one
};

template <>
struct RecordFields<RehashResult> {
  using R = RehashResult;
  static constexpr auto list = std::make_tuple(required_field("sha256", &R::sha256),
                                               required_field("hash_valid", &R::hash_valid),
                                               required_field("changed", &R::changed));
};

// Hashes the download's file again, stores digest and verdict, and turns a failed download
// whose stored digest now matches the expected one into a completed one. Rewrites the sidecar
// and the history line and sends the update. Errors: "descarga no encontrada"; "la descarga
// está activa; espera a que termine"; "no se pudo leer el archivo en disco (¿fue movido o
// eliminado?)".
Result<RehashResult> rehash_download(DownloadManager& manager, std::string_view id);

// Starts `program` (found through PATH unless it holds a "/") on the absolute path of the folder
// of the download's file, without waiting for it; the child is reaped when it ends.
// Errors: "descarga no encontrada"; the refusal of a path that no longer leads to the folder the
// download claimed (as a run's); "no se pudo abrir la carpeta: {}".
Status reveal_in_finder(DownloadManager& manager, std::string_view id,
                        const std::string& program = "xdg-open");

// The file names resumed at start-up; the list is empty afterwards.
std::vector<std::string> take_auto_resume_notice(DownloadManager& manager);

}  // namespace tdm
