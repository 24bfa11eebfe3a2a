// Part files: the segments of a download kept beside its destination until they are merged.
// Their names come from the destination path alone, through `part_path`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tdm {

// The file name that part files are named after: the destination's, or "download" when it has
// none or it is not UTF-8.
std::string part_base_name(const std::filesystem::path& dest_path);

// Part file `index` of a destination: "{name}.part{index}" in the destination's folder.
std::filesystem::path part_path(const std::filesystem::path& dest_path, std::uint64_t index);

// Bytes in part files 0 to segments - 1; a part that is missing, unreadable or not a regular file
// (a link) counts 0.
std::uint64_t parts_on_disk(const std::filesystem::path& dest_path, std::uint64_t segments);

// The bytes a download of `total` bytes holds in part files 0 to segments - 1, never more than
// `total`: a part 0 of exactly `total` bytes is the whole file, joined by a run that could not
// give it its final name, and the other parts beside it are leftovers already in it. Otherwise
// the sum of `parts_on_disk`, at most `total` (a part 0 cut off midway through a join holds bytes
// of the parts beside it too).
std::uint64_t held_in_parts(const std::filesystem::path& dest_path, std::uint64_t segments,
                            std::uint64_t total);

// Deletes part files 0 to count - 1; failures (a missing file included) are ignored.
void remove_parts(const std::filesystem::path& dest_path, std::uint64_t count);

// Before a run: whatever lies at the destination or at one of part files 0 to count - 1 and is
// neither a regular file nor a folder (a link, say) goes, so the run starts that file anew. The
// download never writes through a link it did not make; unlink(2) never follows one, so what a
// link names stays as it was.
void remove_foreign_entries(const std::filesystem::path& dest_path, std::uint64_t count);

// Deletes the destination and, when `also_parts`, its part files; failures are ignored.
void discard_files(const std::filesystem::path& dest_path, std::uint64_t count, bool also_parts);

}  // namespace tdm
