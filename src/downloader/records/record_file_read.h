// Reading the program's own JSON files whole, with a size limit: none of them comes near it in
// real use, so a larger file is damaged or planted and is skipped as unreadable instead of
// filling the memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tdm {

// Record files, sidecars and "settings.json": a record is a few kilobytes.
inline constexpr std::uint64_t kMaxRecordFileBytes = 16ull << 20;
// "history.json" grows by about 600 bytes per download ever started: room for some 800 000.
inline constexpr std::uint64_t kMaxHistoryFileBytes = 512ull << 20;

// The bytes of the regular file at `path` (links followed) when it holds at most `limit` bytes;
// none when it cannot be read, is larger, or is no regular file (a pipe would block the read).
// Whether the bytes are UTF-8 is left to the JSON reader, which refuses any ill-formed text.
std::optional<std::string> read_record_file(const std::filesystem::path& path,
                                            std::uint64_t limit = kMaxRecordFileBytes);

}  // namespace tdm
