// Which found sidecars the start-up may believe. A downloaded file can itself be named like a
// sidecar, so what a sidecar says is outside input: its destination is a file that removing the
// download deletes, and its id names the record file.
#pragma once

#include <string_view>

#include "downloader/records/sidecar_scan.h"

namespace tdm {

// Lower-case hyphenated hex 8-4-4-4-12 with the version-4 and variant digits, as ids are made.
bool is_uuid_v4_text(std::string_view text);

// The sidecar lies exactly where its own destination puts it (both compared as real paths, links
// in their folders resolved), so the download it describes is the file beside it, and its id is
// one the program could have made.
bool is_trusted_sidecar(const FoundSidecar& sidecar);

}  // namespace tdm
