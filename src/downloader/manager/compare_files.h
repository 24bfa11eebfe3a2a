// Whether two files on disk hold the same bytes, by their SHA-256 digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/download_manager.h"

namespace tdm {

struct CompareResult {
  std::string a_path;
  std::string b_path;
  std::uint64_t a_size = 0;
  std::uint64_t b_size = 0;
  std::optional<std::string> a_sha256;
  std::optional<std::string> b_sha256;
  bool identical = false;
};

template <>
struct RecordFields<CompareResult> {
  using C = CompareResult;
  static constexpr auto list = std::make_tuple(
      required_field("a_path", &C::a_path), required_field("b_path", &C::b_path),
      required_field("a_size", &C::a_size), required_field("b_size", &C::b_size),
      required_field("a_sha256", &C::a_sha256), required_field("b_sha256", &C::b_sha256),
      required_field("identical", &C::identical));
};

// The digest of one file, or none when it cannot be read.
using FileHasher = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Both paths are trimmed and must name regular files (links followed); the two digests are
// computed at the same time. Errors: "no se pudo leer A: {}" (or B) with the system's text,
// "A no es un archivo" (or B), and a path holding a NUL character.
Result<CompareResult> compare_files(std::string_view a, std::string_view b,
                                    const FileHasher& hasher = {});

// The command's comparison: as `compare_files`, but a side that names a listed download's file
// (its path as the download shows it) is read where the download claimed it, and only while its
// path still leads there; otherwise it is refused in the words of every other step on that
// download's files. The result names the paths as given.
Result<CompareResult> compare_files_of(DownloadManager& manager, std::string_view a,
                                       std::string_view b, const FileHasher& hasher = {});

}  // namespace tdm
